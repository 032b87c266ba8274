/*
 * Turns the first document of a YAML text into a flat vector of nodes linked by index, and gives
 * later passes the means to read and walk it. The source characters are checked first, then
 * yaml-cpp's events drive GraphBuilder, which appends nodes and uses a stack of open collections
 * to link children to parents. Scalars stay as text plus tag until ResolveScalar types them on
 * demand. Exceptions from the parser or the builder end in ParseYamlDocument, which turns them
 * into errors. YamlWalk keeps the counters and the first fatal error of a pass that recurses over
 * the finished graph.
 */
#include "config/yaml_document.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "base/utf8.h"
#include "config/scalars.h"

namespace vantrel::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

int LineOf(const YAML::Mark& mark) { return mark.line >= 0 ? mark.line + 1 : 1; }

// YAML allows only printable characters (tab, line breaks, and the printable
// Unicode ranges) in valid UTF-8; yaml-cpp would take anything.
std::optional<Error> CheckCharacters(std::string_view text) {
  // A UTF-16 or UTF-32 stream announces itself with a byte order mark; yaml-cpp decodes it.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    // The loop below reads UTF-8 and would reject these bytes, so such text has to leave before
    // it.
    return std::nullopt;
  }
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      // Only '\n' advances the count, which makes "\r\n" a single line.
      if (byte == '\n') ++line;
      if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
        return Error(Format("yaml: line %d: control characters are not allowed", line));
      }
      ++i;
      continue;
    }
    size_t length = Utf8SequenceLength(text.substr(i));
    // A zero length must return here, before the decoding below indexes the bytes that follow.
    if (length == 0) return Error(Format("yaml: line %d: invalid UTF-8", line));
    // The lead byte gives its low bits and each later byte six more: C3 A9 starts as 3, then (3 <<
    // 6) | 0x29 gives 0xE9.
    uint32_t code = length == 2 ? byte & 0x1Fu : length == 3 ? byte & 0x0Fu : byte & 0x07u;
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3Fu);
    // The 0x80 to 0x9F controls are refused except 0x85, the next-line character, which YAML
    // counts as printable.
    if ((code >= 0x80 && code <= 0x9F && code != 0x85) || code == 0xFFFE || code == 0xFFFF) {
      return Error(Format("yaml: line %d: control characters are not allowed", line));
    }
    i += length;
  }
  return std::nullopt;
}

// Builds the node graph from yaml-cpp's events. An anchor is known from the
// start of its node, so an alias inside it refers back to it; the walks
// catch that.
class GraphBuilder : public YAML::EventHandler {
 public:
  // `text` is what the parser reads; yaml-cpp's marks count from after a
  // UTF-8 byte order mark.
  GraphBuilder(YamlDocument& document, std::string_view text)
      : document_(document), text_(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Add(YamlNode::Kind::kNull, mark, "", anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An alias cannot carry an anchor of its own, hence NullAnchor.
    uint32_t index = Add(YamlNode::Kind::kAlias, mark, "", YAML::NullAnchor);
    auto found = anchors_.find(anchor);
    // yaml-cpp refuses unknown anchors before this point.
    if (found != anchors_.end()) {
      document_.nodes[index].target = found->second.node;
      document_.nodes[index].text = found->second.name;
    } else {
      // Left as an alias, the node would point at its default target 0, which is a valid index and
      // the first node of the document.
      document_.nodes[index].kind = YamlNode::Kind::kNull;
    }
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    CheckQuotesClose(mark);
    // This must run before Add: IsBlockMappingKey relies on the parent's item count being even,
    // and Add makes it odd.
    if (tag == "?" && IsBlockMappingKey()) CheckKeyHasColon(mark, value);
    uint32_t index = Add(YamlNode::Kind::kScalar, mark, tag, anchor);
    document_.nodes[index].text = value;
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // Add runs before the push, so the new collection is linked to its parent and not to itself.
    // The two stacks are pushed and popped together and keep the same depth.
    open_.push_back(Add(YamlNode::Kind::kSequence, mark, tag, anchor));
    block_map_.push_back(false);
  }
  void OnSequenceEnd() override {
    open_.pop_back();
    block_map_.pop_back();
  }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    open_.push_back(Add(YamlNode::Kind::kMapping, mark, tag, anchor));
    block_map_.push_back(style != YAML::EmitterStyle::Flow);
  }
  void OnMapEnd() override {
    open_.pop_back();
    block_map_.pop_back();
  }
  // The name arrives in an event of its own ahead of its node, so it waits here until the next Add
  // takes it.
  void OnAnchor(const YAML::Mark&, const std::string& name) override { anchor_name_ = name; }

 private:
  struct Anchor {
    uint32_t node;
    std::string name;
  };

  // Appends a node, registers its anchor if it has one, and links it to the innermost open
  // collection, or makes it the root when none is open. Callers get an index because a reference
  // into the vector dies when a later append reallocates it.
  uint32_t Add(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
               YAML::anchor_t anchor) {
    auto index = static_cast<uint32_t>(document_.nodes.size());
    YamlNode& node = document_.nodes.emplace_back();
    node.kind = kind;
    node.line = LineOf(mark);
    node.tag = tag;
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchor{index, std::move(anchor_name_)};
    // A moved-from string has no specified content, so it is cleared before the next OnAnchor or
    // Add.
    anchor_name_.clear();
    if (open_.empty()) {
      document_.root = index;
    } else {
      document_.nodes[open_.back()].items.push_back(index);
    }
    return index;
  }

  // yaml-cpp takes a quoted scalar that the text never closes as running to
  // the end; YAML has it end at its closing quote.
  void CheckQuotesClose(const YAML::Mark& mark) const {
    // For wide input text_ is empty, so this returns at once and the check does nothing.
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return;
    const char quote = text_[static_cast<size_t>(mark.pos)];
    if (quote != '"' && quote != '\'') return;
    for (size_t i = static_cast<size_t>(mark.pos) + 1; i < text_.size(); ++i) {
      // A backslash escapes the next character in double quotes only, so \" does not close the
      // scalar.
      if (quote == '"' && text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
          ++i;  // '' stands for one quote
          continue;
        }
        return;
      }
    }
    YAML::Mark end;
    end.line = static_cast<int>(std::count(text_.begin(), text_.end(), '\n'));
    throw YAML::ParserException(end, "found unexpected end of stream");
  }

  // Items alternate key and value, so an even count means that a key comes next: after "a: 1" the
  // count is 2 and the next scalar is a key.
  bool IsBlockMappingKey() const {
    return !block_map_.empty() && block_map_.back() &&
           document_.nodes[open_.back()].items.size() % 2 == 0;
  }

  // yaml-cpp takes a plain word alone on the last line of a block mapping
  // for a key without a value; YAML wants its ':' on the same line.
  void CheckKeyHasColon(const YAML::Mark& mark, std::string_view key) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) > text_.size()) return;
    const auto at = static_cast<size_t>(mark.pos);
    // Only where the mark is the key's own text, and not an explicit "? key".
    if (key.empty() || text_.substr(at, key.size()) != key) return;
    // Steps back over blanks and line breaks to find a '?' that introduces the key; an explicit
    // key may stand without a ':'.
    size_t before = at;
    while (before > 0 &&
           std::string_view(" \t\r\n").find(text_[before - 1]) != std::string_view::npos) {
      --before;
    }
    if (before > 0 && text_[before - 1] == '?') return;
    // Searches the rest of the key's line. A '#' after a blank starts a comment, so in "foo # x:
    // y" the ':' does not count and the key is refused. The key is not empty, so i - 1 is a valid
    // index.
    for (size_t i = at + key.size(); i < text_.size() && text_[i] != '\n'; ++i) {
      if (text_[i] == '#' && (text_[i - 1] == ' ' || text_[i - 1] == '\t')) break;
      if (text_[i] == ':') return;
    }
    throw YAML::ParserException(mark, "could not find expected ':'");
  }

  YamlDocument& document_;
  // Only a view: the caller's text has to outlive the builder.
  std::string_view text_;
  std::vector<bool> block_map_;  // per open collection: a block mapping
  // Indices of the collections still open, innermost last.
  std::vector<uint32_t> open_;
  // Filled when a node starts and read by OnAlias, which copies the node index and the name.
  std::unordered_map<YAML::anchor_t, Anchor> anchors_;
  std::string anchor_name_;
};

// Shortens "tag:yaml.org,2002:int" to "!!int" and leaves a tag such as "!local" as it is.
std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + std::string(tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A float as YAML writes one: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t fraction = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fraction;
    // Digits are needed on at least one side of the point: "1." and ".5" pass, "." and "-." do
    // not.
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exponent = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Everything must be consumed: "1.2.3" stops at the second point and is no float.
  return i == s.size();
}

// The core schema's reading of plain text.
YamlScalar ResolvePlain(std::string_view in) {
  YamlScalar out;
  // Fills in kind and tag and returns a copy, so the value field has to be set before the call.
  auto set = [&](YamlScalar::Kind kind, std::string_view tag) {
    out.kind = kind;
    out.tag = tag;
    return out;
  };
  // Empty text is settled here, which makes reading in[0] further down valid.
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    return set(YamlScalar::Kind::kNull, "!!null");
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" || in == "False" ||
      in == "FALSE") {
    out.boolean = in[0] == 't' || in[0] == 'T';
    return set(YamlScalar::Kind::kBool, "!!bool");
  }
  std::string_view infinities[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  for (std::string_view inf : infinities) {
    if (in == inf) {
      out.floating = std::numeric_limits<double>::infinity();
      return set(YamlScalar::Kind::kFloat, "!!float");
    }
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    out.floating = -std::numeric_limits<double>::infinity();
    return set(YamlScalar::Kind::kFloat, "!!float");
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    out.floating = std::numeric_limits<double>::quiet_NaN();
    return set(YamlScalar::Kind::kFloat, "!!float");
  }
  char first = in[0];
  // Text with a leading point goes to ParseFloat as written, without the removal of underscores
  // done below.
  if (first == '.') {
    if (auto f = ParseFloat(in)) {
      out.floating = *f;
      return set(YamlScalar::Kind::kFloat, "!!float");
    }
  } else if (IsDigit(first) || first == '-' || first == '+') {
    // Underscores may group digits, so 1_000 is read as 1000.
    std::string plain;
    for (char c : in) {
      if (c != '_') plain += c;
    }
    // The order sets the type: signed first, then unsigned for what int64 cannot hold, then float.
    // 9223372036854775808, one above the int64 maximum, becomes kUint but keeps the tag !!int.
    if (auto i = ParseInt(plain)) {
      out.integer = *i;
      return set(YamlScalar::Kind::kInt, "!!int");
    }
    if (auto u = ParseUint(plain)) {
      out.uinteger = *u;
      return set(YamlScalar::Kind::kUint, "!!int");
    }
    if (IsYamlFloat(plain)) {
      if (auto f = ParseFloat(plain)) {
        out.floating = *f;
        return set(YamlScalar::Kind::kFloat, "!!float");
      }
    }
  }
  // Whatever matched nothing is text, including "yes" and "no".
  return set(YamlScalar::Kind::kText, "!!str");
}

}  // namespace

Result<YamlDocument> ParseYamlDocument(std::string_view text) {
  if (std::optional<Error> bad = CheckCharacters(text)) return Fail(std::move(*bad));
  YamlDocument document;
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    // The checks on the source text only read UTF-8 (yaml-cpp decodes the rest).
    const bool wide = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
                      text.starts_with(std::string_view("\0\0\xFE\xFF", 4));
    GraphBuilder builder(document, wide ? std::string_view() : text);
    // Reads one document only. An empty stream produces no node, so root stays unset and the
    // result is still a success.
    parser.HandleNextDocument(builder);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to come before the general
    // one.
    return Fail(Format("yaml: line %d: exceeded max depth of %d", LineOf(e.mark), e.depth()));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Format("yaml: %s", e.msg));
    return Fail(Format("yaml: line %d: %s", LineOf(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Fail(Format("yaml: %s", e.what()));
  }
  return document;
}

std::expected<YamlScalar, std::string> ResolveScalar(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::kNull) {
    YamlScalar null;
    null.kind = YamlScalar::Kind::kNull;
    null.tag = "!!null";
    return null;
  }
  if (node.tag == "?") return ResolvePlain(node.text);
  YamlScalar out;
  out.kind = YamlScalar::Kind::kText;
  out.tag = "!!str";
  // A quoted or block scalar is text whatever it looks like, so "8080" in quotes never becomes a
  // number. The text itself stays in the node.
  if (node.tag == "!" || node.tag.empty()) return out;
  std::string tag = ShortTag(node.tag);
  if (tag == "!!str") return out;
  if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") {
    // With an explicit core tag the text is read as if plain, so !!int "5" gives the integer 5.
    YamlScalar resolved = ResolvePlain(node.text);
    // An integer is widened under !!float, so !!float 3 gives 3.0. The tag has to change too, or
    // the comparison below would refuse it.
    if (tag == "!!float" && resolved.kind == YamlScalar::Kind::kInt) {
      resolved.kind = YamlScalar::Kind::kFloat;
      resolved.floating = static_cast<double>(resolved.integer);
      resolved.tag = tag;
    } else if (tag == "!!float" && resolved.kind == YamlScalar::Kind::kUint) {
      resolved.kind = YamlScalar::Kind::kFloat;
      resolved.floating = static_cast<double>(resolved.uinteger);
      resolved.tag = tag;
    }
    if (resolved.tag != tag) {
      // Text over 10 bytes is cut to its first 7 and "..." for the message: "abcdefghijkl" shows
      // as "abcdefg...".
      std::string value = node.text.size() > 10 ? node.text.substr(0, 7) + "..." : node.text;
      return std::unexpected(Format("cannot decode %s `%s` as a %s", resolved.tag, value, tag));
    }
    return resolved;
  }
  // Any other tag keeps the text, under its own name.
  out.tag = tag;
  return out;
}

bool CheckUniqueKeys(const YamlDocument& document, const YamlNode& mapping,
                     std::vector<std::string>& errors) {
  std::unordered_map<std::string, int> first_lines;
  bool unique = true;
  for (size_t i = 0; i + 1 < mapping.items.size(); i += 2) {
    const YamlNode& key = document.nodes[mapping.items[i]];
    // Keys compare by kind and text, as written.
    std::string identity = std::to_string(static_cast<int>(key.kind)) + ':' + key.text;
    auto [found, inserted] = first_lines.emplace(std::move(identity), key.line);
    if (!inserted) {
      errors.push_back(Format("line %d: mapping key %q already defined at line %d", key.line,
                              key.text, found->second));
      unique = false;
    }
  }
  return unique;
}

Error UnmarshalErrors(const std::vector<std::string>& lines) {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& line : lines) {
    text += "\n  ";
    text += line;
  }
  return Error(std::move(text));
}

bool IsMergeKey(const YamlNode& key) {
  if (key.kind != YamlNode::Kind::kScalar || key.text != "<<") return false;
  // A quoted "<<" has the tag "!" and stays an ordinary key.
  return key.tag == "?" || key.tag == std::string(kCoreTagPrefix) + "merge";
}

// Keeps the first failure and drops later ones. It returns false so that callers can return its
// result directly.
bool YamlWalk::Fail(std::string text) {
  if (!fatal_) fatal_ = Error(std::move(text));
  return false;
}

// Called by Enter for each node visited other than an alias, before the depth grows. A node
// reached through several aliases counts once per visit, which is how expansion shows.
bool YamlWalk::Count(const YamlNode& node) {
  if (depth_ >= kMaxDepth)
    return Fail(Format("yaml: line %d: exceeded max depth of %d", node.line, kMaxDepth));
  ++decode_count_;
  if (alias_depth_ > 0) ++alias_count_;
  // Expansion through aliases may dominate a small document but not a large one.
  constexpr double kLow = 400'000, kHigh = 4'000'000;
  // Small walks are exempt: both limits must be passed before the share of aliased visits matters.
  if (alias_count_ > 100 && decode_count_ > 1000) {
    double count = static_cast<double>(decode_count_);
    // The allowed share falls in a straight line between the bounds: at 2,200,000 visits, halfway,
    // it is 0.99 - 0.445 = 0.545.
    double allowed = count <= kLow    ? 0.99
                     : count >= kHigh ? 0.10
                                      : 0.99 - 0.89 * ((count - kLow) / (kHigh - kLow));
    if (static_cast<double>(alias_count_) / count > allowed) {
      return Fail("yaml: document contains excessive aliasing");
    }
  }
  return true;
}

}  // namespace vantrel::config
