// The overlay's readers for the plain-text formats no packaged library reads:
// properties, dotenv and HCL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/readers.h"
#include "config/scalars.h"

namespace vantrel::config {
namespace {

void AppendUtf8(std::string& out, uint32_t code) {
  // Surrogates and codes above 0x10FFFF have no UTF-8 form and become U+FFFD. Half of a pair left
  // single by ReadUnicodeEscape ends up here.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // For example, 0x20AC becomes E2 82 AC: the top four bits, then two groups of six.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Eight digits fill the result and a ninth would shift the first one out, so callers pass four or
// eight.
std::optional<uint32_t> ParseHex(std::string_view digits) {
  uint32_t code = 0;
  for (char c : digits) {
    code <<= 4;
    if (c >= '0' && c <= '9') {
      code |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      code |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      code |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return code;
}

// Reads a \u escape's four hex digits at `text[i]`, joining a surrogate pair
// written as two escapes. Advances `i` past what it used.
std::optional<uint32_t> ReadUnicodeEscape(std::string_view text, size_t& i) {
  if (i + 4 > text.size()) return std::nullopt;
  std::optional<uint32_t> code = ParseHex(text.substr(i, 4));
  if (!code) return std::nullopt;
  i += 4;
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second escape is no
  // low surrogate, `i` stays in front of it and the caller reads it as an escape of its own.
  if (*code >= 0xD800 && *code <= 0xDBFF && text.substr(i, 2) == "\\u" && i + 6 <= text.size()) {
    std::optional<uint32_t> low = ParseHex(text.substr(i + 2, 4));
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      i += 6;
      return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }
  }
  return code;
}

// Breaks at "\n", "\r\n" or a lone "\r" and keeps empty lines, so an entry's index plus one is its
// line number. A final line break adds no empty entry. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// --- properties -------------------------------------------------------------

// Resolves the escapes of a properties key or value: \t \n \r \f \uXXXX, and
// a backslash before any other character stands for that character.
Result<std::string> UnescapeProperties(std::string_view text, int line) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A single backslash at the very end is dropped.
    if (++i == text.size()) break;
    switch (char c = text[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        // ReadUnicodeEscape wants the index of the first digit and leaves it just past what it
        // used, so it is stepped back below to make up for the loop's own increment.
        ++i;
        std::optional<uint32_t> code = ReadUnicodeEscape(text, i);
        if (!code) return Fail(Format("properties: line %d: invalid unicode escape", line));
        AppendUtf8(out, *code);
        --i;
        break;
      }
      default:
        out += c;
        break;
    }
  }
  return out;
}

// Backslashes pair up from the left of the trailing run: with two, the second is escaped and the
// line ends; with three, the last is free and continues the line.
bool EndsInContinuation(std::string_view line) {
  size_t backslashes = 0;
  while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

// --- dotenv -----------------------------------------------------------------

bool IsEnvKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// What may follow a quoted value: blanks, then nothing or a comment.
bool OnlyCommentLeft(std::string_view rest) {
  rest = TrimLeft(rest);
  return rest.empty() || rest.front() == '#';
}

// --- HCL --------------------------------------------------------------------

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) {
  // The dot and the hyphen belong to a name, so "a.b" is one key and not two levels.
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// HCL: `key = value` items and `name ["label" ...] { ... }` blocks, values
// being strings, numbers, booleans, lists, objects and heredocs; comments
// #, // and /* */. A document that starts with "{" is JSON.
class HclParser {
 public:
  // Keeps only a view of the text. Position, depth and error are not reset, so one parser serves
  // one Run.
  explicit HclParser(std::string_view text) : text_(text) {}

  Result<Value> Run() {
    SkipSpace();
    if (Peek() == '{') return ParseJsonSettings(text_);
    Value root{Value::Map{}};
    // The '\0' marks the top level, which ends with the text and not at a brace. ParseBody returns
    // false only after a call to Problem, so error_ is set here.
    if (!ParseBody(*root.AsMap(), '\0')) return Fail(std::move(*error_));
    return root;
  }

 private:
  // Gives '\0' past the end, so lookahead needs no bounds check. A NUL byte in the text looks the
  // same, which is why the end itself is tested with AtEnd.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Must not be called at the end of the text. The line count depends on it, so code that moves
  // pos_ directly must not cross a line break.
  void Advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }

  // Only the first error is kept. The false return lets callers report and fail in one statement.
  bool Problem(std::string_view what) {
    if (!error_) error_ = Error(Format("hcl: line %d: %s", line_, what));
    return false;
  }

  // Skips blanks, comments and (when `newlines`) line breaks and commas.
  bool SkipSpace(bool newlines = true) {
    // With `newlines` false the scan stops at a line break or comma, which is how an item's end is
    // seen; a line comment leaves its line break in place, so it ends the item too.
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && (c == '\n' || c == ','))) {
        Advance();
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') Advance();
      } else if (c == '/' && Peek(1) == '*') {
        Advance();
        Advance();
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Advance();
        if (AtEnd()) return Problem("unterminated comment");
        Advance();
        Advance();
      } else {
        break;
      }
    }
    return true;
  }

  // Reads items into `out` up to `close`; the caller has already consumed the opening brace. It
  // recurses directly for blocks and through ParseValue for objects and lists, with depth_
  // counting them together. A failure leaves depth_ raised, which does no harm because every
  // failure ends the parse.
  bool ParseBody(Value::Map& out, char close) {
    if (++depth_ > kMaxDepth) return Problem("nested too deeply");
    while (true) {
      if (!SkipSpace()) return false;
      if (AtEnd()) {
        if (close != '\0') return Problem("expected '}'");
        break;
      }
      if (close != '\0' && Peek() == close) {
        Advance();
        break;
      }
      std::vector<std::string> keys;
      while (true) {
        std::optional<std::string> key = ParseKey();
        if (!key) return false;
        keys.push_back(std::move(*key));
        // Each label nests one level: a long chain is as deep as braces.
        if (depth_ + keys.size() > kMaxDepth + 1) return Problem("nested too deeply");
        // Line breaks are not skipped here, so the labels and the "=" or "{" must stand on the
        // line of the first key.
        if (!SkipSpace(false)) return false;
        if (!(Peek() == '"' || IsIdentStart(Peek()))) break;
      }
      Value value;
      if (Peek() == '=') {
        Advance();
        if (!ParseValue(value)) return false;
      } else if (Peek() == '{') {
        Advance();
        value.data = Value::Map{};
        // The labels before the last nest the block deeper still.
        depth_ += keys.size() - 1;
        bool parsed = ParseBody(*value.AsMap(), '}');
        depth_ -= keys.size() - 1;
        if (!parsed) return false;
      } else {
        return Problem("expected '=' or '{' after a key");
      }
      Assign(out, keys, std::move(value));
    }
    --depth_;
    return true;
  }

  // Nests `value` under the keys; blocks of the same name merge.
  static void Assign(Value::Map& out, const std::vector<std::string>& keys, Value value) {
    // For the keys "server" and "http", the loop finds or makes the map under "server", and the
    // value goes to "http" inside it. A scalar standing in the way is replaced by a map.
    Value::Map* map = &out;
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      Value& child = (*map)[ToLower(keys[i])];
      if (!child.AsMap()) child.data = Value::Map{};
      map = child.AsMap();
    }
    Value& slot = (*map)[ToLower(keys.back())];
    // Only this level merges: an entry present in both maps takes the later value whole, nested
    // maps included. If either side is not a map, the later value replaces the earlier one.
    if (slot.AsMap() && value.AsMap()) {
      for (auto& [key, item] : *value.AsMap()) slot.AsMap()->insert_or_assign(key, std::move(item));
    } else {
      slot = std::move(value);
    }
  }

  std::optional<std::string> ParseKey() {
    if (Peek() == '"') return ParseString();
    if (!IsIdentStart(Peek())) {
      Problem("expected a key");
      return std::nullopt;
    }
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(Peek())) Advance();
    return std::string(text_.substr(start, pos_ - start));
  }

  bool ParseValue(Value& out) {
    if (!SkipSpace(false)) return false;
    char c = Peek();
    if (c == '"') {
      std::optional<std::string> text = ParseString();
      if (!text) return false;
      out.data = std::move(*text);
      return true;
    }
    if (c == '<' && Peek(1) == '<') return ParseHeredoc(out);
    if (c == '[') return ParseList(out);
    if (c == '{') {
      Advance();
      out.data = Value::Map{};
      // An object takes the same path as a block, so "a = { b = 1 }" and "a { b = 1 }" give the
      // same tree.
      return ParseBody(*out.AsMap(), '}');
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return ParseNumber(out);
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (!AtEnd() && IsIdentChar(Peek())) Advance();
      std::string_view word = text_.substr(start, pos_ - start);
      if (word == "true" || word == "false") {
        out.data = word == "true";
        return true;
      }
      return Problem(Format("unexpected %q", word));
    }
    return AtEnd() ? Problem("expected a value")
                   : Problem(Format("unexpected %q", std::string(1, c)));
  }

  bool ParseList(Value& out) {
    if (++depth_ > kMaxDepth) return Problem("nested too deeply");
    Advance();  // [
    Value::List list;
    while (true) {
      if (!SkipSpace()) return false;
      if (AtEnd()) return Problem("expected ']'");
      // Tested before each item, so "[]" and a comma before the closing bracket are both accepted.
      if (Peek() == ']') {
        Advance();
        break;
      }
      Value item;
      if (!ParseValue(item)) return false;
      list.push_back(std::move(item));
      if (!SkipSpace(false)) return false;
      // Items are separated by commas or line breaks; SkipSpace takes both.
      if (!(Peek() == ',' || Peek() == '\n' || Peek() == ']'))
        return Problem("expected ',' or ']'");
    }
    out.data = std::move(list);
    --depth_;
    return true;
  }

  bool ParseNumber(Value& out) {
    size_t start = pos_;
    while (!AtEnd() && (IsIdentChar(Peek()) || Peek() == '+')) {
      // An exponent may carry its own sign.
      if ((Peek() == 'e' || Peek() == 'E') && (Peek(1) == '+' || Peek(1) == '-')) Advance();
      Advance();
    }
    std::string_view word = text_.substr(start, pos_ - start);
    // Integers come first, under the rules of ParseInt: "010" is 8 and "0x1F" is 31. What it
    // refuses goes to ParseFloat, so "08" becomes 8.0, and 9223372036854775808, one past the
    // int64_t range, becomes a double.
    if (auto integer = ParseInt(word)) {
      out.data = *integer;
      return true;
    }
    if (auto floating = ParseFloat(word)) {
      out.data = *floating;
      return true;
    }
    return Problem(Format("invalid number %q", word));
  }

  std::optional<std::string> ParseString() {
    Advance();  // "
    std::string out;
    int braces = 0;  // inside ${...} quotes do not end the string
    while (true) {
      if (AtEnd() || Peek() == '\n') {
        Problem("unterminated string");
        return std::nullopt;
      }
      char c = Peek();
      if (c == '"' && braces == 0) {
        Advance();
        return out;
      }
      // In "${f("x")}" the count is 1 at the inner quotes, so they are copied; the closing brace
      // brings it back to 0 and the next quote ends the string.
      if (c == '$' && Peek(1) == '{') {
        ++braces;
        out += "${";
        Advance();
        Advance();
        continue;
      }
      if (c == '}' && braces > 0) --braces;
      if (c == '\\') {
        Advance();
        char e = Peek();
        // The test at the top of the loop then reports the unterminated string.
        if (AtEnd()) continue;
        Advance();
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'u':
          case 'U': {
            size_t length = e == 'u' ? 4 : 8;
            std::optional<uint32_t> code =
                pos_ + length <= text_.size() ? ParseHex(text_.substr(pos_, length)) : std::nullopt;
            if (!code) {
              Problem("invalid unicode escape");
              return std::nullopt;
            }
            // Moves without Advance, as hex digits hold no line break to count.
            pos_ += length;
            AppendUtf8(out, *code);
            break;
          }
          default:
            out += e;
            break;
        }
        continue;
      }
      out += c;
      Advance();
    }
  }

  // <<NAME or <<-NAME, then lines up to one holding NAME alone; "<<-" removes
  // the indentation the lines share.
  bool ParseHeredoc(Value& out) {
    Advance();
    Advance();
    // The hyphen is also an identifier character, so it must be taken first or it would become
    // part of the marker.
    bool indented = Peek() == '-';
    if (indented) Advance();
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(Peek())) Advance();
    std::string_view marker = text_.substr(start, pos_ - start);
    if (marker.empty() || Peek() != '\n') return Problem("invalid heredoc");
    Advance();
    std::vector<std::string_view> lines;
    while (true) {
      if (AtEnd()) return Problem(Format("heredoc %q not terminated", marker));
      size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view line = text_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      while (pos_ < end) Advance();
      if (!AtEnd()) Advance();
      // Compared after trimming, so the closing marker may be indented in both forms.
      if (Trim(line) == marker) break;
      lines.push_back(line);
    }
    size_t indent = std::string_view::npos;
    if (indented) {
      // Blank lines stay out of the minimum, or an empty one would set it to 0. Lines with four
      // and two leading blanks give 2, which leaves them two and none.
      for (std::string_view line : lines) {
        if (Trim(line).empty()) continue;
        indent = std::min(indent, line.size() - TrimLeft(line).size());
      }
    }
    std::string text;
    for (std::string_view line : lines) {
      if (indented && indent != std::string_view::npos) {
        // A blank line can be shorter than the shared indentation; the bound removes no more than
        // the blanks it has.
        line.remove_prefix(std::min(indent, line.size() - TrimLeft(line).size()));
      }
      text += line;
      text += '\n';
    }
    out.data = std::move(text);
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  std::optional<Error> error_;
};

}  // namespace

// Builds a flat map from lower-case keys to strings: "a.b=1" makes the single key "a.b", and the 1
// stays text. A repeated key keeps its last value.
Result<Value> ParsePropertiesSettings(std::string_view text) {
  Value tree{Value::Map{}};
  Value::Map& root = *tree.AsMap();
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Taken before continuations advance `i`, so an error in a joined line names the line where it
    // begins.
    int line_number = static_cast<int>(i) + 1;
    std::string_view line = TrimLeft(lines[i]);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // A line ending in an odd number of backslashes continues on the next one,
    // whose leading blanks are dropped.
    std::string logical(line);
    while (EndsInContinuation(logical)) {
      logical.pop_back();
      if (i + 1 >= lines.size()) break;
      // A joined line does not pass the comment test above, so one that starts with '#' becomes
      // part of the text.
      logical += TrimLeft(lines[++i]);
    }
    // The key is split off before escapes are resolved. In "a\=b=c" the backslash makes the scan
    // jump over the first "=", giving the key "a=b" and the value "c"; once unescaped, the two
    // signs would look alike.
    size_t end = 0;
    while (end < logical.size() &&
           !(logical[end] == '=' || logical[end] == ':' || IsBlank(logical[end]))) {
      if (logical[end] == '\\') ++end;
      ++end;
    }
    end = std::min(end, logical.size());
    // Blanks alone also separate, so "a b", "a=b" and "a : b" mean the same. Only one "=" or ":"
    // is dropped, so "a==b" has the value "=b". Blanks at the end stay in the value.
    std::string_view rest = TrimLeft(std::string_view(logical).substr(end));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':'))
      rest = TrimLeft(rest.substr(1));
    Result<std::string> key =
        UnescapeProperties(std::string_view(logical).substr(0, end), line_number);
    if (!key) return Fail(key.error());
    Result<std::string> value = UnescapeProperties(rest, line_number);
    if (!value) return Fail(value.error());
    root.insert_or_assign(ToLower(*key), Value{std::move(*value)});
  }
  return tree;
}

// Works on one line at a time, so a quoted value cannot span lines. The result is a flat map of
// strings under lower-case keys, where the last of several equal keys wins.
Result<Value> ParseDotenvSettings(std::string_view text) {
  Value tree{Value::Map{}};
  Value::Map& root = *tree.AsMap();
  std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    int line_number = static_cast<int>(i) + 1;
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    // The blank after "export" is required, which keeps "exports=1" and "export=1" as ordinary
    // keys.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) {
      line = TrimLeft(line.substr(6));
    }
    size_t key_end = 0;
    while (key_end < line.size() && IsEnvKeyChar(line[key_end])) ++key_end;
    std::string_view key = line.substr(0, key_end);
    std::string_view rest = TrimLeft(line.substr(key_end));
    // A colon separates only before a blank or at the end of the line, so "KEY: v" is accepted and
    // "KEY:v" is refused.
    bool separated =
        !rest.empty() &&
        (rest.front() == '=' || (rest.front() == ':' && (rest.size() == 1 || IsBlank(rest[1]))));
    if (key.empty() || !separated) {
      return Fail(Format("dotenv: line %d: expected KEY=VALUE", line_number));
    }
    rest = TrimLeft(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      // There are no escapes in this form: a backslash is plain text and the next single quote
      // closes the value.
      size_t close = rest.find('\'', 1);
      if (close == std::string_view::npos || !OnlyCommentLeft(rest.substr(close + 1))) {
        return Fail(Format("dotenv: line %d: unterminated single-quoted value", line_number));
      }
      value = rest.substr(1, close - 1);
    } else if (!rest.empty() && rest.front() == '"') {
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); ++k) {
        char c = rest[k];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && k + 1 < rest.size()) {
          char e = rest[++k];
          // A backslash before any other character, such as a double quote, stands for that
          // character.
          value += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
          continue;
        }
        value += c;
      }
      // The test of `closed` must come first: without a closing quote k equals the size, and
      // substr(k + 1) would throw.
      if (!closed || !OnlyCommentLeft(rest.substr(k + 1))) {
        return Fail(Format("dotenv: line %d: unterminated double-quoted value", line_number));
      }
    } else {
      // An unquoted value ends at a comment, which starts with a blank and "#".
      size_t comment = !rest.empty() && rest.front() == '#' ? 0 : std::string_view::npos;
      // A '#' in first place is settled before the loop, because the blank in front of it was
      // trimmed away. Past that, "a#b" keeps its '#' while "a #b" gives "a".
      for (size_t k = 1; comment == std::string_view::npos && k < rest.size(); ++k) {
        if (rest[k] == '#' && IsBlank(rest[k - 1])) comment = k;
      }
      value = Trim(rest.substr(0, comment));
    }
    root.insert_or_assign(ToLower(key), Value{std::move(value)});
  }
  return tree;
}

Result<Value> ParseHclSettings(std::string_view text) { return HclParser(text).Run(); }

}  // namespace vantrel::config
