/*
 * Checks the command line parser against tables of arguments and the exact results expected. Each
 * row goes through Parse, which supplies the program name, and the outcome is compared field by
 * field. Accepted lines, the usage text and the help and error answers are covered separately.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::app {
namespace {

// Puts the program path first, because ParseFlags() starts reading options at index 1. The outcome
// owns its strings, so it stays valid after args is gone.
FlagsOutcome Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "./vantrel");
  return ParseFlags(args);
}

// Rows that expect the default path stop before any option is read: "-" is not an option, and "--"
// ends them. In the last row "--" hides the second -config, so "a.yml" stays.
TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<const char*> args;
    std::string path;
  } cases[] = {
      {{}, "./deployments/envs/.env.yml"},
      {{"-config", "a.yml"}, "a.yml"},
      {{"--config", "a.yml"}, "a.yml"},
      {{"-config=a.yml"}, "a.yml"},
      {{"--config=a=b.yml"}, "a=b.yml"},
      {{"-config="}, ""},
      {{"-config", "-x"}, "-x"},
      {{"-config", "a.yml", "-config", "b.yml"}, "b.yml"},
      {{"-config", "a.yml", "rest", "-x"}, "a.yml"},
      {{"-", "-x"}, "./deployments/envs/.env.yml"},
      {{"--", "-x"}, "./deployments/envs/.env.yml"},
      {{"-config", "a.yml", "--", "-config", "b.yml"}, "a.yml"},
  };
  for (const Case& c : cases) {
    FlagsOutcome out = Parse(c.args);
    EXPECT_EQ(out.kind, FlagsOutcome::Kind::kRun) << c.path;
    EXPECT_EQ(out.config_path, c.path);
  }
}

// Compares the whole text, blanks and tab included, so a change of layout fails here.
TEST(ParseFlags, UsageText) {
  EXPECT_EQ(Usage("./vantrel"),
            "Usage of ./vantrel:\n  -config string\n    \tConfig file path (default "
            "\"./deployments/envs/.env.yml\")\n");
}

// Messages name the option with one dash and without its value, so "--verbose=1" is reported as
// "-verbose". The third row shows that help still wins after a valid option.
TEST(ParseFlags, HelpAndErrors) {
  struct Case {
    std::vector<const char*> args;
    FlagsOutcome::Kind kind;
    int status;
    std::string message;
  } cases[] = {
      {{"-h"}, FlagsOutcome::Kind::kHelp, 0, ""},
      {{"--help"}, FlagsOutcome::Kind::kHelp, 0, ""},
      {{"-config", "a.yml", "-help"}, FlagsOutcome::Kind::kHelp, 0, ""},
      {{"-x"}, FlagsOutcome::Kind::kError, 2, "flag provided but not defined: -x\n"},
      {{"--verbose=1"}, FlagsOutcome::Kind::kError, 2, "flag provided but not defined: -verbose\n"},
      {{"-config"}, FlagsOutcome::Kind::kError, 2, "flag needs an argument: -config\n"},
      {{"---config"}, FlagsOutcome::Kind::kError, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, FlagsOutcome::Kind::kError, 2, "bad flag syntax: -=x\n"},
  };
  for (const Case& c : cases) {
    FlagsOutcome out = Parse(c.args);
    EXPECT_EQ(out.kind, c.kind) << c.message;
    EXPECT_EQ(out.exit_status, c.status);
    // The message comes first and the usage follows; help rows have an empty message, so their
    // output is the usage alone.
    EXPECT_EQ(out.output, c.message + Usage("./vantrel"));
  }
}

}  // namespace
}  // namespace vantrel::app
