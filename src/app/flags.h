#pragma once

#include <span>
#include <string>

namespace vantrel::app {

inline constexpr char kDefaultConfigPath[] = "./deployments/envs/.env.yml";

struct FlagsOutcome {
  enum class Kind { kRun, kHelp, kError };
  Kind kind = Kind::kRun;
  std::string config_path = kDefaultConfigPath;
  // What to write on standard error for kHelp and kError (message and usage).
  std::string output;
  int exit_status = 0;
};

// Parses the command line (argv[0] is the program path) with the platform's
// standard option rules: one or two dashes, "=value" or the next argument,
// last one wins, stop at the first non-option or after "--".
FlagsOutcome ParseFlags(std::span<const char* const> argv);

std::string Usage(std::string_view program);

}  // namespace vantrel::app
