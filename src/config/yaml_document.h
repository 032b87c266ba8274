#pragma once

// The first YAML document of a text as a node graph, read with yaml-cpp's
// event parser so that every node keeps its line, its tag and its anchor.
// yaml-cpp's own node tree would merge repeated keys' lines away and cannot
// tell an alias from its anchor; both matter to the passes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/settings_tree.h"

namespace vantrel::config {

struct YamlNode {
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kNull;
  int line = 0;  // 1-based
  // Scalars: "?" when plain and untagged, "!" when quoted or a block scalar,
  // otherwise the resolved tag such as "tag:yaml.org,2002:int" or "!local".
  std::string tag;
  std::string text;             // scalar text; for an alias, its anchor name
  std::vector<uint32_t> items;  // sequence items, or mapping keys and values alternating
  uint32_t target = 0;          // alias: the anchored node
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::optional<uint32_t> root;  // none for an empty stream
};

// Syntax errors read "yaml: line %d: <problem>".
Result<YamlDocument> ParseYamlDocument(std::string_view text);

// A scalar's value under the YAML core schema.
struct YamlScalar {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kText };
  Kind kind = Kind::kText;
  std::string tag;  // short form for messages: "!!str", "!!int", "!local"
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;  // only above the int64 range
  double floating = 0;
};

// Resolves a null or scalar node. An explicit core tag whose text does not
// fit it gives an error line without the "line %d: " prefix.
std::expected<YamlScalar, std::string> ResolveScalar(const YamlNode& node);

// Appends "line %d: mapping key %q already defined at line %d" for every key
// repeated within the mapping; returns false if there was one.
bool CheckUniqueKeys(const YamlDocument& document, const YamlNode& mapping,
                     std::vector<std::string>& errors);

// "yaml: unmarshal errors:" and the lines, each on its own line indented by two blanks.
Error UnmarshalErrors(const std::vector<std::string>& lines);

// True for a merge key, "<<" written plain or tagged !!merge.
bool IsMergeKey(const YamlNode& key);

// Guards a recursive walk over a document against what aliases make
// possible: anchors that contain themselves, alias expansion far beyond the
// text's size, and nesting deeper than kMaxDepth. A failure is fatal for the
// whole walk.
class YamlWalk {
 public:
  explicit YamlWalk(const YamlDocument& document)
      : document_(document), open_aliases_(document.nodes.size(), false) {}

  // Calls `visit(node)` for the node at `index`, following aliases. Returns
  // false once the walk has failed; the failure is in fatal().
  template <class Visit>
  bool Enter(uint32_t index, Visit&& visit) {
    const YamlNode& node = document_.nodes[index];
    if (node.kind == YamlNode::Kind::kAlias) {
      if (open_aliases_[index])
        return Fail(Format("yaml: anchor '%s' value contains itself", node.text));
      open_aliases_[index] = true;
      ++alias_depth_;
      bool ok = Enter(node.target, visit);
      --alias_depth_;
      open_aliases_[index] = false;
      return ok;
    }
    if (!Count(node)) return false;
    ++depth_;
    bool ok = visit(node);
    --depth_;
    return ok;
  }

  bool Fail(std::string text);
  const std::optional<Error>& fatal() const { return fatal_; }
  const YamlDocument& document() const { return document_; }

 private:
  bool Count(const YamlNode& node);

  const YamlDocument& document_;
  std::vector<bool> open_aliases_;
  int depth_ = 0;
  int alias_depth_ = 0;
  uint64_t decode_count_ = 0;
  uint64_t alias_count_ = 0;
  std::optional<Error> fatal_;
};

}  // namespace vantrel::config
