/*
 * Turns configuration text into a settings tree with lower-case keys. ReadSettings picks the
 * format from the file's extension, loads the file and passes the text to ParseSettings, which
 * calls the reader for that format and then checks how deep the tree would nest once dotted keys
 * are split. The YAML, JSON and TOML readers parse the text first and then copy the result into
 * Values recursively, while INI entries arrive one at a time through a callback. Nesting limits
 * are checked before or during recursion so that deep input ends in an error. Readers return the
 * bare problem, and ReadSettings adds the prefix to it.
 */
#include "config/readers.h"

#include <fcntl.h>
#include <ini.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <toml.hpp>
#include <unordered_set>

#include "base/format.h"
#include "config/yaml_document.h"

namespace vantrel::config {
namespace {

// Lowers the first letter of the system's message so that it reads on after a colon: "No such file
// or directory" becomes "no such file or directory".
std::string SystemReason(int error) {
  std::string text = std::system_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Compared case-sensitively, so "YML" is refused. The list must name the same types as the
// branches of ParseSettings: one missing here is refused by ReadSettings before the file is
// opened.
constexpr std::string_view kConfigTypes[] = {"json",       "toml",   "yaml", "yml",
                                             "properties", "props",  "prop", "hcl",
                                             "tfvars",     "dotenv", "env",  "ini"};

// Rejects keys that, split at their dots, would nest deeper than kMaxDepth;
// the overlay splits every key path at its dots.
bool WithinDepth(const Value& value, int depth) {
  if (const Value::Map* map = value.AsMap()) {
    for (const auto& [key, item] : *map) {
      // One level for the key itself and one more for each dot in it. At the root, "a.b" gives 0 +
      // 1 + 1 = 2, the same as a map "a" that holds "b".
      int nested = depth + 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
      // The limit is tested before the recursive call, so a key that is already too deep is not
      // descended into.
      if (nested > kMaxDepth || !WithinDepth(item, nested)) return false;
    }
  } else if (const auto* list = std::get_if<Value::List>(&value.data)) {
    for (const Value& item : *list) {
      if (!WithinDepth(item, depth + 1)) return false;
    }
  }
  return depth <= kMaxDepth;
}

// --- YAML -----------------------------------------------------------------

// Converts the whole document, as a YAML decoder into a generic map would:
// every mapping is checked for repeated keys, aliases expand, merge keys apply.
class YamlTree {
 public:
  // Only a reference to the document is kept, so the document must outlive this object.
  // ParseYamlSettings holds it in a local variable until Run returns.
  explicit YamlTree(const YamlDocument& document) : document_(document), walk_(document) {}

  // Problems travel on two paths. A fatal one makes the callbacks return false and ends the walk
  // at once; the others gather in errors_ while the walk goes on, so one run can report several.
  // Both are looked at only after the walk, and the fatal one wins.
  Result<Value> Run() {
    Value root{Value::Map{}};
    if (document_.root) {
      walk_.Enter(*document_.root, [&](const YamlNode& node) {
        if (node.kind == YamlNode::Kind::kMapping) return ConvertMapping(node, *root.AsMap());
        // A document that holds just a null leaves the root as an empty map, the same result as
        // for empty text.
        if (node.kind != YamlNode::Kind::kNull) {
          errors_.push_back(Format("line %d: cannot unmarshal %s into map", node.line,
                                   node.kind == YamlNode::Kind::kSequence ? "!!seq" : "!!str"));
        }
        return true;
      });
    }
    if (walk_.fatal()) return Fail(*walk_.fatal());
    if (!errors_.empty()) return Fail(UnmarshalErrors(errors_));
    return root;
  }

 private:
  // False means that the walk has ended and `out` may be incomplete. True does not promise a good
  // value: a scalar that failed to resolve also returns true and is known only from errors_.
  bool Convert(uint32_t index, Value& out) {
    return walk_.Enter(index, [&](const YamlNode& node) {
      switch (node.kind) {
        case YamlNode::Kind::kMapping:
          out.data = Value::Map{};
          return ConvertMapping(node, *out.AsMap());
        case YamlNode::Kind::kSequence: {
          // The list gets its full size first, so each item is converted directly into its slot.
          Value::List list(node.items.size());
          for (size_t i = 0; i < node.items.size(); ++i) {
            if (!Convert(node.items[i], list[i])) return false;
          }
          out.data = std::move(list);
          return true;
        }
        default:
          ConvertScalar(node, out);
          return true;
      }
    });
  }

  void ConvertScalar(const YamlNode& node, Value& out) {
    auto scalar = ResolveScalar(node);
    // Records the problem and leaves `out` as it was. That is harmless because Run discards the
    // tree whenever errors_ is not empty.
    if (!scalar) {
      errors_.push_back(Format("line %d: %s", node.line, scalar.error()));
      return;
    }
    switch (scalar->kind) {
      case YamlScalar::Kind::kNull:
        out.data = std::monostate{};
        break;
      case YamlScalar::Kind::kBool:
        out.data = scalar->boolean;
        break;
      case YamlScalar::Kind::kInt:
        out.data = scalar->integer;
        break;
      case YamlScalar::Kind::kUint:
        out.data = scalar->uinteger;
        break;
      case YamlScalar::Kind::kFloat:
        out.data = scalar->floating;
        break;
      case YamlScalar::Kind::kText:
        // A text scalar brings no converted value of its own, so the node's text is used as it
        // stands.
        out.data = node.text;
        break;
    }
  }

  bool ConvertMapping(const YamlNode& mapping, Value::Map& out) {
    // A mapping with repeated keys is skipped but the walk goes on, so further problems in the
    // document are still found. The check was handed errors_, which makes Run fail at the end.
    if (!CheckUniqueKeys(document_, mapping, errors_)) return true;
    std::optional<uint32_t> merge;
    // Keys and values alternate in `items`, so the step is two and i + 1 is the value that belongs
    // to key i.
    for (size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
      const YamlNode& key = Resolve(mapping.items[i]);
      // The merge is put off until the mapping's own keys are stored, because it fills only the
      // gaps. It therefore makes no difference whether "<<" stands first or last.
      if (IsMergeKey(key)) {
        merge = mapping.items[i + 1];
        continue;
      }
      // Settings keys are text, so a list or a map cannot serve as one. This ends the walk instead
      // of being collected.
      if (key.kind == YamlNode::Kind::kSequence || key.kind == YamlNode::Kind::kMapping) {
        return walk_.Fail(Format("yaml: line %d: invalid map key", key.line));
      }
      Value item;
      if (!Convert(mapping.items[i + 1], item)) return false;
      // Keys that differ only in case pass the check for repeated keys and meet here, where the
      // later one wins: {C: x, c: y} gives c = y. A null key is stored under the empty text.
      out.insert_or_assign(ToLower(key.kind == YamlNode::Kind::kNull ? "" : key.text),
                           std::move(item));
    }
    if (!merge) return true;
    // Keys already present win over merged ones, and earlier merged mappings
    // over later ones.
    auto merge_one = [&](const YamlNode& node) {
      if (node.kind != YamlNode::Kind::kMapping) {
        return walk_.Fail(Format(
            "yaml: line %d: map merge requires map or sequence of maps as the value", node.line));
      }
      // The merged mapping is built separately, with its own merges applied, and then copied over
      // without replacing anything. With {x: 1} merged into {x: 2, y: 3}, x stays 2.
      Value::Map merged;
      if (!ConvertMapping(node, merged)) return false;
      for (auto& [key, item] : merged) out.try_emplace(key, std::move(item));
      return true;
    };
    // The value is either one mapping or a list of them. Each list item is entered through the
    // walk as well, since it is usually an alias such as *a.
    return walk_.Enter(*merge, [&](const YamlNode& node) {
      if (node.kind != YamlNode::Kind::kSequence) return merge_one(node);
      for (uint32_t item : node.items) {
        if (!walk_.Enter(item, merge_one)) return false;
      }
      return true;
    });
  }

  // Follows an alias to the node it stands for. It is used for keys, which are only inspected;
  // values go through walk_ instead.
  const YamlNode& Resolve(uint32_t index) const {
    const YamlNode& node = document_.nodes[index];
    return node.kind == YamlNode::Kind::kAlias ? document_.nodes[node.target] : node;
  }

  const YamlDocument& document_;
  YamlWalk walk_;
  // Problems that do not stop the walk, in the order they are found.
  std::vector<std::string> errors_;
};

// --- JSON -----------------------------------------------------------------

bool FromJson(const nlohmann::json& json, Value& out, int depth) {
  // The one reason for returning false in this function, which is why the caller can turn false
  // into the depth message without asking further.
  if (depth > kMaxDepth) return false;
  switch (json.type()) {
    case nlohmann::json::value_t::object: {
      Value::Map map;
      for (const auto& [key, item] : json.items()) {
        Value value;
        if (!FromJson(item, value, depth + 1)) return false;
        // The library keeps object keys sorted, and capitals sort before small letters. With {"a":
        // 1, "A": 2} the "A" is stored first and then replaced, so the result is 1 whatever the
        // order in the text.
        map.insert_or_assign(ToLower(key), std::move(value));
      }
      out.data = std::move(map);
      return true;
    }
    case nlohmann::json::value_t::array: {
      Value::List list(json.size());
      for (size_t i = 0; i < json.size(); ++i) {
        if (!FromJson(json[i], list[i], depth + 1)) return false;
      }
      out.data = std::move(list);
      return true;
    }
    case nlohmann::json::value_t::string:
      out.data = json.get<std::string>();
      return true;
    case nlohmann::json::value_t::boolean:
      out.data = json.get<bool>();
      return true;
    case nlohmann::json::value_t::number_integer:
      out.data = json.get<int64_t>();
      return true;
    case nlohmann::json::value_t::number_unsigned: {
      auto u = json.get<uint64_t>();
      // The parser reports non-negative integers as unsigned. Those that fit are stored as signed,
      // so that 3 and -3 have the same type; a value such as 18446744073709551615 has to stay
      // unsigned.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        out.data = static_cast<int64_t>(u);
      } else {
        out.data = u;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float:
      out.data = json.get<double>();
      return true;
    default:
      out.data = std::monostate{};
      return true;
  }
}

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string JsonReason(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// --- TOML -----------------------------------------------------------------

using TomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// toml11 recurses once per nesting level, in parsing and in destruction; a
// scan outside strings and comments bounds the brackets and dotted keys first.
bool TomlWithinDepth(std::string_view text) {
  // Only a running count: whether brackets match is left to the parser, which sees the text after
  // this check.
  int brackets = 0;
  // Counts the dots of one line, including those in numbers such as 1.5. That overcounts, but it
  // takes more than kMaxDepth dots on a line to matter.
  int dots = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // An empty string such as "" does not count as triple, because its third character differs.
      // It then closes at the very next character.
      bool triple = text.substr(i, 3) == std::string(3, c);
      std::string_view close = text.substr(i, triple ? 3 : 1);
      size_t end = i + close.size();
      while (end < text.size() && text.substr(end, close.size()) != close) {
        // A backslash escapes only inside double quotes. Skipping two characters keeps an escaped
        // quote from ending the string early, which would make the scan count brackets that are
        // text.
        if (c == '"' && text[end] == '\\') {
          end += 2;
          continue;
        }
        // A one-line string cannot cross a line end, so an unclosed one stops here and does not
        // hide the brackets on the lines below.
        if (!triple && text[end] == '\n') break;
        ++end;
      }
      i = end + close.size();
      continue;
    }
    if (c == '[' || c == '{') ++brackets;
    if (c == ']' || c == '}') --brackets;
    if (c == '.') ++dots;
    if (c == '\n') dots = 0;
    if (brackets > kMaxDepth || dots > kMaxDepth) return false;
    ++i;
  }
  return true;
}

bool FromToml(const TomlValue& toml, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (toml.type()) {
    case toml::value_t::table: {
      Value::Map map;
      // TomlValue stores tables in std::map, so keys arrive sorted here too, and of "Level" and
      // "level" the second is kept.
      for (const auto& [key, item] : toml.as_table()) {
        Value value;
        if (!FromToml(item, value, depth + 1)) return false;
        map.insert_or_assign(ToLower(key), std::move(value));
      }
      out.data = std::move(map);
      return true;
    }
    case toml::value_t::array: {
      const auto& array = toml.as_array();
      Value::List list(array.size());
      for (size_t i = 0; i < array.size(); ++i) {
        if (!FromToml(array[i], list[i], depth + 1)) return false;
      }
      out.data = std::move(list);
      return true;
    }
    case toml::value_t::boolean:
      out.data = toml.as_boolean();
      return true;
    case toml::value_t::integer:
      out.data = static_cast<int64_t>(toml.as_integer());
      return true;
    case toml::value_t::floating:
      out.data = static_cast<double>(toml.as_floating());
      return true;
    case toml::value_t::string:
      out.data = toml.as_string().str;
      return true;
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: {
      // Dates and times stay text in their TOML form.
      std::ostringstream text;
      // Each date or time kind has its own accessor, which throws when used on another kind, so
      // the type is examined a second time.
      switch (toml.type()) {
        case toml::value_t::offset_datetime:
          text << toml.as_offset_datetime();
          break;
        case toml::value_t::local_datetime:
          text << toml.as_local_datetime();
          break;
        case toml::value_t::local_date:
          text << toml.as_local_date();
          break;
        default:
          text << toml.as_local_time();
          break;
      }
      out.data = text.str();
      return true;
    }
    default:
      out.data = std::monostate{};
      return true;
  }
}

// --- INI ------------------------------------------------------------------

// inih reads lines into a fixed buffer of INI_MAX_LINE bytes and would split a
// longer line into two; such input, and NUL bytes, are refused instead.
std::optional<Error> IniCheckLines(std::string_view text) {
  int line = 1;
  size_t start = 0;
  // The comparison includes the end so that the last piece is checked even without a newline. For
  // "a\n" the pieces start at 0 and 2, and start then becomes 3, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(start, end - start);
    // The parser takes a terminated string, so text after a NUL byte would be dropped without
    // notice.
    if (content.find('\0') != std::string_view::npos) {
      return Error(Format("ini: line %d: NUL byte", line));
    }
    // The two bytes leave room in the buffer for the newline and the terminator: with a buffer of
    // 200, the longest accepted line has 198 bytes.
    if (content.size() > INI_MAX_LINE - 2) {
      return Error(Format("ini: line %d: line longer than %d bytes", line, INI_MAX_LINE - 2));
    }
    ++line;
    start = end + 1;
  }
  return std::nullopt;
}

struct IniState {
  Value::Map root;
  std::string last_section;
  std::string last_name;
  // Tells "no entry yet" apart from a previous entry whose section and name are empty, which the
  // two strings alone cannot do.
  bool has_last = false;
};

// Called by inih for each entry, with the IniState behind `user`. Entries before the first section
// have an empty section name and go to the root. A non-zero return tells the parser to go on.
int IniEntry(void* user, const char* section, const char* name, const char* value) {
  auto& state = *static_cast<IniState*>(user);
  Value::Map* target = &state.root;
  std::string section_key = ToLower(section);
  if (!section_key.empty()) {
    // The section name is one key even when it has dots, so [logger.writetofile] does not nest
    // here. If the root already holds a plain value under that name, the next line replaces it
    // with a map.
    Value& holder = state.root[section_key];
    if (!holder.AsMap()) holder.data = Value::Map{};
    target = holder.AsMap();
  }
  std::string key = ToLower(name);
  // inih reports each continuation line of a value as the same key again.
  bool continuation = state.has_last && state.last_section == section_key && state.last_name == key;
  if (continuation) {
    // Extends the text already stored: "level = x" followed by an indented "more" becomes "x", a
    // newline and "more".
    auto* text = std::get_if<std::string>(&(*target)[key].data);
    if (text) {
      *text += '\n';
      *text += value;
      return 1;
    }
  }
  (*target).insert_or_assign(key, Value{std::string(value)});
  state.last_section = section_key;
  state.last_name = key;
  state.has_last = true;
  return 1;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Close-on-exec keeps the descriptor from leaking into a program started by another thread while
  // the file is open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Format("open %s: %s", path, SystemReason(errno)));
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before data arrives; nothing is lost, so it is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and so change the reason that is reported.
      int error = errno;
      close(fd);
      return Fail(Format("read %s: %s", path, SystemReason(error)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

std::string ConfigType(std::string_view path) {
  size_t slash = path.rfind('/');
  // The directories are cut off first, so a dot in one of them is not taken for an extension:
  // "dir.d/conf" gives an empty type. A leading dot does count, so ".env" gives "env".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot + 1));
}

Result<Value> ReadSettings(const std::string& path) {
  std::string type = ConfigType(path);
  // Checked before any access to the file, so an unknown extension is reported even when the file
  // does not exist.
  if (std::find(std::begin(kConfigTypes), std::end(kConfigTypes), type) == std::end(kConfigTypes)) {
    return Fail(Format("Unsupported Config Type %q", type));
  }
  Result<std::string> content = ReadFile(path);
  if (!content) return Fail(content.error());
  Result<Value> tree = ParseSettings(type, *content);
  if (!tree) return Fail(Format("While parsing config: %s", tree.error()));
  return tree;
}

Result<Value> ParseSettings(std::string_view config_type, std::string_view text) {
  Result<Value> tree;
  if (config_type == "yaml" || config_type == "yml") {
    tree = ParseYamlSettings(text);
  } else if (config_type == "json") {
    tree = ParseJsonSettings(text);
  } else if (config_type == "toml") {
    tree = ParseTomlSettings(text);
  } else if (config_type == "hcl" || config_type == "tfvars") {
    tree = ParseHclSettings(text);
  } else if (config_type == "properties" || config_type == "props" || config_type == "prop") {
    tree = ParsePropertiesSettings(text);
  } else if (config_type == "dotenv" || config_type == "env") {
    tree = ParseDotenvSettings(text);
  } else if (config_type == "ini") {
    tree = ParseIniSettings(text);
  } else {
    return Fail(Format("Unsupported Config Type %q", config_type));
  }
  // Done here for all formats because a key can hold many dots without any nesting in the text: a
  // flat properties key with 5000 dots would become 5001 levels when split.
  if (tree && !WithinDepth(*tree, 0)) {
    return Fail(Format("keys nest deeper than %d levels", kMaxDepth));
  }
  return tree;
}

Result<Value> ParseYamlSettings(std::string_view text) {
  Result<YamlDocument> document = ParseYamlDocument(text);
  if (!document) return Fail(document.error());
  return YamlTree(*document).Run();
}

Result<Value> ParseJsonSettings(std::string_view text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JsonReason(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // A lone null means no settings and gives an empty map, as an empty YAML document does.
  if (json.is_null()) return Value{Value::Map{}};
  if (!json.is_object()) {
    return Fail(Format("json: top-level value must be an object, not %s", json.type_name()));
  }
  Value tree;
  if (!FromJson(json, tree, 0)) return Fail(Format("json: exceeded max depth of %d", kMaxDepth));
  return tree;
}

Result<Value> ParseTomlSettings(std::string_view text) {
  // TOML is UTF-8 only, and toml11 mishandles invalid sequences inside strings.
  if (std::optional<int> line = FirstInvalidUtf8Line(text)) {
    return Fail(Format("toml: line %d: invalid UTF-8", *line));
  }
  // Must come before the parse, which would already have recursed by the time FromToml could look
  // at the result.
  if (!TomlWithinDepth(text)) return Fail(Format("toml: exceeded max depth of %d", kMaxDepth));
  Value tree;
  try {
    std::istringstream stream{std::string(text)};
    TomlValue toml = toml::parse<toml::discard_comments, std::map, std::vector>(stream, "config");
    // Checks the real nesting, which the scan only bounds piece by piece: 600 brackets and 600
    // dots pass both of its counters but together can exceed 1000 levels.
    if (!FromToml(toml, tree, 0)) return Fail(Format("toml: exceeded max depth of %d", kMaxDepth));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!tree.AsMap()) tree.data = Value::Map{};
  return tree;
}

Result<Value> ParseIniSettings(std::string_view text) {
  if (std::optional<Error> bad = IniCheckLines(text)) return Fail(std::move(*bad));
  IniState state;
  std::string copy(text);  // inih needs a terminated string
  int result = ini_parse_string(copy.c_str(), &IniEntry, &state);
  // inih returns the number of the first bad line, 0 for success, and a negative value when it
  // could not allocate memory.
  if (result > 0) return Fail(Format("ini: line %d: syntax error", result));
  if (result < 0) return Fail("ini: out of memory");
  return Value{std::move(state.root)};
}

}  // namespace vantrel::config
