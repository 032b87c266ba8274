/*
 * Lays environment variables over a parsed configuration file and writes the result into Config
 * with loose type conversion. BuildSettings flattens the file into dotted leaf paths, replaces or
 * drops leaves according to the environment, and rebuilds a tree; DecodeSettings then walks that
 * tree along the schema. Environment values enter as text, so the decoder has to turn text into
 * numbers, booleans, durations and lists. Conversion errors are gathered and reported together,
 * and fields that did convert stay written even when the call fails.
 */
#include "config/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/duration.h"
#include "config/scalars.h"
#include "config/schema.h"

namespace vantrel::config {
namespace {

constexpr std::string_view kEnvPrefix = "YAML_CONFIG";

using Leaf = std::pair<std::string, const Value*>;

// A leaf is whatever is not a map, so a list counts as one leaf and an empty map leaves no trace.
// The stored pointers lead into the map, which must outlive the leaves and stay unchanged.
void CollectLeaves(const Value::Map& map, const std::string& prefix, std::vector<Leaf>& leaves) {
  for (const auto& [key, value] : map) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const Value::Map* inner = value.AsMap()) {
      CollectLeaves(*inner, path, leaves);
    } else {
      leaves.emplace_back(std::move(path), &value);
    }
  }
}

// The dot is doubled to keep nesting apart from an underscore in a key: "a.b" gives
// YAML_CONFIG_A__B, while "a_b" gives YAML_CONFIG_A_B.
std::string EnvName(std::string_view path) {
  std::string name(kEnvPrefix);
  name += '_';
  for (char c : path) {
    if (c == '.') {
      name += "__";
    } else {
      name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return name;
}

// A variable that is set and not empty. Names no environment can hold count as unset.
std::optional<std::string> LookupEnv(const std::string& name) {
  if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Looks only at the ancestors of a path: for "a.b.c" these are "a" and "a.b". The variable of the
// path itself is checked by BuildSettings beforehand.
bool ShadowedByPrefix(std::string_view path) {
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    if (LookupEnv(EnvName(path.substr(0, dot)))) return true;
  }
  return false;
}

void SetPath(Value& root, std::string_view path, Value value) {
  Value* node = &root;
  while (true) {
    // Anything but a map on the way down is replaced by an empty map, which drops a scalar set
    // earlier at that path.
    if (!node->AsMap()) node->data = Value::Map{};
    size_t dot = path.find('.');
    Value& child = (*node->AsMap())[std::string(path.substr(0, dot))];
    if (dot == std::string_view::npos) {
      child = std::move(value);
      return;
    }
    node = &child;
    path.remove_prefix(dot + 1);
  }
}

const Value* FindByName(const Value::Map& map, std::string_view name) {
  if (auto exact = map.find(name); exact != map.end()) return &exact->second;
  // Without an exact match, the first key in map order that differs only by case wins.
  for (const auto& [key, value] : map) {
    if (EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// A float that fits int64 once truncated toward zero.
std::optional<int64_t> Truncate(double value) {
  // The upper bound is exclusive because 2^63 is one past the largest int64, while -2^63 fits.
  // Without this check the cast could be undefined. 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Holds the errors of one run. They are not cleared, so each run needs a fresh decoder, as
// DecodeSettings makes.
class LooseDecoder {
 public:
  Result<void> Run(const Value& settings, Config& config) {
    DecodeRecord("", settings, Schema<Config>::kRecord, &config);
    if (errors_.empty()) return {};
    // Sorting makes the message independent of the order of fields in the schema.
    std::sort(errors_.begin(), errors_.end());
    std::string text = Format("%d error(s) decoding:\n", errors_.size());
    for (const std::string& error : errors_) {
      text += "\n* ";
      text += error;
    }
    return Fail(std::move(text));
  }

 private:
  void DecodeRecord(const std::string& name, const Value& value, const RecordSpec& spec,
                    void* record) {
    const Value::Map* map = value.AsMap();
    if (!map) {
      errors_.push_back(Format("'%s' expected a map, got '%s'", name, TypeName(value)));
      return;
    }
    // The schema drives the walk: keys it does not name are ignored, and fields absent from the
    // settings keep the value they had.
    for (const FieldSpec& field : spec.fields) {
      const Value* item = FindByName(*map, field.overlay_name);
      if (item == nullptr) continue;
      std::string field_name = name.empty() ? std::string(field.overlay_name)
                                            : name + "." + std::string(field.overlay_name);
      DecodeField(field_name, *item, field, field.locate(record));
    }
  }

  void DecodeField(const std::string& name, const Value& value, const FieldSpec& field,
                   void* target) {
    // Null keeps the field's current value, unlike empty text, which sets an integer to 0 or a
    // boolean to false.
    if (value.IsNull()) return;
    // The kind must match the real type behind target, because the casts from void* below are
    // unchecked.
    switch (field.kind) {
      case FieldKind::kText:
        if (std::optional<std::string> text = ToText(value)) {
          *static_cast<std::string*>(target) = std::move(*text);
        } else {
          Unconvertible(name, "string", value);
        }
        return;
      case FieldKind::kInteger:
        DecodeInteger(name, value, *static_cast<int64_t*>(target));
        return;
      case FieldKind::kDuration:
        DecodeDuration(name, value, *static_cast<std::chrono::nanoseconds*>(target));
        return;
      case FieldKind::kBoolean:
        DecodeBoolean(name, value, *static_cast<bool*>(target));
        return;
      case FieldKind::kList:
        DecodeList(name, value, *static_cast<std::vector<std::string>*>(target));
        return;
      case FieldKind::kRecord:
        DecodeRecord(name, value, *field.record, target);
        return;
    }
  }

  // Text, numbers and booleans (as "1" or "0") convert to text.
  static std::optional<std::string> ToText(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value.data)) return *text;
    if (const auto* integer = std::get_if<int64_t>(&value.data)) return std::to_string(*integer);
    if (const auto* big = std::get_if<uint64_t>(&value.data)) return std::to_string(*big);
    if (const auto* floating = std::get_if<double>(&value.data)) return ShortestDecimal(*floating);
    if (const auto* boolean = std::get_if<bool>(&value.data))
      return std::string(*boolean ? "1" : "0");
    return std::nullopt;
  }

  void DecodeInteger(const std::string& name, const Value& value, int64_t& out) {
    if (const auto* integer = std::get_if<int64_t>(&value.data)) {
      out = *integer;
    } else if (const auto* floating = std::get_if<double>(&value.data)) {
      if (std::optional<int64_t> truncated = Truncate(*floating)) {
        out = *truncated;
      } else {
        OutOfRange(name, value);
      }
    } else if (std::holds_alternative<uint64_t>(value.data)) {
      // Refused whatever its value, even one that would fit int64.
      OutOfRange(name, value);
    } else if (const auto* boolean = std::get_if<bool>(&value.data)) {
      out = *boolean ? 1 : 0;
    } else if (const auto* text = std::get_if<std::string>(&value.data)) {
      if (text->empty()) {
        out = 0;
      } else if (auto parsed = ParseInt(*text)) {
        out = *parsed;
      } else {
        errors_.push_back(Format("cannot parse '%s' as int: %s", name, parsed.error()));
      }
    } else {
      Unconvertible(name, "int64", value);
    }
  }

  // Text in the duration form; a number counts nanoseconds.
  void DecodeDuration(const std::string& name, const Value& value, std::chrono::nanoseconds& out) {
    if (const auto* text = std::get_if<std::string>(&value.data)) {
      // Empty text is an error here, since ParseDuration refuses it.
      if (auto parsed = ParseDuration(*text)) {
        out = *parsed;
      } else {
        errors_.push_back(Format("error decoding '%s': %s", name, parsed.error()));
      }
    } else if (const auto* integer = std::get_if<int64_t>(&value.data)) {
      // A bare 5 means 5 ns; five seconds has to be written as "5s".
      out = std::chrono::nanoseconds{*integer};
    } else if (const auto* floating = std::get_if<double>(&value.data)) {
      if (std::optional<int64_t> truncated = Truncate(*floating)) {
        out = std::chrono::nanoseconds{*truncated};
      } else {
        OutOfRange(name, value);
      }
    } else if (std::holds_alternative<uint64_t>(value.data)) {
      OutOfRange(name, value);
    } else {
      Unconvertible(name, "duration", value);
    }
  }

  void DecodeBoolean(const std::string& name, const Value& value, bool& out) {
    if (const auto* boolean = std::get_if<bool>(&value.data)) {
      out = *boolean;
    } else if (const auto* integer = std::get_if<int64_t>(&value.data)) {
      out = *integer != 0;
    } else if (const auto* big = std::get_if<uint64_t>(&value.data)) {
      out = *big != 0;
    } else if (const auto* floating = std::get_if<double>(&value.data)) {
      // NaN compares unequal to 0 and so becomes true.
      out = *floating != 0;
    } else if (const auto* text = std::get_if<std::string>(&value.data)) {
      if (text->empty()) {
        out = false;
      } else if (auto parsed = ParseBool(*text)) {
        out = *parsed;
      } else {
        errors_.push_back(Format("cannot parse '%s' as bool: %s", name, parsed.error()));
      }
    } else {
      Unconvertible(name, "bool", value);
    }
  }

  // A sequence converts item by item; text splits at every ","; a single
  // number or boolean becomes a list of one. The result replaces the list.
  void DecodeList(const std::string& name, const Value& value, std::vector<std::string>& out) {
    std::vector<std::string> items;
    bool ok = true;
    if (const auto* list = std::get_if<Value::List>(&value.data)) {
      for (size_t i = 0; i < list->size(); ++i) {
        const Value& item = (*list)[i];
        // A null item becomes empty text, so the items after it keep their positions.
        std::optional<std::string> text = item.IsNull() ? std::string() : ToText(item);
        if (!text) {
          Unconvertible(Format("%s[%d]", name, i), "string", item);
          ok = false;
          continue;
        }
        items.push_back(std::move(*text));
      }
    } else if (const auto* text = std::get_if<std::string>(&value.data)) {
      size_t start = 0;
      // The text does not change in the loop, so this test only keeps empty text from adding an
      // item; the break ends the loop. "a,b," gives "a", "b" and an empty item.
      while (!text->empty()) {
        size_t comma = text->find(',', start);
        // For the last part comma is npos, and substr cuts the huge length down to the end of the
        // text.
        items.push_back(text->substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (std::optional<std::string> single = ToText(value)) {
      items.push_back(std::move(*single));
    } else {
      Unconvertible(name, "[]string", value);
      ok = false;
    }
    // One bad item leaves the old list untouched, though the loop has gone on to report the other
    // bad items too.
    if (ok) out = std::move(items);
  }

  void Unconvertible(const std::string& name, std::string_view type, const Value& value) {
    errors_.push_back(Format("'%s' expected type '%s', got unconvertible type '%s', value: '%s'",
                             name, type, TypeName(value), DefaultText(value)));
  }

  void OutOfRange(const std::string& name, const Value& value) {
    errors_.push_back(Format("'%s' value %s is out of the int64 range", name, DefaultText(value)));
  }

  std::vector<std::string> errors_;
};

}  // namespace

Value BuildSettings(const Value& file) {
  std::vector<Leaf> leaves;
  if (const Value::Map* map = file.AsMap()) CollectLeaves(*map, "", leaves);
  Value settings{Value::Map{}};
  // Only leaves of the file are visited, so a variable cannot add a path that the file lacks.
  for (const auto& [path, value] : leaves) {
    // The leaf's own variable comes first, so it wins over a set ancestor and can also fill a leaf
    // that is null in the file.
    if (std::optional<std::string> env = LookupEnv(EnvName(path))) {
      SetPath(settings, path, Value{std::move(*env)});
    } else if (!ShadowedByPrefix(path) && !value->IsNull()) {
      // Reached only when no ancestor's variable is set: with YAML_CONFIG_A set, the file's value
      // at "a.b" is dropped.
      SetPath(settings, path, *value);
    }
  }
  return settings;
}

Result<void> DecodeSettings(const Value& settings, Config& config) {
  return LooseDecoder().Run(settings, config);
}

}  // namespace vantrel::config
