/*
 * Fills a Config from YAML by walking the parsed nodes side by side with the schema's record
 * descriptions and writing each value through the address that the field's locate gives.
 * DecodeYaml parses the text and runs one FirstPass over it; records, lists and merges recurse
 * through walk_.Enter, and plain values end in DecodeScalar. A value of the wrong type is added to
 * errors_ and decoding goes on with its siblings, whereas false means that the walk has failed and
 * is passed up through every level.
 */
#include "config/yaml_decode.h"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/duration.h"
#include "config/schema.h"
#include "config/yaml_document.h"

namespace vantrel::config {
namespace {

using Kind = YamlNode::Kind;

// Only kRecord leaves the switch, so field.record is read for that kind alone and supplies names
// such as config.Server.
std::string_view TypeNameOf(const FieldSpec& field) {
  switch (field.kind) {
    case FieldKind::kText:
      return "string";
    case FieldKind::kInteger:
      return "int64";
    case FieldKind::kDuration:
      return "duration";
    case FieldKind::kBoolean:
      return "bool";
    case FieldKind::kList:
      return "[]string";
    case FieldKind::kRecord:
      break;
  }
  return field.record->type_name;
}

// YAML 1.1 spellings a boolean field takes even as text.
std::optional<bool> YamlWordBool(std::string_view text) {
  // Spellings are compared whole, so "yEs" gives nullopt. Plain true and false are not listed
  // because ResolveScalar already makes them booleans; hence a quoted "On" is taken but a quoted
  // "true" is refused.
  for (std::string_view yes : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A scalar shown in a message: at most ten bytes, longer ones cut to seven and "...".
std::string Excerpt(std::string_view text) {
  if (text.size() <= 10) return std::string(text);
  // The loop steps back while the first byte to be dropped is a UTF-8 continuation byte
  // (10xxxxxx), so no character is split. The 19 bytes of 9223372036854775808 become 9223372...
  // here.
  size_t cut = 7;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// Where a key of a mapping lands: the field and the record holding it, looking
// through embedded records, whose fields share the enclosing mapping.
struct Target {
  const FieldSpec* field;
  void* record;
};

// Searches depth first in schema order and returns the first match. An empty file_key marks an
// embedded record, which is searched from its own address, so the returned record is the base that
// the returned field's locate expects.
std::optional<Target> FindByFileKey(const RecordSpec& spec, void* record, std::string_view key) {
  for (const FieldSpec& field : spec.fields) {
    if (field.file_key.empty()) {
      if (auto found = FindByFileKey(*field.record, field.locate(record), key)) return found;
    } else if (field.file_key == key) {
      return Target{&field, record};
    }
  }
  return std::nullopt;
}

class FirstPass {
 public:
  explicit FirstPass(const YamlDocument& document) : document_(document), walk_(document) {}

  Result<void> Run(Config& config) {
    if (document_.root) {
      walk_.Enter(*document_.root, [&](const YamlNode& node) {
        if (node.kind == Kind::kNull) return true;
        if (node.kind != Kind::kMapping) {
          Mismatch(node, Schema<Config>::kRecord.type_name);
          return true;
        }
        return DecodeRecord(node, Schema<Config>::kRecord, &config, nullptr);
      });
    }
    // A failed walk hides the mismatches gathered before it, as that list stops where the walk
    // did.
    if (walk_.fatal()) return Fail(*walk_.fatal());
    if (!errors_.empty()) return Fail(UnmarshalErrors(errors_));
    return {};
  }

 private:
  // Decodes a mapping into `record`. `merged` holds the keys already set when
  // this mapping is merged into another (explicit keys win over merged ones);
  // it is null for a mapping decoded in its own right.
  bool DecodeRecord(const YamlNode& mapping, const RecordSpec& spec, void* record,
                    std::set<std::string>* merged) {
    // A mapping with repeated keys is reported and skipped whole; true lets the rest of the
    // document be decoded.
    if (!CheckUniqueKeys(document_, mapping, errors_)) return true;
    std::set<std::string> explicit_keys;
    // Nested merges share one set, so a key taken by an outer or earlier mapping blocks all later
    // ones.
    std::set<std::string>& seen = merged ? *merged : explicit_keys;
    std::optional<uint32_t> merge;
    for (size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
      const YamlNode& key = Resolve(mapping.items[i]);
      if (IsMergeKey(key)) {
        // Only noted here and merged after the loop, when every explicit key is in the set, so the
        // position of << among the keys does not matter.
        merge = mapping.items[i + 1];
        continue;
      }
      if (key.kind == Kind::kNull) continue;
      if (key.kind != Kind::kScalar) {
        Mismatch(key, "string");
        continue;
      }
      // The key is recorded before its value is decoded, so an explicit key with a null or
      // mismatched value still blocks the merged one.
      bool fresh = seen.insert(key.text).second;
      if (merged && !fresh) continue;  // set by the mapping it is merged into
      std::optional<Target> target = FindByFileKey(spec, record, key.text);
      if (!target) continue;
      if (!DecodeField(mapping.items[i + 1], *target->field,
                       target->field->locate(target->record))) {
        return false;
      }
    }
    if (merge) return DecodeMerge(*merge, spec, record, seen);
    return true;
  }

  // A merge value is a mapping or a sequence of mappings; earlier ones win.
  bool DecodeMerge(uint32_t index, const RecordSpec& spec, void* record,
                   std::set<std::string>& seen) {
    // Serves both the lone value and each item of a sequence. A null or a nested sequence ends in
    // BadMerge, although null is harmless as an ordinary field value.
    auto merge_one = [&](const YamlNode& node) {
      if (node.kind != Kind::kMapping) return BadMerge(node);
      return DecodeRecord(node, spec, record, &seen);
    };
    return walk_.Enter(index, [&](const YamlNode& node) {
      if (node.kind != Kind::kSequence) return merge_one(node);
      for (uint32_t item : node.items) {
        if (!walk_.Enter(item, merge_one)) return false;
      }
      return true;
    });
  }

  bool DecodeField(uint32_t index, const FieldSpec& field, void* target) {
    return walk_.Enter(index, [&](const YamlNode& node) {
      if (node.kind == Kind::kNull) return true;  // leaves the field as it is
      switch (field.kind) {
        case FieldKind::kRecord:
          if (node.kind != Kind::kMapping) {
            Mismatch(node, field.record->type_name);
            return true;
          }
          // Null starts a new key set, so port under http does not block port under tls.
          return DecodeRecord(node, *field.record, target, nullptr);
        case FieldKind::kList:
          if (node.kind != Kind::kSequence) {
            Mismatch(node, "[]string");
            return true;
          }
          return DecodeList(node, *static_cast<std::vector<std::string>*>(target));
        default:
          break;
      }
      if (node.kind != Kind::kScalar) {
        Mismatch(node, TypeNameOf(field));
        return true;
      }
      DecodeScalar(node, field, target);
      return true;
    });
  }

  bool DecodeList(const YamlNode& sequence, std::vector<std::string>& out) {
    // Items are gathered aside and then replace the old list, which stays untouched if the walk
    // fails. A mismatched item is reported and left out.
    std::vector<std::string> items;
    for (uint32_t index : sequence.items) {
      bool ok = walk_.Enter(index, [&](const YamlNode& node) {
        if (node.kind == Kind::kNull) {
          items.emplace_back();
        } else if (node.kind == Kind::kScalar) {
          items.push_back(node.text);
        } else {
          Mismatch(node, "string");
        }
        return true;
      });
      if (!ok) return false;
    }
    out = std::move(items);
    return true;
  }

  // The casts trust field.kind to name the real type behind target, so the schema must keep the
  // two in step. Values that do not fit break out to the Mismatch at the end.
  void DecodeScalar(const YamlNode& node, const FieldSpec& field, void* target) {
    auto scalar = ResolveScalar(node);
    if (!scalar) {
      errors_.push_back(Format("line %d: %s", node.line, scalar.error()));
      return;
    }
    using S = YamlScalar::Kind;
    if (scalar->kind == S::kNull) return;
    switch (field.kind) {
      case FieldKind::kText:
        *static_cast<std::string*>(target) = node.text;
        return;
      // The range test must precede the cast, which is undefined for values such as 1e30. Its
      // upper bound is exclusive because 2^63 is one past the largest int64_t.
      case FieldKind::kInteger:
        if (scalar->kind == S::kInt) {
          *static_cast<int64_t*>(target) = scalar->integer;
          return;
        }
        // A float within range is truncated toward zero.
        if (scalar->kind == S::kFloat && std::isfinite(scalar->floating) &&
            scalar->floating >= -0x1p63 && scalar->floating < 0x1p63) {
          *static_cast<int64_t*>(target) = static_cast<int64_t>(scalar->floating);
          return;
        }
        break;
      case FieldKind::kBoolean:
        if (scalar->kind == S::kBool) {
          *static_cast<bool*>(target) = scalar->boolean;
          return;
        }
        if (scalar->kind == S::kText) {
          if (std::optional<bool> word = YamlWordBool(node.text)) {
            *static_cast<bool*>(target) = *word;
            return;
          }
        }
        break;
      case FieldKind::kDuration:
        // A bare 0 resolves to an integer and is refused, while "0" in quotes is text and parses
        // as zero.
        if (scalar->kind == S::kText) {
          if (auto duration = ParseDuration(node.text)) {
            *static_cast<std::chrono::nanoseconds*>(target) = *duration;
            return;
          }
        }
        break;
      case FieldKind::kList:
      case FieldKind::kRecord:
        break;
    }
    Mismatch(node, TypeNameOf(field), scalar->tag);
  }

  // Keys are read without walk_, so an alias used as a key is followed here.
  const YamlNode& Resolve(uint32_t index) const {
    const YamlNode& node = document_.nodes[index];
    return node.kind == Kind::kAlias ? document_.nodes[node.target] : node;
  }

  void Mismatch(const YamlNode& node, std::string_view type, std::string_view tag = {}) {
    if (node.kind == Kind::kSequence) {
      errors_.push_back(Format("line %d: cannot unmarshal !!seq into %s", node.line, type));
    } else if (node.kind == Kind::kMapping) {
      errors_.push_back(Format("line %d: cannot unmarshal !!map into %s", node.line, type));
    } else {
      std::string resolved_tag(tag);
      if (resolved_tag.empty()) {
        auto scalar = ResolveScalar(node);
        resolved_tag = scalar ? scalar->tag : "!!str";
      }
      errors_.push_back(Format("line %d: cannot unmarshal %s `%s` into %s", node.line, resolved_tag,
                               Excerpt(node.text), type));
    }
  }

  // Goes to walk_ instead of errors_, which ends the whole decode.
  bool BadMerge(const YamlNode& node) {
    return walk_.Fail(Format(
        "yaml: line %d: map merge requires map or sequence of maps as the value", node.line));
  }

  const YamlDocument& document_;
  YamlWalk walk_;
  std::vector<std::string> errors_;
};

}  // namespace

// Values are written straight into config, so after a mismatch it may be partly filled; a syntax
// error returns before any write.
Result<void> DecodeYaml(std::string_view text, Config& config) {
  Result<YamlDocument> document = ParseYamlDocument(text);
  if (!document) return Fail(document.error());
  return FirstPass(*document).Run(config);
}

}  // namespace vantrel::config
