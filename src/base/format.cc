/*
 * Turns a template or a plain list of arguments into text. The variadic wrappers put each argument
 * in a FormatArg, AppendFormatList walks the template and hands one argument to each verb, and
 * Append picks the form. A mismatch between verbs and arguments does not fail the call: it leaves
 * a marker starting with %! in the result. ErrorfList formats first and then scans the same
 * template again to find a cause, so both loops must count arguments alike.
 */
#include "base/format.h"

#include <charconv>

#include "base/utf8.h"

namespace vantrel {
namespace {

const char* KindName(FormatArg::Kind kind) {
  switch (kind) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
  }
  return "?";
}

template <class T>
void AppendNumber(std::string& out, T value) {
  // 32 bytes hold the longest result: 20 characters for a 64-bit integer with its sign, 24 for a
  // double in its shortest round-trip form.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendBad(std::string& out, char verb, const FormatArg& arg) {
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(arg.kind());
  out += '=';
  arg.AppendDefault(out);
  out += ')';
}

}  // namespace

void FormatArg::AppendDefault(std::string& out) const {
  switch (kind_) {
    case Kind::kInt:
      AppendNumber(out, int_);
      break;
    case Kind::kUint:
      AppendNumber(out, uint_);
      break;
    // A float argument was widened to double on the way in, so 0.1f prints as 0.10000000149011612.
    case Kind::kFloat:
      AppendNumber(out, float_);
      break;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      break;
    case Kind::kText:
      out += text_;
      break;
    case Kind::kError:
      out += error_->Text();
      break;
  }
}

void FormatArg::Append(std::string& out, char verb) const {
  switch (verb) {
    case 'v':
      AppendDefault(out);
      return;
    case 'd':
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) return AppendDefault(out);
      break;
    // %w prints just like %s; only ErrorfList treats it differently.
    case 's':
    case 'w':
      if (kind_ == Kind::kText || kind_ == Kind::kError) return AppendDefault(out);
      break;
    case 'q':
      if (kind_ == Kind::kText) return AppendQuoted(out, text_);
      if (kind_ == Kind::kError) return AppendQuoted(out, error_->Text());
      break;
    default:
      break;
  }
  AppendBad(out, verb, *this);
}

void AppendFormatList(std::string& out, std::string_view tmpl,
                      std::initializer_list<FormatArg> args) {
  auto next = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t pct = tmpl.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, pct - i));
    if (pct + 1 >= tmpl.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = tmpl[pct + 1];
    // A verb is the single character after the percent sign, without flags or widths: "%5d" with 7
    // takes 5 as the verb and gives "%!5(int=7)d".
    i = pct + 2;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    next->Append(out, verb);
    ++next;
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += KindName(next->kind());
      out += '=';
      next->AppendDefault(out);
    }
    out += ')';
  }
}

std::string FormatList(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  AppendFormatList(out, tmpl, args);
  return out;
}

void AppendSprintList(std::string& out, std::initializer_list<FormatArg> args) {
  // Points into the argument list, which outlives the loop. For "a", 1, 2, "b" only the pair 1, 2
  // gets a blank, giving "a1 2b".
  const FormatArg* prev = nullptr;
  for (const FormatArg& arg : args) {
    if (prev && !prev->IsText() && !arg.IsText()) out += ' ';
    arg.AppendDefault(out);
    prev = &arg;
  }
}

std::string SprintList(std::initializer_list<FormatArg> args) {
  std::string out;
  AppendSprintList(out, args);
  return out;
}

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A valid sequence is copied whole. Otherwise just this byte is escaped and the scan resumes
      // at the next one, so a broken sequence does not swallow the text after it.
      size_t len = Utf8SequenceLength(text.substr(i));
      if (len > 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

Error ErrorfList(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::string text = FormatList(tmpl, args);
  // The cause is the argument that the first %w consumed.
  auto arg = args.begin();
  // Steps as AppendFormatList does: %% takes no argument and any other verb takes one, whether it
  // fits or not. For "%d %w" the %d moves arg on to the error.
  for (size_t i = 0; i + 1 < tmpl.size() && arg != args.end(); ++i) {
    if (tmpl[i] != '%') continue;
    char verb = tmpl[++i];
    if (verb == '%') continue;
    // A %w on an argument that is no error is passed over, so a later %w may still supply the
    // cause. The error is copied, so the result does not refer to the caller's object.
    if (verb == 'w' && arg->error()) return Error(std::move(text), *arg->error());
    ++arg;
  }
  return Error(std::move(text));
}

}  // namespace vantrel
