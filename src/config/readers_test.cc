/*
 * Checks the readers from the file name down to the parsed tree. The ReadSettings tests write real
 * files to a temporary directory and cover the choice of reader, file errors and the prefix on
 * parse errors. The ParseSettings tests pass text directly and cover what each format yields,
 * which problem it reports, and that very deep or heavily aliased input ends in an error. Trees
 * are compared through DefaultText, so one expected string describes a whole tree.
 */
#include "config/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fixtures/process.h"

namespace vantrel::config {
namespace {

// The case of the extension is kept: "YML" comes back unchanged, and that is why ReadSettings
// refuses it further down.
TEST(ConfigType, TextAfterTheLastDotOfTheLastElement) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"./deployments/envs/.env.yml", "yml"},
      {"a.YML", "YML"},
      {"conf", ""},
      {"conf.", ""},
      {"dir.d/conf", ""},
      {".env", "env"},
      {"/x/a.b.toml", "toml"},
      {"a.tar.gz", "gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigType(c.path), c.type) << c.path;
}

TEST(ReadSettings, ExtensionPicksTheReader) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string tree;  // the parsed tree in its default text form, or the error
  } cases[] = {
      {"a.yml", "Logger: {Level: x}", "map[logger:map[level:x]]"},
      {"a.yaml", "env: [1, 2.5, true, ~]", "map[env:[1 2.5 true <nil>]]"},
      {"a.json", R"({"ENV": "p", "n": 3})", "map[env:p n:3]"},
      {"a.toml", "env = \"p\"\n[Logger]\nlevel = \"x\"", "map[env:p logger:map[level:x]]"},
      {"a.ini", "env = p\n[logger]\nLevel = x", "map[env:p logger:map[level:x]]"},
      {"a.properties", "logger.Level = x", "map[logger.level:x]"},
      {"a.props", "a: 1", "map[a:1]"},
      {"a.prop", "a 1", "map[a:1]"},
      {"a.env", "export ENV=p", "map[env:p]"},
      {"a.dotenv", "A=1", "map[a:1]"},
      {"a.hcl", "logger { level = \"x\" }", "map[logger:map[level:x]]"},
      {"a.tfvars", "a = 1", "map[a:1]"},
      {"a.YML", "env: p", "Unsupported Config Type \"YML\""},
      {"a.Json", "{}", "Unsupported Config Type \"Json\""},
      {"noext", "env: p", "Unsupported Config Type \"\""},
      {"dot.", "env: p", "Unsupported Config Type \"\""},
      {"a.xml", "<a/>", "Unsupported Config Type \"xml\""},
      {"bad.yml", "a: 1\na: 2",
       "While parsing config: yaml: unmarshal errors:\n  line 2: mapping "
       "key \"a\" already defined at line 1"},
      {"bad.json", "{",
       "While parsing config: parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {"bad.ini", "x\n", "While parsing config: ini: line 1: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Write creates the file under the case's name and its result is used as the path, so the
    // extension in `name` decides which reader runs.
    Result<Value> tree = ReadSettings(dir.Write(c.name, c.content));
    // Folds both outcomes into one string. A tree prints as "map[...", so an error message cannot
    // pass for an expected tree.
    EXPECT_EQ(tree ? DefaultText(*tree) : tree.error().Text(), c.tree);
  }
}

TEST(ReadSettings, FileErrorsNameThePathAndTheReason) {
  testing::TempDir dir;
  // Only the path is built and nothing is written there, so opening it has to fail.
  std::string missing = dir.path() + "/missing.yml";
  Result<Value> tree = ReadSettings(missing);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Text(), "open " + missing + ": no such file or directory");

  std::string directory = dir.path() + "/sub.yml";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // A directory can be opened for reading, and it is the read that fails. The message therefore
  // starts with "read" and not "open", which covers the second error path of ReadFile.
  Result<std::string> content = ReadFile(directory);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().Text(), "read " + directory + ": is a directory");

  // The extension is checked before the file is read.
  tree = ReadSettings(dir.path() + "/missing.xml");
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Text(), "Unsupported Config Type \"xml\"");
}

// Each reader's results: keys lower-cased, the later of two colliding keys
// winning, values with the types the format gives them.
TEST(ParseSettings, Readers) {
  struct Case {
    const char* type;
    // Kept as std::string because some inputs in these tables are built at run time or hold bytes
    // that a plain C string cannot carry.
    std::string text;
    std::string tree;
  } cases[] = {
      // YAML: every mapping; aliases and merges apply; later colliding key wins.
      {"yaml", "B: {C: x, c: y}\nl: [1, {K: v}]\nf: 1.5\nu: 18446744073709551615\nq: '1'",
       "map[b:map[c:y] f:1.5 l:[1 map[k:v]] q:1 u:18446744073709551615]"},
      {"yaml", "a: &a {x: 1}\nb: {<<: *a, y: 2}\nc: *a",
       "map[a:map[x:1] b:map[x:1 y:2] c:map[x:1]]"},
      {"yaml", "", "map[]"},
      // JSON: object keys in sorted order, so "a" wins over "A".
      {"json", R"({"a": 1, "A": 2, "l": [1.5, true, null, "s"], "u": 18446744073709551615})",
       "map[a:1 l:[1.5 true <nil> s] u:18446744073709551615]"},
      {"json", "null", "map[]"},
      // TOML: tables nest; dates stay text.
      {"toml", "[Logger.writeToFile]\npath = 'p'\n[x]\nd = 1979-05-27\nn = -3",
       "map[logger:map[writetofile:map[path:p]] x:map[d:1979-05-27 n:-3]]"},
      // INI: sections become maps; continuation lines join.
      {"ini", "top = 1\n; comment\n[Logger]\nlevel = x\n  more\n[logger.writetofile]\npath : p",
       "map[logger:map[level:x\nmore] logger.writetofile:map[path:p] top:1]"},
      // Properties: separators, comments, continuations and escapes.
      {"properties",
       "# c\n! c\nk1=v1\nk2 : v2\nk3 v3\nk4\nk\\ 5 = a\\\n    b\nk6 = \\u00e9\\t\\\\\n",
       "map[k 5:ab k1:v1 k2:v2 k3:v3 k4: k6:\xC3\xA9\t\\]"},
      // dotenv: export, quotes, comments.
      {"env", "# c\nexport A=1\nB=\"x\\ny\" # c\nC='lit $x'\nD=plain # comment\nE=\nF: v\nG=a#b",
       "map[a:1 b:x\ny c:lit $x d:plain e: f:v g:a#b]"},
      // HCL: blocks with labels, lists, heredocs, comments, numbers, JSON.
      {"hcl",
       "# c\nenv = \"prod\"\nlogger {\n  level = \"debug\" // c\n  w \"x\" { hosts = [\"a\", "
       "\"b\",] }\n}\n/* c */\nn = 1.5\nm = -3\nb = true\nh = <<EOF\nl1\nEOF\n",
       "map[b:true env:prod h:l1\n logger:map[level:debug w:map[x:map[hosts:[a b]]]] m:-3 n:1.5]"},
      {"hcl", "logger { level = \"a\" }\nlogger { encoding = \"b\" }",
       "map[logger:map[encoding:b level:a]]"},
      {"tfvars", "{\"A\": 1}", "map[a:1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls the parser without a file, so errors here come without the "While parsing config: "
    // that ReadSettings adds.
    Result<Value> tree = ParseSettings(c.type, c.text);
    ASSERT_TRUE(tree.has_value()) << tree.error().Text();
    // DefaultText shows maps in key order, so the expected trees are written sorted and not in the
    // order of the input.
    EXPECT_EQ(DefaultText(*tree), c.tree);
  }
}

TEST(ParseSettings, ReaderErrors) {
  struct Case {
    const char* type;
    // Needs a type that knows its length: the inputs with a NUL byte are built with an explicit
    // 11, which is 5 characters, the NUL and 5 more. Without the length they would end at the NUL.
    std::string text;
    std::string error;  // its beginning
  } cases[] = {
      {"yaml", "a: 1\nb:\n  c: 1\n  c: 2",
       "yaml: unmarshal errors:\n  line 4: mapping key \"c\" already defined at line 3"},
      {"yaml", "l:\n  - {k: 1, k: 2}", "yaml: unmarshal errors:\n  line 2: mapping key \"k\""},
      {"yaml", "a: &a [*a]", "yaml: anchor 'a' value contains itself"},
      {"yaml", "a: [b", "yaml: line 1: "},
      {"yaml", "? [a]\n: 1", "yaml: line 1: invalid map key"},
      {"yaml", "- a", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into map"},
      {"json", "[1]", "json: top-level value must be an object, not array"},
      {"json", "", "parse error at line 1, column 1"},
      {"json", "{\"a\": \"\xff\"}", "parse error at line 1"},
      {"toml", "a = ", "[error] toml::parse_key_value_pair"},
      {"toml", "a = 1\na = 2", "[error]"},
      {"toml", "a = 1\nb = 'x\xff'", "toml: line 2: invalid UTF-8"},
      {"ini", "[broken", "ini: line 1: syntax error"},
      {"ini", "a = 1\n" + std::string(300, 'x') + "=1", "ini: line 2: line longer than 198 bytes"},
      {"ini", std::string("a = 1\0b = 2", 11), "ini: line 1: NUL byte"},
      {"properties", "a = \\u12", "properties: line 1: invalid unicode escape"},
      {"env", "not a pair", "dotenv: line 1: expected KEY=VALUE"},
      {"env", "A=\"open", "dotenv: line 1: unterminated double-quoted value"},
      {"env", "A='open", "dotenv: line 1: unterminated single-quoted value"},
      {"hcl", "a = ", "hcl: line 1: expected a value"},
      {"hcl", "a {\n b = 1", "hcl: line 2: expected '}'"},
      {"hcl", "a = \"x", "hcl: line 1: unterminated string"},
      {"hcl", "a = <<EOF\nx\n", "hcl: line 3: heredoc \"EOF\" not terminated"},
      {"hcl", "= 1", "hcl: line 1: expected a key"},
      {"hcl", "a = 1x", "hcl: line 1: invalid number \"1x\""},
      {"hcl", std::string("a = 1\0b = 2", 11), "hcl: line 1: expected a key"},
  };
  for (const Case& c : cases) {
    // Shortened because one of the inputs has a line of more than 300 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<Value> tree = ParseSettings(c.type, c.text);
    ASSERT_FALSE(tree.has_value()) << DefaultText(*tree);
    // Only the start is compared, so the parts of a message that come from a parsing library may
    // change without breaking the test.
    EXPECT_TRUE(tree.error().Text().starts_with(c.error)) << tree.error().Text();
  }
}

// However deep or wide the input, every reader ends in a tree or one error.
TEST(ParseSettings, DeepAndHugeInputEndInOneError) {
  // Never closed, yet the expected error is about depth: the limit must be hit while the brackets
  // are still opening.
  const std::string deep_yaml = "a: " + std::string(100000, '[');
  // Balanced, so the text is well formed and its depth is the only thing to object to.
  const std::string deep_json =
      "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string deep_toml = "a = " + std::string(100000, '[') + std::string(100000, ']');
  // Split at its dots, "k" followed by these gives 5001 key parts, although the text itself has no
  // nesting at all.
  std::string dotted(5000, '.');
  std::string deep_hcl;
  for (int i = 0; i < 100000; ++i) deep_hcl += "a {";
  // Block labels nest as braces do.
  std::string labelled_hcl;
  for (int i = 0; i < 300000; ++i) labelled_hcl += "a ";
  labelled_hcl += "= 1";
  // ... and inside blocks, each of whose labels nests deeper still.
  std::string nested_labels_hcl;
  // Line d has 1001 - d words before its brace, from 1000 on the first line down to 2 on the
  // 999th. Counting braces alone would find 999 levels, just under the limit of 1000, while words
  // and blocks together nest about half a million deep.
  for (int d = 1; d < 1000; ++d) {
    for (int k = 0; k < 1001 - d; ++k) nested_labels_hcl += "a ";
    nested_labels_hcl += "{\n";
  }
  // Each list after this one holds ten aliases of the list before it, so the expanded size grows
  // tenfold per line: 10 items in a0, 100 in a1 and 10^10 in a9, from less than a kilobyte of
  // text. The nesting stays shallow, so a depth limit alone would not stop it.
  std::string aliases = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) aliases += (k ? ", *a" : "*a") + std::to_string(i - 1);
    aliases += "]\n";
  }
  struct Case {
    const char* type;
    // A reference, so the large inputs above are not copied. The temporaries in the table, such as
    // "k" + dotted + "=1", are bound in a braced initializer and live as long as the array does.
    const std::string& text;
    std::string error;
  } cases[] = {
      {"yaml", deep_yaml, "yaml: line 1: exceeded max depth of"},
      {"yaml", aliases, "yaml: document contains excessive aliasing"},
      {"json", deep_json, "json: exceeded max depth of 1000"},
      {"toml", deep_toml, "toml: exceeded max depth of 1000"},
      {"properties", "k" + dotted + "=1", "keys nest deeper than 1000 levels"},
      {"env", "K" + dotted + "=1", "keys nest deeper than 1000 levels"},
      {"hcl", deep_hcl, "hcl: line 1: nested too deeply"},
      {"hcl", labelled_hcl, "hcl: line 1: nested too deeply"},
      {"hcl", nested_labels_hcl, "hcl: line 1: nested too deeply"},
  };
  for (const Case& c : cases) {
    // Traces the type and not the text, which can be hundreds of thousands of characters long. The
    // error printed on failure is cut to 200 for the same reason.
    SCOPED_TRACE(c.type);
    Result<Value> tree = ParseSettings(c.type, c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_TRUE(tree.error().Text().starts_with(c.error)) << tree.error().Text().substr(0, 200);
  }
}

}  // namespace
}  // namespace vantrel::config
