/*
 * Renders settings values as text and locates invalid UTF-8. DefaultText starts AppendDefault at
 * depth 0, which appends to one shared string and calls itself for list items and map entries, one
 * level deeper each time; floats go through ShortestDecimal.
 */
#include "config/settings_tree.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace vantrel::config {
namespace {

void AppendDefault(std::string& out, const Value& value, int depth) {
  // Bounds the recursion whatever built the tree: depths 0 to 1000 are printed, and anything below
  // becomes "...".
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  struct Visitor {
    std::string& out;
    int depth;
    void operator()(std::monostate) const { out += "<nil>"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(int64_t i) const { out += std::to_string(i); }
    void operator()(uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const { out += ShortestDecimal(d); }
    void operator()(const std::string& s) const { out += s; }
    void operator()(const Value::List& list) const {
      out += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        AppendDefault(out, list[i], depth + 1);
      }
      out += ']';
    }
    void operator()(const Value::Map& map) const {
      out += "map[";
      bool first = true;
      // The map is ordered by key, so the text does not depend on insertion order: b=2 added
      // before a=1 still gives "map[a:1 b:2]".
      for (const auto& [key, item] : map) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendDefault(out, item, depth + 1);
      }
      out += ']';
    }
  };
  std::visit(Visitor{out, depth}, value.data);
}

}  // namespace

std::string_view TypeName(const Value& value) {
  struct Visitor {
    std::string_view operator()(std::monostate) const { return "nil"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(int64_t) const { return "int"; }
    std::string_view operator()(uint64_t) const { return "uint"; }
    std::string_view operator()(double) const { return "float"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const Value::List&) const { return "list"; }
    std::string_view operator()(const Value::Map&) const { return "map"; }
  };
  return std::visit(Visitor{}, value.data);
}

std::string DefaultText(const Value& value) {
  std::string out;
  AppendDefault(out, value, 0);
  return out;
}

std::optional<int> FirstInvalidUtf8Line(std::string_view text) {
  int line = 1;
  while (!text.empty()) {
    size_t length = Utf8SequenceLength(text);
    if (length == 0) return line;
    if (text[0] == '\n') ++line;
    text.remove_prefix(length);
  }
  return std::nullopt;
}

std::string ShortestDecimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[400];  // the longest fixed form of a double is 309 digits and a sign
  // Without a precision, to_chars picks the fewest digits that read back the same; the fixed
  // format writes 1e21 out as 1 and 21 zeros.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

}  // namespace vantrel::config
