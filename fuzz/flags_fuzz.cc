// The command-line parser: arguments are the input split at NUL bytes. Besides
// never failing, the outcome must be the same for the equivalent spellings of
// an option ("--x" for "-x", "-config v" for "-config=v"), a run's config path
// must come from the arguments, and the texts must be the ones of its kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "check.h"

namespace {

using vantrel::app::FlagsOutcome;
using vantrel::app::ParseFlags;
using vantrel::app::Usage;

FlagsOutcome Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseFlags(argv);
}

bool Same(const FlagsOutcome& a, const FlagsOutcome& b) {
  return a.kind == b.kind && a.exit_status == b.exit_status &&
         (a.kind != FlagsOutcome::Kind::kRun || a.config_path == b.config_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> args{"vantrel"};
  std::string_view rest(reinterpret_cast<const char*>(bytes), size);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  FlagsOutcome out = Parse(args);
  switch (out.kind) {
    case FlagsOutcome::Kind::kRun: {
      FUZZ_CHECK(out.exit_status == 0 && out.output.empty(), "run with status %d", out.exit_status);
      bool found = out.config_path == vantrel::app::kDefaultConfigPath;
      for (const std::string& a : args) {
        found = found || a == out.config_path ||
                (a.size() > out.config_path.size() && a.ends_with("=" + out.config_path));
      }
      FUZZ_CHECK(found, "config path %s comes from no argument", out.config_path.c_str());
      break;
    }
    case FlagsOutcome::Kind::kHelp:
      FUZZ_CHECK(out.exit_status == 0 && out.output == Usage("vantrel"), "help: %s",
                 out.output.c_str());
      break;
    case FlagsOutcome::Kind::kError:
      FUZZ_CHECK(out.exit_status == 2 && out.output.ends_with("\n" + Usage("vantrel")) &&
                     (out.output.starts_with("bad flag syntax: -") ||
                      out.output.starts_with("flag provided but not defined: -") ||
                      out.output.starts_with("flag needs an argument: -")),
                 "error: %s", out.output.c_str());
      break;
  }

  // "--name" means "-name", and "-config=v" means "-config" "v", up to the
  // first argument that ends the options.
  std::vector<std::string> single_dash{"vantrel"};
  std::vector<std::string> separate{"vantrel"};
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool option = options && a.size() >= 2 && a[0] == '-' && a != "--";
    if (!option) options = false;
    if (option && a.starts_with("--") && a.size() > 2 && a[2] != '-' && a[2] != '=') {
      single_dash.push_back(a.substr(1));
    } else {
      single_dash.push_back(a);
    }
    std::string_view name =
        option ? std::string_view(a).substr(a.starts_with("--") ? 2 : 1) : std::string_view();
    if (option && (name.starts_with("config=")) && name.size() > 7) {
      separate.push_back("-config");
      separate.emplace_back(name.substr(7));
    } else {
      separate.push_back(a);
    }
    if (option && (name == "config" || name == "h" || name == "help")) {
      // The next argument is this option's value (or help ends the parse).
      if (i + 1 < args.size()) {
        ++i;
        single_dash.push_back(args[i]);
        separate.push_back(args[i]);
      }
    }
  }
  FUZZ_CHECK(Same(out, Parse(single_dash)), "a double dash changed the outcome");
  FUZZ_CHECK(Same(out, Parse(separate)), "a separate value changed the outcome");
  return 0;
}
