/*
 * Pins down what DecodeYaml accepts, what it refuses and how its errors read. The tests pass YAML
 * text through the Decode helper and then look at the resulting Config or the error text, mostly
 * by looping over tables of cases. Successful decoding, collected mismatches and fatal syntax
 * errors have separate tests, because mismatches are compared as whole texts and most syntax
 * errors by their beginning. The last test guards against documents that grow enormously through
 * aliases.
 */
#include "config/yaml_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantrel::config {
namespace {

using std::chrono::nanoseconds;
using Strings = std::vector<std::string>;

// Decodes into a freshly constructed Config, so a field the text doesn't set shows its default. On
// failure only the error is returned, and whatever was decoded before it is dropped.
Result<Config> Decode(const std::string& text) {
  Config config;
  if (Result<void> decoded = DecodeYaml(text, config); !decoded) return Fail(decoded.error());
  return config;
}

TEST(DecodeYaml, ListenerLimitsStartAtTheirDefaultsAndZeroSwitchesThemOff) {
  using namespace std::chrono_literals;
  // Only `port` is present, so the limits checked below come from the Config itself, in both the
  // HTTP and the gRPC record.
  Result<Config> absent = Decode("server:\n  http:\n    port: 1\n");
  ASSERT_TRUE(absent) << absent.error().Text();
  const auto& http = absent->server.http;
  EXPECT_EQ(http.read_header_timeout, 30s);
  EXPECT_EQ(http.idle_timeout, 120s);
  EXPECT_EQ(http.body_timeout, 60s);
  EXPECT_EQ(http.handshake_timeout, 10s);
  EXPECT_EQ(http.max_connections, 0);
  EXPECT_TRUE(http.deny_networks.empty());
  EXPECT_EQ(http.auth_file, "");
  EXPECT_EQ(absent->server.grpc.handshake_timeout, 10s);
  EXPECT_EQ(absent->server.grpc.max_connections, 0);

  // Each value differs from its default except the bare `handshake_timeout:`, which is null. Zero
  // must be stored as zero and not be mistaken for an unset field.
  Result<Config> set = Decode(R"(
server:
  http:
    read_header_timeout: 0s
    idle_timeout: 1m
    body_timeout: 1500ms
    handshake_timeout:
    max_connections: -1
    deny_networks: [10.0.0.0/8, "fd00::/8"]
    auth_file: /etc/vantrel/users
  grpc:
    handshake_timeout: 0s
    max_connections: 500
)");
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->server.http.read_header_timeout, 0s);
  EXPECT_EQ(set->server.http.idle_timeout, 60s);
  EXPECT_EQ(set->server.http.body_timeout, 1500ms);
  EXPECT_EQ(set->server.http.handshake_timeout, 10s);  // empty: the default stays
  // Negative counts are stored as written; decoding applies no lower bound.
  EXPECT_EQ(set->server.http.max_connections, -1);
  EXPECT_EQ(set->server.http.deny_networks, (Strings{"10.0.0.0/8", "fd00::/8"}));
  EXPECT_EQ(set->server.http.auth_file, "/etc/vantrel/users");
  EXPECT_EQ(set->server.grpc.handshake_timeout, 0s);
  EXPECT_EQ(set->server.grpc.max_connections, 500);

  // Durations in the duration form only.
  EXPECT_FALSE(Decode("server:\n  http:\n    idle_timeout: 30\n"));
  EXPECT_FALSE(Decode("server:\n  grpc:\n    handshake_timeout: 0\n"));
}

// The values differ between records, such as `hc`, `gc` and `cc` for the three certificates, so
// one that lands in the wrong record shows up. The text also mixes block and flow mappings and
// spells booleans as `true`, `yes` and `on`.
TEST(DecodeYaml, EveryFileKeyReachesItsField) {
  Result<Config> config = Decode(R"(
env: prod
server:
  http:
    port: 8080
    pprof_port: 6060
    tls: {cert: hc, key: hk, ca: hca, enabled: true, port: 8443}
  grpc:
    port: 9090
    start_timeout: 5s
    tls: {cert: gc, key: gk, ca: gca, enabled: yes, port: 9443}
client:
  grpc:
    grpc_gateway:
      tls: {cert: cc, key: ck, ca: cca, enabled: on, insecure_skip_verify: true}
      default_timeout: 1m30s
      default_call_retry_count: 3
      time_between_retry: 300ms
      addresses: [a:1, b:2]
logger:
  level: debug
  encoding: json
  development: true
  disablecaller: true
  disablestacktrace: true
  requestidfieldname: rid
  writetofile: {isenabled: true, path: /tmp/log}
  writetoudp: {isenabled: true, hosts: [h:1]}
  applicationname: app
)");
  // ASSERT leaves the test here, so the dereference below never touches a failed result.
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  const Config& c = *config;
  EXPECT_EQ(c.env, "prod");
  EXPECT_EQ(c.server.http.port, 8080);
  EXPECT_EQ(c.server.http.pprof_port, 6060);
  EXPECT_EQ(c.server.http.mtls.cert, "hc");
  EXPECT_EQ(c.server.http.mtls.key, "hk");
  EXPECT_EQ(c.server.http.mtls.ca_cert, "hca");
  EXPECT_TRUE(c.server.http.mtls.enabled);
  EXPECT_EQ(c.server.http.mtls.port, 8443);
  EXPECT_EQ(c.server.grpc.port, 9090);
  EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.server.grpc.mtls.cert, "gc");
  EXPECT_EQ(c.server.grpc.mtls.key, "gk");
  EXPECT_EQ(c.server.grpc.mtls.ca_cert, "gca");
  EXPECT_TRUE(c.server.grpc.mtls.enabled);
  EXPECT_EQ(c.server.grpc.mtls.port, 9443);
  // The gateway's timeouts and addresses belong to an embedded record, so in the file they stand
  // beside `tls` and not in a mapping of their own.
  const grpc_client::GRPCConfig& gateway = c.client.grpc.grpc_gateway;
  EXPECT_EQ(gateway.tls.cert, "cc");
  EXPECT_EQ(gateway.tls.key, "ck");
  EXPECT_EQ(gateway.tls.ca_cert, "cca");
  EXPECT_TRUE(gateway.tls.enabled);
  EXPECT_TRUE(gateway.tls.insecure_skip_verify);
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(gateway.default_timeout, std::chrono::seconds(90));
  EXPECT_EQ(gateway.default_call_retry_count, 3);
  EXPECT_EQ(gateway.time_between_retry, std::chrono::milliseconds(300));
  EXPECT_EQ(gateway.addresses, (Strings{"a:1", "b:2"}));
  EXPECT_EQ(c.logger.level, "debug");
  EXPECT_EQ(c.logger.encoding, "json");
  EXPECT_TRUE(c.logger.development);
  EXPECT_TRUE(c.logger.disable_caller);
  EXPECT_TRUE(c.logger.disable_stacktrace);
  EXPECT_EQ(c.logger.request_id_field_name, "rid");
  EXPECT_TRUE(c.logger.write_to_file.is_enabled);
  EXPECT_EQ(c.logger.write_to_file.path, "/tmp/log");
  EXPECT_TRUE(c.logger.write_to_udp.is_enabled);
  EXPECT_EQ(c.logger.write_to_udp.hosts, Strings{"h:1"});
  EXPECT_EQ(c.logger.application_name, "app");
}

TEST(DecodeYaml, Values) {
  struct Case {
    std::string yaml;
    // Takes the decoded Config and holds the expectations of its case; the generic lambdas below
    // are instantiated with const Config.
    std::function<void(const Config&)> check;
  } cases[] = {
      // Integers: YAML integer forms; floats truncate toward zero.
      {"server: {http: {port: 8080}}", [](auto& c) { EXPECT_EQ(c.server.http.port, 8080); }},
      {"server: {http: {port: 0x1F}}", [](auto& c) { EXPECT_EQ(c.server.http.port, 31); }},
      {"server: {http: {port: 1_000}}", [](auto& c) { EXPECT_EQ(c.server.http.port, 1000); }},
      {"server: {http: {port: -12}}", [](auto& c) { EXPECT_EQ(c.server.http.port, -12); }},
      {"server: {http: {port: 8080.9}}", [](auto& c) { EXPECT_EQ(c.server.http.port, 8080); }},
      {"server: {http: {port: -1.9}}", [](auto& c) { EXPECT_EQ(c.server.http.port, -1); }},
      {"server: {http: {port: !!int '7'}}", [](auto& c) { EXPECT_EQ(c.server.http.port, 7); }},
      // Durations only in the duration form; "0" in quotes is zero.
      {"server: {grpc: {start_timeout: 5s}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::seconds(5)); }},
      {"server: {grpc: {start_timeout: 0s}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, nanoseconds{0}); }},
      {"server: {grpc: {start_timeout: \"0\"}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, nanoseconds{0}); }},
      {"server: {grpc: {start_timeout: '1m30s'}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, std::chrono::seconds(90)); }},
      {"server: {grpc: {start_timeout: -1.5h}}",
       [](auto& c) { EXPECT_EQ(c.server.grpc.start_timeout, -std::chrono::minutes(90)); }},
      // Booleans: YAML booleans plain, YAML 1.1 words plain or quoted.
      {"server: {http: {tls: {enabled: true}}}",
       [](auto& c) { EXPECT_TRUE(c.server.http.mtls.enabled); }},
      {"server: {http: {tls: {enabled: TRUE}}}",
       [](auto& c) { EXPECT_TRUE(c.server.http.mtls.enabled); }},
      {"server: {http: {tls: {enabled: yes}}}",
       [](auto& c) { EXPECT_TRUE(c.server.http.mtls.enabled); }},
      {"server: {http: {tls: {enabled: \"On\"}}}",
       [](auto& c) { EXPECT_TRUE(c.server.http.mtls.enabled); }},
      {"server: {http: {tls: {enabled: 'Y'}}}",
       [](auto& c) { EXPECT_TRUE(c.server.http.mtls.enabled); }},
      {"logger: {development: true, disablecaller: off}",
       [](auto& c) {
         EXPECT_TRUE(c.logger.development);
         EXPECT_FALSE(c.logger.disable_caller);
       }},
      // Text takes any scalar as written.
      {"logger: {level: 10}", [](auto& c) { EXPECT_EQ(c.logger.level, "10"); }},
      {"logger: {level: true}", [](auto& c) { EXPECT_EQ(c.logger.level, "true"); }},
      {"logger: {level: 1.50}", [](auto& c) { EXPECT_EQ(c.logger.level, "1.50"); }},
      {"logger: {level: 'it''s'}", [](auto& c) { EXPECT_EQ(c.logger.level, "it's"); }},
      {"logger:\n  level: |\n    two\n    lines\n",
       [](auto& c) { EXPECT_EQ(c.logger.level, "two\nlines\n"); }},
      // Null leaves a field at zero.
      {"logger: {level: ~, development: null}\nserver:\nclient: {grpc: }",
       [](auto& c) {
         // `~`, `null` and a missing value are all null. The same goes for whole records: the
         // empty `server:` and `grpc:` are passed over without a type error.
         EXPECT_EQ(c.logger.level, "");
         EXPECT_FALSE(c.logger.development);
       }},
      // Lists.
      {"logger: {writetoudp: {hosts: [a, 2, ~, true]}}",
       [](auto& c) {
         // A null item becomes an empty string and keeps its place, so the list still has four
         // elements; 2 and true are kept as written.
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"a", "2", "", "true"}));
       }},
      {"logger:\n  writetoudp:\n    hosts:\n      - x\n      - y\n",
       [](auto& c) {
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"x", "y"}));
       }},
      // Keys match exactly and case-sensitively; others are ignored at every level.
      {"ENV: prod\nServer: {http: {port: 1}}\nlogger: {disableCaller: true, Level: x}",
       [](auto& c) {
         // The four keys tested here are right but for their case, and each is treated like an
         // unknown key: no error, and the field keeps its default.
         EXPECT_EQ(c.env, "");
         EXPECT_EQ(c.server.http.port, 0);
         EXPECT_FALSE(c.logger.disable_caller);
         EXPECT_EQ(c.logger.level, "");
       }},
      {"server: {http: {timeout: 5, port: 1}}\nextra: {x: 1, x: 2}\n\"env\": quoted",
       [](auto& c) {
         // The repeated `x` goes unreported because `extra` matches no field and its mapping is
         // never decoded. In a mapping that is decoded, a repeated key is an error even if no
         // field uses it.
         EXPECT_EQ(c.server.http.port, 1);
         EXPECT_EQ(c.env, "quoted");
       }},
      // Anchors, aliases and merge keys; explicit keys win over merged ones,
      // earlier merged mappings over later ones.
      {"base: &b {port: 1, pprof_port: 2}\nserver: {http: *b, grpc: *b}",
       [](auto& c) {
         // One anchored mapping fills two different record types. The gRPC record has no
         // `pprof_port`, so there the key is simply ignored.
         EXPECT_EQ(c.server.http.pprof_port, 2);
         EXPECT_EQ(c.server.grpc.port, 1);
       }},
      {"a: &a {port: 1, pprof_port: 2}\nb: &b {port: 3, tls: {cert: x}}\n"
       "server: {http: {<<: [*a, *b], pprof_port: 9}}",
       [](auto& c) {
         // `*a` comes before `*b`, so port is 1 and not 3. The explicit 9 beats the 2 from `*a`,
         // and `tls`, found only in `*b`, still arrives.
         EXPECT_EQ(c.server.http.port, 1);
         EXPECT_EQ(c.server.http.pprof_port, 9);
         EXPECT_EQ(c.server.http.mtls.cert, "x");
       }},
      {"server: {http: {pprof_port: 9, <<: {pprof_port: 1, port: 2}}}",
       [](auto& c) {
         // The explicit key wins though it stands before the `<<`, so the position of the merge
         // within the mapping makes no difference.
         EXPECT_EQ(c.server.http.pprof_port, 9);
         EXPECT_EQ(c.server.http.port, 2);
       }},
      {"h: &h [a, b]\nlogger: {writetoudp: {hosts: *h}}",
       [](auto& c) {
         // Aliases also work for sequences, not only for mappings.
         EXPECT_EQ(c.logger.write_to_udp.hosts, (Strings{"a", "b"}));
       }},
      // Only the first document counts.
      {"env: one\n---\nenv: [broken", [](auto& c) { EXPECT_EQ(c.env, "one"); }},
      // Nothing at all.
      {"", [](auto& c) { EXPECT_EQ(c.env, ""); }},
      {"# only a comment\n", [](auto& c) { EXPECT_EQ(c.env, ""); }},
      {"---\n...\n", [](auto& c) { EXPECT_EQ(c.env, ""); }},
      {"~", [](auto& c) { EXPECT_EQ(c.server.http.port, 0); }},
  };
  for (const Case& c : cases) {
    // Prints the YAML text with any failure, which otherwise would show only the shared line in
    // the loop.
    SCOPED_TRACE(c.yaml);
    Result<Config> config = Decode(c.yaml);
    // A failed decode ends the whole test, so the cases after it are not run.
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    c.check(*config);
  }
}

// Values of the wrong type. The near misses mark the limits of the conversions: 8080.9 truncates
// to an integer but 1e30 is out of range, and 9223372036854775808 is one more than an int64 holds.
// Quoted "true" is refused for a boolean, unlike the quoted YAML 1.1 words in the test above.
TEST(DecodeYaml, Mismatches) {
  struct Case {
    // The document to decode. In the case with `&b`, the doubled `port` is reported although no
    // field is called `b`: merging it into `http` makes that mapping part of what is decoded.
    std::string yaml;
    // The complete error text. Long values are cut to their first seven characters and "...", so
    // 9223372036854775808 appears as `9223372...` and `a very long word` as `a very ...`.
    // Sequences and mappings show only their tag.
    std::string error;
  } cases[] = {
      {"server:\n  http:\n    port: \"8080\"\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `8080` into int64"},
      {"server: {http: {port: 1e30}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e30` into int64"},
      {"server: {http: {port: .nan}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.nan` into int64"},
      {"server: {http: {port: 9223372036854775808}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"server: {http: {port: true}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int64"},
      {"server: {grpc: {start_timeout: 5}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into duration"},
      {"server: {grpc: {start_timeout: 0}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `0` into duration"},
      {"server: {grpc: {start_timeout: 5x}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5x` into duration"},
      {"server: {grpc: {start_timeout: 1.5}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into duration"},
      {"server: {http: {tls: {enabled: \"true\"}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"server: {http: {tls: {enabled: 1}}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool"},
      {"logger: {development: maybe}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool"},
      {"logger: {level: [a]}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"logger: {level: {a: b}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"logger: {writetoudp: {hosts: 'a,b'}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a,b` into []string"},
      {"logger: {writetoudp: {hosts: [a, [b]]}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"server: 5",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.Server"},
      {"server: [a]",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Server"},
      {"server: {http: {tls: yes}}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into mtls.ServerConfig"},
      {"hello",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into config.Config"},
      {"- a", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"logger: {development: a very long word}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `a very ...` into bool"},
      {"server: {http: {port: !!int abc}}",
       "yaml: unmarshal errors:\n  line 1: cannot decode !!str `abc` as a !!int"},
      {"? [a, b]\n: 1", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      // Repeated keys in any mapping the pass decodes, matched or not.
      {"env: a\nenv: b\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"env\" already defined at line 1"},
      {"server:\n  http:\n    x: 1\n    port: 1\n    x: 2\n",
       "yaml: unmarshal errors:\n  line 5: mapping key \"x\" already defined at line 3"},
      {"b: &b {port: 1, port: 2}\nserver: {http: {<<: *b}}",
       "yaml: unmarshal errors:\n  line 1: mapping key \"port\" already defined at line 1"},
      // All mismatches are collected, in file order.
      {"env: [x]\nserver:\n  http:\n    port: \"1\"\n    pprof_port: abc\n  grpc:\n    "
       "start_timeout: 10\nlogger: {development: nope}\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!str `1` into int64\n"
       "  line 5: cannot unmarshal !!str `abc` into int64\n"
       "  line 7: cannot unmarshal !!int `10` into duration\n"
       "  line 8: cannot unmarshal !!str `nope` into bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> config = Decode(c.yaml);
    ASSERT_FALSE(config.has_value());
    // Equality on the whole text fixes the line numbers and the order too, which matters for the
    // last case, where five mismatches from three sections must appear in file order under a
    // single heading.
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

// Problems that end decoding at once, so the text has one message and no "unmarshal errors:"
// heading. They include broken syntax, bad bytes, an unknown alias, an anchor that contains itself
// and a merge of a non-mapping.
TEST(DecodeYaml, FatalErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"env: a\n  b: c", "yaml: line 2: "},
      {"env: [a", "yaml: line 1: "},
      {"env: *nowhere", "yaml: line 1: "},
      {"env: \"a\x01\"", "yaml: line 1: control characters are not allowed"},
      {"env: a\nlevel: \xff\n", "yaml: line 2: invalid UTF-8"},
      {"env: \xc0\xaf", "yaml: line 1: invalid UTF-8"},
      {"logger: &l {<<: *l}", "yaml: anchor 'l' value contains itself"},
      {"server: {http: {<<: 5}}",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {std::string(5000, '['), "yaml: line 1: "},
      // A quote the text never closes, and a key without its ':' at the very
      // end.
      {"logger:\n  level: \"info\n  encoding: json\n",
       "yaml: line 4: found unexpected end of stream"},
      {"env: 'it''s\n", "yaml: line 2: found unexpected end of stream"},
      {"env: \"a\\\"\n", "yaml: line 2: found unexpected end of stream"},
      {"logger:\n  level: info\n  disableCaller", "yaml: line 3: could not find expected ':'"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters because one case consists of 5000 opening brackets, there to check that
    // deep nesting ends in an ordinary error.
    SCOPED_TRACE(c.yaml.substr(0, 40));
    Result<Config> config = Decode(c.yaml);
    ASSERT_FALSE(config.has_value());
    // Compares only the beginning, and prints the full text on failure, since the expectation
    // alone would show just a boolean.
    EXPECT_TRUE(config.error().Text().starts_with(c.error)) << config.error().Text();
  }
}

// Texts close to the refused ones above that YAML takes.
TEST(DecodeYaml, QuotesAndKeysYamlTakes) {
  // Each text sits close to a refused one. A colon without a space after it stays part of the
  // value (`a:b`), a line break inside double quotes folds into a space, a flow mapping may hold a
  // key without a value (`other`), and a leading byte order mark is skipped before plain and
  // quoted keys alike.
  struct Case {
    std::string yaml;
    std::string env;
  } cases[] = {
      {"env: \"a \\\" b\"", "a \" b"},
      {"env: 'it''s'", "it's"},
      {"env: \"two\n  lines\"", "two lines"},
      {"env: a:b", "a:b"},
      {"? env\n: explicit", "explicit"},
      {"{env: flow, other}", "flow"},
      {"env:   # a comment\n  spaced", "spaced"},
      {"\"env\": quoted key", "quoted key"},
      {"\xEF\xBB\xBF\"env\": after a byte order mark", "after a byte order mark"},
      {"\xEF\xBB\xBF"
       "env: 'quoted after a byte order mark'",
       "quoted after a byte order mark"},
      {"?\n  env\n: explicit on lines of its own", "explicit on lines of its own"},
      {"- ignored\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> config = Decode(c.yaml);
    // Picks out the one case that must fail; its `env` entry is never compared.
    if (c.yaml.starts_with("-")) {
      // A sequence where the record belongs: a decode error, not a syntax one.
      ASSERT_FALSE(config.has_value());
      // Only the scanner's wording is excluded here; the exact mismatch text for a top-level
      // sequence is checked in the Mismatches test.
      EXPECT_EQ(config.error().Text().find("found unexpected"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->env, c.env);
  }
}

// A document of under 1 KB must be refused before it is expanded, or decoding it would take a
// billion merges.
TEST(DecodeYaml, ExpansionThroughAliasesIsBounded) {
  // Each level merges the previous one ten times: 10^9 mappings if expanded.
  std::string yaml = "a0: &a0 {port: 1}\n";
  // Adds `a1` to `a9`, each of the form `a1: &a1 {<<: [*a0, *a0, ...]}`. An anchor has to be
  // defined before its alias, so the levels are written from the bottom up.
  for (int i = 1; i <= 9; ++i) {
    std::string previous = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: [";
    // The separator is left out before the first alias only, which gives ten aliases and nine
    // commas.
    for (int k = 0; k < 10; ++k) yaml += (k ? ", " : "") + previous;
    yaml += "]}\n";
  }
  // No field matches the `a` keys, so it is this merge into a known record that pulls in the whole
  // chain, starting from the top level.
  yaml += "server: {http: {<<: *a9}}\n";
  Result<Config> config = Decode(yaml);
  ASSERT_FALSE(config.has_value());
  // The full text is compared, and it names no line, as the limit concerns the document as a
  // whole.
  EXPECT_EQ(config.error().Text(), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace vantrel::config
