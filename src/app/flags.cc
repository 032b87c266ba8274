/*
 * Turns the command line into a value and leaves printing and exiting to the caller. ParseFlags
 * reads the arguments from left to right and returns at once on help or an error, with the text
 * from Usage as part of the output. Otherwise it ends with the last path given, or the default.
 */
#include "app/flags.h"

#include "base/format.h"

namespace vantrel::app {

// The manual page generator parses this layout, so the two blanks before the dash and the four
// blanks and tab before the description must stay.
std::string Usage(std::string_view program) {
  return Format("Usage of %s:\n  -config string\n    \tConfig file path (default %q)\n", program,
                kDefaultConfigPath);
}

FlagsOutcome ParseFlags(std::span<const char* const> argv) {
  FlagsOutcome out;
  std::string_view program = argv.empty() ? "vantrel" : argv[0];
  auto fail = [&](std::string message) {
    out.kind = FlagsOutcome::Kind::kError;
    out.output = message + "\n" + Usage(program);
    out.exit_status = 2;
    return out;
  };
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Format("bad flag syntax: %s", arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so "--config=a=b.yml" gives "a=b.yml". The separate has_value lets
    // "-config=" mean an empty path instead of taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "config") {
      if (name == "help" || name == "h") {
        out.kind = FlagsOutcome::Kind::kHelp;
        out.output = Usage(program);
        out.exit_status = 0;
        return out;
      }
      return fail(Format("flag provided but not defined: -%s", name));
    }
    if (!has_value) {
      if (i + 1 >= argv.size()) return fail(Format("flag needs an argument: -%s", name));
      // Takes the next argument even if it starts with a dash, and steps over it so that it is not
      // parsed as an option.
      value = argv[++i];
    }
    out.config_path = std::string(value);
  }
  return out;
}

}  // namespace vantrel::app
