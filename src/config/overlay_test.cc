/*
 * Runs small YAML texts through the two halves of the overlay and compares the outcome with
 * expected text or field values. The first table feeds a parsed tree and a set of environment
 * variables to BuildSettings and checks the resulting tree in its printed form. The decode tests
 * skip that step and hand the parsed YAML straight to DecodeSettings, so keys there must already
 * have the nesting the record expects. Successful decodes are checked field by field, failed ones
 * by their whole message.
 */
#include "config/overlay.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "config/readers.h"
#include "config/scoped_env.h"

namespace vantrel::config {
namespace {

using std::chrono::nanoseconds;
using Strings = std::vector<std::string>;
using Env = std::vector<std::pair<const char*, const char*>>;

// A parse failure marks the test as failed but does not stop it: the caller then gets an empty
// Value and carries on, so a later mismatch in the same case may only be a consequence of the
// first one.
Value Yaml(const std::string& text) {
  Result<Value> tree = ParseYamlSettings(text);
  EXPECT_TRUE(tree.has_value()) << tree.error().Text();
  return tree ? *tree : Value{};
}

TEST(BuildSettings, EnvironmentOverridesOnlyPathsTheFileHas) {
  struct Case {
    std::string file;
    Env env;
    // The whole tree as DefaultText prints it, so a key that should have been dropped shows up as
    // a difference just as a wrong value does.
    std::string settings;
  } cases[] = {
      {"logger: {level: INFO}", {}, "map[logger:map[level:INFO]]"},
      {"logger: {level: INFO}",
       {{"YAML_CONFIG_LOGGER__LEVEL", "DEBUG"}},
       "map[logger:map[level:DEBUG]]"},
      // Empty counts as unset.
      {"logger: {level: INFO}", {{"YAML_CONFIG_LOGGER__LEVEL", ""}}, "map[logger:map[level:INFO]]"},
      // A path the file lacks is never looked up.
      {"logger: {level: INFO}",
       {{"YAML_CONFIG_LOGGER__ENCODING", "json"}, {"YAML_CONFIG_ENV", "x"}},
       "map[logger:map[level:INFO]]"},
      // A key present with no value can still be overridden; otherwise null is skipped.
      {"env:\nlogger: {level: ~}", {{"YAML_CONFIG_ENV", "prod"}}, "map[env:prod]"},
      // A variable for a prefix skips every path below it.
      {"env: a\nlogger: {level: x, writetofile: {path: p}}",
       {{"YAML_CONFIG_LOGGER", "anything"}},
       "map[env:a]"},
      {"logger: {level: x, writetofile: {path: p, isenabled: true}}",
       {{"YAML_CONFIG_LOGGER__WRITETOFILE", "1"}},
       "map[logger:map[level:x]]"},
      {"logger: {level: x}", {{"YAML_CONFIG_LOGGER", ""}}, "map[logger:map[level:x]]"},
      // Key case in the file does not matter: keys are lower case by now.
      {"Logger: {writeToUDP: {hosts: [a]}}",
       {{"YAML_CONFIG_LOGGER__WRITETOUDP__HOSTS", "h1, h2"}},
       "map[logger:map[writetoudp:map[hosts:h1, h2]]]"},
      {"server: {http: {port: 1}}",
       {{"YAML_CONFIG_SERVER__HTTP__PORT", "2"}},
       "map[server:map[http:map[port:2]]]"},
      // Empty mappings give no path; dots inside keys nest.
      {"a: {}\nlogger.level: x\n", {}, "map[logger:map[level:x]]"},
      {"logger.level: x\n", {{"YAML_CONFIG_LOGGER__LEVEL", "y"}}, "map[logger:map[level:y]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A list builds its elements in place and does not relocate them as it grows, so ScopedEnv
    // needs to be neither copyable nor movable here.
    std::list<ScopedEnv> env;
    // These names are handled for each case, whether or not the case sets them: an inherited
    // YAML_CONFIG_LOGGER, for instance, would remove the level that the first case expects. A case
    // that uses another variable needs its name added here.
    for (const char* name :
         {"YAML_CONFIG_LOGGER__LEVEL", "YAML_CONFIG_LOGGER", "YAML_CONFIG_ENV",
          "YAML_CONFIG_LOGGER__WRITETOFILE", "YAML_CONFIG_LOGGER__ENCODING",
          "YAML_CONFIG_LOGGER__WRITETOUDP__HOSTS", "YAML_CONFIG_SERVER__HTTP__PORT",
          "YAML_CONFIG_SERVER", "YAML_CONFIG_SERVER__HTTP"}) {
      env.emplace_back(name, nullptr);
    }
    // This has to follow the loop above, because both may name the same variable and the case's
    // value must be the one in force when BuildSettings runs.
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);
    EXPECT_EQ(DefaultText(BuildSettings(Yaml(c.file))), c.settings);
  }
}

// The record is taken by value, so decoding starts from the given contents while the caller's own
// object stays as it was. With no second argument it starts from the defaults.
Result<Config> Decode(const std::string& yaml, Config config = {}) {
  if (Result<void> decoded = DecodeSettings(Yaml(yaml), config); !decoded) {
    return Fail(decoded.error());
  }
  return config;
}

TEST(DecodeSettings, Conversions) {
  struct Case {
    std::string settings;
    std::function<void(const Config&)> check;
  } cases[] = {
      // Names match exactly, then ignoring case.
      {"env: prod\nlogger: {disablecaller: true, level: x}",
       [](auto& c) {
         // The key "env" reaches a field whose overlay name is "ENV", and "logger" one named
         // "LOGGER", through the match that ignores case.
         EXPECT_EQ(c.env, "prod");
         EXPECT_TRUE(c.logger.disable_caller);
         EXPECT_EQ(c.logger.level, "x");
       }},
      // Embedded records are fields under their own names.
      {"server: {http: {serverhttpconfig: {port: 1, mtls: {certificateconfig: {cert: c}}}}}",
       [](auto& c) {
         // The embedded record adds a level of its own: the port sits below "serverhttpconfig",
         // and the certificate below "certificateconfig" inside "mtls".
         EXPECT_EQ(c.server.http.port, 1);
         EXPECT_EQ(c.server.http.mtls.cert, "c");
       }},
      {"client: {grpc: {grpcgateway: {grpc: {addresses: [a], default_timeout: 5s}, "
       "tls: {insecureskipverify: true}}}}",
       [](auto& c) {
         EXPECT_EQ(c.client.grpc.grpc_gateway.addresses, Strings{"a"});
         EXPECT_EQ(c.client.grpc.grpc_gateway.default_timeout, std::chrono::seconds(5));
         EXPECT_TRUE(c.client.grpc.grpc_gateway.tls.insecure_skip_verify);
       }},
      // The file's own keys do not reach server or client.
      {"server: {http: {port: 1}, grpc: {start_timeout: 5}}\n"
       "client: {grpc: {grpc_gateway: {addresses: [a]}}}",
       [](auto& c) {
         // A key that matches no field is not an error, so decoding succeeds and the defaults
         // stay. "port" lacks the "serverhttpconfig" level above it, and "grpc_gateway" differs
         // from "grpcgateway" by an underscore, which the match does not ignore.
         EXPECT_EQ(c.server.http.port, 0);
         EXPECT_EQ(c.server.grpc.start_timeout, nanoseconds{0});
         EXPECT_TRUE(c.client.grpc.grpc_gateway.addresses.empty());
       }},
      // Text.
      {"logger: {level: 10}", [](auto& c) { EXPECT_EQ(c.logger.level, "10"); }},
      {"logger: {level: true}", [](auto& c) { EXPECT_EQ(c.logger.level, "1"); }},
      {"logger: {level: false}", [](auto& c) { EXPECT_EQ(c.logger.level, "0"); }},
      {"logger: {level: 1.50}", [](auto& c) { EXPECT_EQ(c.logger.level, "1.5"); }},
      {"logger: {level: 1e21}",
       [](auto& c) { EXPECT_EQ(c.logger.level, "1000000000000000000000"); }},
      {"logger: {level: 0x10}", [](auto& c) { EXPECT_EQ(c.logger.level, "16"); }},
      // Booleans.
      {"logger: {development: 1, disablecaller: 't', disablestacktrace: 2.5}",
       [](auto& c) {
         // A number is true when it is not zero, fractions included, while text is parsed, so 't'
         // counts as true.
         EXPECT_TRUE(c.logger.development);
         EXPECT_TRUE(c.logger.disable_caller);
         EXPECT_TRUE(c.logger.disable_stacktrace);
       }},
      {"logger: {development: 'False', disablecaller: '', disablestacktrace: 0}",
       [](auto& c) {
         // Empty text gives false instead of a parse error, unlike 'yes' in the failure table.
         EXPECT_FALSE(c.logger.development);
         EXPECT_FALSE(c.logger.disable_caller);
         EXPECT_FALSE(c.logger.disable_stacktrace);
       }},
      // Integers.
      {"server: {http: {serverhttpconfig: {port: '8080', pprofport: ''}}}",
       [](auto& c) {
         EXPECT_EQ(c.server.http.port, 8080);
         EXPECT_EQ(c.server.http.pprof_port, 0);
       }},
      {"server: {http: {serverhttpconfig: {port: '0x10', pprofport: -1.9}}}",
       [](auto& c) {
         // Text may carry a base prefix, so '0x10' gives 16. A fractional number loses its
         // fraction toward zero: -1.9 becomes -1, where rounding down would give -2.
         EXPECT_EQ(c.server.http.port, 16);
         EXPECT_EQ(c.server.http.pprof_port, -1);
       }},
      {"server: {http: {serverhttpconfig: {port: true}}}",
       [](auto& c) { EXPECT_EQ(c.server.http.port, 1); }},
      // Durations: text in the duration form, numbers as nanoseconds.
      {"server: {grpc: {servergrpcconfig: {starttimeout: 1m30s}}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::seconds(90)); }},
      {"server: {grpc: {servergrpcconfig: {starttimeout: 5}}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, nanoseconds{5}); }},
      // Lists.
      {"logger: {writetoudp: {hosts: [a, 1, true, ~]}}",
       [](auto& c) {
         // Items go through the same conversion as a single text field: true becomes "1", and a
         // null item becomes "" and keeps its place in the list.
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"a", "1", "1", ""}));
       }},
      {"logger: {writetoudp: {hosts: 'h1:1, h2:2,,'}}",
       [](auto& c) {
         // Text is split at each comma with nothing trimmed or dropped: three commas give four
         // items, the second still with its leading space and the last two empty.
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"h1:1", " h2:2", "", ""}));
       }},
      {"logger: {writetoudp: {hosts: ''}}",
       [](auto& c) { EXPECT_TRUE(c.logger.write_to_udp.hosts.empty()); }},
      {"logger: {writetoudp: {hosts: 5}}",
       [](auto& c) { EXPECT_EQ(c.logger.write_to_udp.hosts, Strings{"5"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Result<Config> config = Decode(c.settings);
    // Must be an ASSERT, since the next line dereferences the result. It leaves the whole test, so
    // the cases after a failing one do not run.
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    c.check(*config);
  }
}

// Starts from a record that already holds values, to tell "left alone" apart from "reset to the
// default", which an empty record cannot show.
TEST(DecodeSettings, KeepsWhatItDoesNotReachAndReplacesLists) {
  Config before;
  before.logger.level = "kept";
  before.logger.write_to_udp.hosts = {"a", "b", "c"};
  before.server.http.port = 8080;
  Result<Config> config =
      Decode("logger: {writetoudp: {hosts: x}}\nserver: {http: {port: 1}}", before);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->logger.level, "kept");
  // The old list had three items. Writing the new one over its front would leave "x", "b", "c", so
  // this checks that the list is replaced as a whole.
  EXPECT_EQ(config->logger.write_to_udp.hosts, Strings{"x"});
  // The 1 in the input sits directly under "http" and so reaches no field, which leaves 8080 in
  // place.
  EXPECT_EQ(config->server.http.port, 8080);
}

TEST(DecodeSettings, Failures) {
  struct Case {
    std::string settings;
    std::string error;
  } cases[] = {
      {"logger: {development: 'yes'}",
       "1 error(s) decoding:\n\n* cannot parse 'LOGGER.development' as bool: parsing \"yes\": "
       "invalid syntax"},
      {"logger: {development: [a]}",
       "1 error(s) decoding:\n\n* 'LOGGER.development' expected type 'bool', got unconvertible "
       "type 'list', value: '[a]'"},
      {"logger: {level: {a: 1}}",
       "1 error(s) decoding:\n\n* 'LOGGER.level' expected type 'string', got unconvertible type "
       "'map', value: 'map[a:1]'"},
      {"logger: 5", "1 error(s) decoding:\n\n* 'LOGGER' expected a map, got 'int'"},
      {"server: {http: {serverhttpconfig: {port: abc}}}",
       "1 error(s) decoding:\n\n* cannot parse 'Server.Http.ServerHTTPConfig.Port' as int: "
       "parsing \"abc\": invalid syntax"},
      {"server: {http: {serverhttpconfig: {port: 1e19}}}",
       "1 error(s) decoding:\n\n* 'Server.Http.ServerHTTPConfig.Port' value "
       "10000000000000000000 is out of the int64 range"},
      {"server: {grpc: {servergrpcconfig: {starttimeout: '5'}}}",
       "1 error(s) decoding:\n\n* error decoding 'Server.GRPC.ServerGRPCConfig.StartTimeout': "
       "missing unit in duration \"5\""},
      {"server: {grpc: {servergrpcconfig: {starttimeout: true}}}",
       "1 error(s) decoding:\n\n* 'Server.GRPC.ServerGRPCConfig.StartTimeout' expected type "
       "'duration', got unconvertible type 'bool', value: 'true'"},
      {"logger: {writetoudp: {hosts: [[a], b, {c: d}]}}",
       "2 error(s) decoding:\n\n* 'LOGGER.writeToUDP.hosts[0]' expected type 'string', got "
       "unconvertible type 'list', value: '[a]'\n* 'LOGGER.writeToUDP.hosts[2]' expected type "
       "'string', got unconvertible type 'map', value: 'map[c:d]'"},
      // Collected, then sorted as text.
      {"logger: {development: nope, level: [x]}\nenv: [y]",
       "3 error(s) decoding:\n\n"
       "* 'ENV' expected type 'string', got unconvertible type 'list', value: '[y]'\n"
       "* 'LOGGER.level' expected type 'string', got unconvertible type 'list', value: '[x]'\n"
       "* cannot parse 'LOGGER.development' as bool: parsing \"nope\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Result<Config> config = Decode(c.settings);
    ASSERT_FALSE(config.has_value());
    // The full text is compared, which also fixes the count and the order of the messages. The
    // order is by character: a message that starts with a quote comes before one that starts with
    // "cannot", even when its field was decoded later.
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::config
