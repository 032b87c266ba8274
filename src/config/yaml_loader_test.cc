/*
 * Runs NewConfig on files written to a temporary directory and checks the resulting record, the
 * error text and what reaches stderr. Two tables hold the cases, one for loads that succeed and
 * one for loads that fail, and each case has a file name, content and environment. CleanEnv
 * prepares the variables before Load, which calls NewConfig while stderr is captured. A last test
 * feeds broken and random bytes through several file extensions and accepts either a record or an
 * error with text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/scoped_env.h"
#include "fixtures/process.h"

namespace vantrel::config {
namespace {

using Strings = std::vector<std::string>;
using Env = std::vector<std::pair<const char*, const char*>>;

// Every variable the cases touch starts unset, whatever the caller's environment holds.
std::list<ScopedEnv> CleanEnv(const Env& env) {
  // A list builds each ScopedEnv in place and does not relocate it as more are added.
  std::list<ScopedEnv> scoped;
  for (const char* name :
       {"YAML_CONFIG_ENV", "YAML_CONFIG_LOGGER", "YAML_CONFIG_LOGGER__LEVEL",
        "YAML_CONFIG_LOGGER__DEVELOPMENT", "YAML_CONFIG_LOGGER__WRITETOUDP__HOSTS",
        "YAML_CONFIG_SERVER", "YAML_CONFIG_SERVER__HTTP", "YAML_CONFIG_SERVER__HTTP__PORT"}) {
    scoped.emplace_back(name, nullptr);
  }
  // These come after the loop above so that a case's own value wins over the unset state.
  for (const auto& [name, value] : env) scoped.emplace_back(name, value);
  return scoped;
}

// The outcome of one load together with everything it wrote to stderr.
struct Loaded {
  Result<std::shared_ptr<const Config>> config;
  std::string stderr_text;
};

Loaded Load(const std::string& path) {
  ::testing::internal::CaptureStderr();
  // The load is a statement of its own so that it has finished before GetCapturedStderr ends the
  // capture.
  Result<std::shared_ptr<const Config>> config = NewConfig(path);
  return {std::move(config), ::testing::internal::GetCapturedStderr()};
}

// "YYYY/MM/DD HH:MM:SS <text>\n": the standard line logger's form.
void ExpectLine(const std::string& written, const std::string& text) {
  // The time stamp and its blank take 20 characters; a shorter string would make substr(20) throw,
  // so the helper stops here.
  ASSERT_GT(written.size(), 20u) << written;
  // The digits vary with the clock, so only the separators at offsets 4, 7 and 10 are compared:
  // two slashes and a blank.
  EXPECT_EQ(written.substr(4, 1) + written.substr(7, 1) + written.substr(10, 1), "// ");
  EXPECT_EQ(written.substr(20), text + "\n");
}

// Each case is a file whose load must succeed in silence. The file name matters because its
// extension picks the reader for the second pass.
TEST(NewConfig, Loads) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"plain.yml",
       "server:\n  http:\n    port: 8080\n",
       {},
       [](auto& c) { EXPECT_EQ(c.server.http.port, 8080); }},
      {"timeout.yml",
       "server: {grpc: {start_timeout: 5s}}",
       {},
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::seconds(5)); }},
      {"zero.yml",
       "server: {grpc: {start_timeout: 0s}}",
       {},
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::nanoseconds{0}); }},
      {"booleans.yml",
       "server: {http: {tls: {enabled: yes}}}\nlogger: {development: true}",
       {},
       [](auto& c) {
         // The key tls fills the field named mtls. A plain yes counts as true here, while under
         // logger.development it makes the load fail, as the yes.yml case shows.
         EXPECT_TRUE(c.server.http.mtls.enabled);
         EXPECT_TRUE(c.logger.development);
       }},
      {"camel.yml",
       "logger: {disableCaller: true}",
       {},
       [](auto& c) { EXPECT_TRUE(c.logger.disable_caller); }},
      {"lower.yml",
       "logger: {disablecaller: true}",
       {},
       [](auto& c) { EXPECT_TRUE(c.logger.disable_caller); }},
      // The first pass takes "true", the overlay turns the boolean into "1".
      {"level.yml", "logger: {level: true}", {}, [](auto& c) { EXPECT_EQ(c.logger.level, "1"); }},
      {"override.yml",
       "logger: {level: INFO}",
       {{"YAML_CONFIG_LOGGER__LEVEL", "DEBUG"}},
       [](auto& c) { EXPECT_EQ(c.logger.level, "DEBUG"); }},
      {"absent.yml",
       "logger: {encoding: json}",
       {{"YAML_CONFIG_LOGGER__LEVEL", "DEBUG"}},
       [](auto& c) { EXPECT_EQ(c.logger.level, ""); }},
      {"empty-var.yml",
       "logger: {level: INFO}",
       {{"YAML_CONFIG_LOGGER__LEVEL", ""}},
       [](auto& c) { EXPECT_EQ(c.logger.level, "INFO"); }},
      {"port-var.yml",
       "server: {http: {port: 8080}}",
       {{"YAML_CONFIG_SERVER__HTTP__PORT", "1"}},
       [](auto& c) { EXPECT_EQ(c.server.http.port, 8080); }},
      // The whole section is skipped: camel-case keys stay zero, exact ones
      // keep what the first pass gave them.
      {"skip.yml",
       "logger: {level: INFO, disableCaller: true, writeToFile: {path: p}}",
       {{"YAML_CONFIG_LOGGER", "x"}},
       [](auto& c) {
         EXPECT_EQ(c.logger.level, "INFO");
         EXPECT_FALSE(c.logger.disable_caller);
         EXPECT_EQ(c.logger.write_to_file.path, "");
       }},
      {"hosts.yml",
       "logger: {writeToUDP: {hosts: [a:1]}}",
       {{"YAML_CONFIG_LOGGER__WRITETOUDP__HOSTS", "h1:1, h2:2"}},
       [](auto& c) {
         // The variable replaces the file's list and is split at the comma, with the blank after
         // it kept in the second host.
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"h1:1", " h2:2"}));
       }},
      {"env-var.yml",
       "env: dev",
       {{"YAML_CONFIG_ENV", "prod"}},
       [](auto& c) { EXPECT_EQ(c.env, "prod"); }},
      {"empty.yml",
       "",
       {},
       [](auto& c) {
         // An empty file is a valid configuration with every field at its zero value.
         EXPECT_EQ(c.env, "");
         EXPECT_EQ(c.server.http.port, 0);
         EXPECT_EQ(c.logger.level, "");
         EXPECT_TRUE(c.client.grpc.grpc_gateway.addresses.empty());
       }},
      {"unmatched.yml",
       "server: {http: {timeout: 5, port: 1}}\nextra: [1]",
       {},
       [](auto& c) { EXPECT_EQ(c.server.http.port, 1); }},
      {"upper-env.yml", "ENV: prod", {}, [](auto& c) { EXPECT_EQ(c.env, "prod"); }},
      {"capital.yml",
       "Server: {http: {port: 8080}, grpc: {port: 9090}}",
       {},
       [](auto& c) {
         // "Server" does not match the key server, so both ports stay zero, whereas ENV in the
         // case before still reaches env.
         EXPECT_EQ(c.server.http.port, 0);
         EXPECT_EQ(c.server.grpc.port, 0);
       }},
      {"both.json",
       R"({"env": "j", "server": {"http": {"port": 1}}, "logger": {"Level": "x"}})",
       {},
       [](auto& c) {
         // The first pass reads JSON as YAML flow syntax. "Level" is not spelled as the exact key,
         // so its value comes from the overlay.
         EXPECT_EQ(c.env, "j");
         EXPECT_EQ(c.server.http.port, 1);
         EXPECT_EQ(c.logger.level, "x");
       }},
      {"comment.toml", "# nothing\n", {}, [](auto& c) { EXPECT_EQ(c.env, ""); }},
      {"colon.properties",
       "logger.level: debug\n",
       {},
       [](auto& c) { EXPECT_EQ(c.logger.level, "debug"); }},
      {".env", "logger.level: debug\n", {}, [](auto& c) { EXPECT_EQ(c.logger.level, "debug"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a named variable so that the settings last through the load and the checks of this
    // case.
    std::list<ScopedEnv> env = CleanEnv(c.env);
    Loaded loaded = Load(dir.Write(c.name, c.content));
    // Stops before the dereference below, which goes through both the result and the shared
    // pointer.
    ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().Text();
    EXPECT_EQ(loaded.stderr_text, "");
    c.check(**loaded.config);
  }
}

// Each case must fail with the given text. The first pass reports without logging, and the overlay
// also writes a line, so an empty `line` means that stderr must stay empty.
TEST(NewConfig, Failures) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    Env env;
    // The complete error text, except for bad.toml, where it is only the beginning.
    std::string error;
    std::string line;  // what the loader writes, if anything
  } cases[] = {
      {"quoted.yml",
       "server:\n  http:\n    port: \"8080\"\n",
       {},
       "unable to decode into config struct, yaml: unmarshal errors:\n  line 3: cannot unmarshal "
       "!!str `8080` into int64",
       ""},
      {"five.yml",
       "server: {grpc: {start_timeout: 5}}",
       {},
       "unable to decode into config struct, yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!int `5` into duration",
       ""},
      {"zero.yml",
       "server: {grpc: {start_timeout: 0}}",
       {},
       "unable to decode into config struct, yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!int `0` into duration",
       ""},
      {"repeat.yml",
       "env: a\nenv: b",
       {},
       "unable to decode into config struct, yaml: unmarshal errors:\n  line 2: mapping key "
       "\"env\" already defined at line 1",
       ""},
      {"syntax.yml",
       "env: [a",
       {},
       "unable to decode into config struct, yaml: line 1: end of sequence flow not found",
       ""},
      // The first pass fails before the extension is looked at.
      {"bad.YML",
       "env: [a",
       {},
       "unable to decode into config struct, yaml: line 1: end of sequence flow not found",
       ""},
      {"upper.YML",
       "env: a",
       {},
       "Unsupported Config Type \"YML\"",
       "conf [%s] read err: Unsupported Config Type \"YML\""},
      {"noext",
       "env: a",
       {},
       "Unsupported Config Type \"\"",
       "conf [%s] read err: Unsupported Config Type \"\""},
      // A repeat under a key the first pass ignores is the overlay's to catch.
      {"hidden.yml",
       "extra:\n  a: 1\n  a: 2\n",
       {},
       "While parsing config: yaml: unmarshal errors:\n  line 3: mapping key \"a\" already "
       "defined at line 2",
       "conf [%s] read err: While parsing config: yaml: unmarshal errors:\n  line 3: mapping key "
       "\"a\" already defined at line 2"},
      {"yes.yml",
       "logger: {development: yes}",
       {},
       "1 error(s) decoding:\n\n* cannot parse 'LOGGER.development' as bool: parsing \"yes\": "
       "invalid syntax",
       "unable to unmarshall the config 1 error(s) decoding:\n\n* cannot parse "
       "'LOGGER.development' as bool: parsing \"yes\": invalid syntax"},
      {"var.yml",
       "logger: {development: true}",
       {{"YAML_CONFIG_LOGGER__DEVELOPMENT", "sure"}},
       "1 error(s) decoding:\n\n* cannot parse 'LOGGER.development' as bool: parsing \"sure\": "
       "invalid syntax",
       "unable to unmarshall the config 1 error(s) decoding:\n\n* cannot parse "
       "'LOGGER.development' as bool: parsing \"sure\": invalid syntax"},
      {"bad.toml",
       "env: a",
       {},
       "While parsing config: [error]",
       "conf [%s] read err: While parsing config: [error]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<ScopedEnv> env = CleanEnv(c.env);
    std::string path = dir.Write(c.name, c.content);
    Loaded loaded = Load(path);
    ASSERT_FALSE(loaded.config.has_value());
    const std::string& error = loaded.config.error().Text();
    // "env: a" is valid YAML, so it passes the first pass and fails in the TOML reader. Only the
    // start of that reader's message is fixed here, so neither the error nor the log line is
    // compared in full.
    if (c.name == "bad.toml") {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      EXPECT_NE(loaded.stderr_text.find("read err: While parsing config: [error]"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(error, c.error);
    // Errors of the first pass are wrapped: the cause must still be reachable, and the prefix plus
    // its text must give the whole message.
    if (error.starts_with("unable to decode into config struct, ")) {
      ASSERT_NE(loaded.config.error().Cause(), nullptr);
      EXPECT_EQ("unable to decode into config struct, " + loaded.config.error().Cause()->Text(),
                error);
    }
    if (c.line.empty()) {
      EXPECT_EQ(loaded.stderr_text, "");
    } else {
      std::string line = c.line;
      // The temporary path is known only at run time, so it replaces the "%s" in a copy of the
      // expected line. Lines without the mark are compared as they stand.
      if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, path);
      ExpectLine(loaded.stderr_text, line);
    }
  }
}

// A file that cannot be opened fails before either pass, so its error has no prefix and nothing is
// logged.
TEST(NewConfig, MissingFile) {
  testing::TempDir dir;
  std::string path = dir.path() + "/none.yml";
  Loaded loaded = Load(path);
  ASSERT_FALSE(loaded.config.has_value());
  EXPECT_EQ(loaded.config.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_EQ(loaded.stderr_text, "");
}

// Whatever the bytes, a load ends in a record or in one error, never in a crash.
TEST(NewConfig, MalformedInputNeverCrashes) {
  testing::TempDir dir;
  // The starting point for the mutated inputs. It mixes block and flow style, lists, a duration,
  // an anchor and a merge key, so that a changed byte can land in many kinds of syntax.
  const std::string valid =
      "env: prod\nserver:\n  http: {port: 8080, tls: {enabled: yes}}\n  grpc:\n    start_timeout: "
      "5s\nclient: {grpc: {grpc_gateway: {addresses: [a:1, b:2]}}}\nlogger:\n  level: info\n  "
      "writeToUDP: {hosts: [h]}\nbase: &b {port: 1}\nmerged: {<<: *b}\n";
  // Handwritten extremes: byte order marks, 100,000 levels of nesting, anchors that contain
  // themselves, numbers out of range and syntax of other formats. The UTF-8 mark is a separate
  // literal because the "e" of env would otherwise be read as part of its last hex escape.
  std::vector<std::string> inputs = {
      std::string("\0\0\0\0", 4),
      "\xFF\xFE\x00a\x00:",
      "\xEF\xBB\xBF"
      "env: bom",
      std::string(100000, '{'),
      std::string(100000, '-') + " a",
      "a: " + std::string(100000, '['),
      "a: &a [*a, *a]\nlogger: &l {<<: *l}",
      "server: {http: {port: 99999999999999999999999999999999999999}}",
      "server: {http: {port: -1e400}}",
      "logger: {level: !!binary ////}",
      "? !!map {a: b}\n: c",
      "%YAML 9.9\n---\nenv: a",
      "env: \"\\uD800\"",
      "- - - - - -",
      "{\"a\": [1, 2, {\"b\": null}]}",
      "[logger]\nlevel = \"x\"\n",
      std::string(300, 'x') + "=1\n",
  };
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(20240607);
  // Each round adds two inputs: up to 199 random bytes, and a copy of the valid text with 1 to 8
  // bytes overwritten. The copy keeps its length, and one position may be hit twice.
  for (int i = 0; i < 150; ++i) {
    std::string noise(random() % 200, '\0');
    for (char& c : noise) c = static_cast<char>(random() % 256);
    inputs.push_back(std::move(noise));
    std::string mutated = valid;
    for (int k = 0; k < 1 + i % 8; ++k)
      mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
    inputs.push_back(std::move(mutated));
  }
  // Each input is loaded under all seven extensions: 17 handwritten and 300 generated inputs make
  // 317 * 7 = 2219 loads.
  const char* extensions[] = {"yml", "json", "toml", "ini", "properties", "env", "hcl"};
  // No input needs a variable, so one clean environment serves the whole loop.
  std::list<ScopedEnv> env = CleanEnv({});
  int index = 0;
  for (const std::string& input : inputs) {
    for (const char* extension : extensions) {
      // The running index gives each load a file of its own, from in0.yml and in1.json onwards.
      std::string path = dir.Write("in" + std::to_string(index++) + "." + extension, input);
      Loaded loaded = Load(path);
      // Either outcome passes, since a mutated file may still be valid, but a failure must carry a
      // message.
      if (!loaded.config) {
        EXPECT_FALSE(loaded.config.error().Text().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::config
