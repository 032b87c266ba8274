#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"

namespace vantrel::config {

// One value of the overlay's settings tree, as a format reader produced it.
// Integers above the int64 range keep their own alternative so that nothing
// wraps silently.
struct Value {
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  using Data =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map>;

  Data data;

  bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  const Map* AsMap() const { return std::get_if<Map>(&data); }
  Map* AsMap() { return std::get_if<Map>(&data); }
};

// Readers nest no deeper than this; deeper input is refused, so the
// recursive walks over the tree stay within a small stack.
inline constexpr int kMaxDepth = 1000;

// The name of the value's type as error texts show it: "string", "int", ...
std::string_view TypeName(const Value& value);

// The value in its default text form: text as is, a list as "[a b]", a map
// as "map[k:v]", null as "<nil>".
std::string DefaultText(const Value& value);

// The 1-based line of the first byte that does not start valid UTF-8, if any.
std::optional<int> FirstInvalidUtf8Line(std::string_view text);

// Shortest decimal text that reads back as `value`, never with an exponent.
std::string ShortestDecimal(double value);

}  // namespace vantrel::config
