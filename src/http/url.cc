#include "http/url.h"

#include <algorithm>

#include "base/format.h"

namespace vantrel::http {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Bytes left as they are when a path is escaped.
bool PathByteAsIs(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    // '?' and '%' end up here, so a decoded path that contains them is escaped and cannot be read
    // back as a query or an escape.
    default:
      return false;
  }
}

// Whether a path is its own escaped form: no byte of it is escaped.
bool PathAsIs(std::string_view path) { return std::all_of(path.begin(), path.end(), PathByteAsIs); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `raw` is an acceptable escaped form of some path: only bytes a path
// may carry as they are, and well-formed escapes.
bool ValidEncodedPath(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      // This set is wider than PathByteAsIs: '!', quotes, parentheses, '*' and brackets are
      // accepted unescaped here although EscapePath would escape them. A path sent with them bare
      // can thus be written back unchanged.
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
        continue;
      case '%':
        // Both digits must exist: in "%4" the index i + 2 equals the size, so it is refused before
        // raw[i + 2] is read.
        if (i + 2 >= raw.size() || HexValue(raw[i + 1]) < 0 || HexValue(raw[i + 2]) < 0) {
          return false;
        }
        i += 2;
        continue;
      default:
        if (c == '/' || IsUnreserved(c)) continue;
        return false;
    }
  }
  return true;
}

// Checks the host of an authority: an IPv6 literal in brackets or a name or
// IPv4 address, each with an optional numeric port.
Result<void> CheckHost(std::string_view host) {
  if (HasByteBelowOrDel(host, 0x21)) {
    return Fail(Format("invalid character %q in host name", host));
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Format("invalid port %q after host", rest));
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return Fail(Format("invalid host %q", host));
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Format("invalid port %q after host", Format(":%s", port)));
  }
  return {};
}

// Fills path, raw_path and raw_query from "path?query".
Result<void> SetPathAndQuery(Url& url, std::string_view rest) {
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Most paths hold no escapes and need none: unescaping and escaping again
  // would give them back as they are.
  if (PathAsIs(rest)) {
    url.path.assign(rest);
    return {};
  }
  auto path = UnescapePath(rest);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  if (EscapePath(url.path) != rest) url.raw_path = std::string(rest);
  return {};
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15; 0xE9 becomes "%E9".
  for (unsigned char c : path) {
    if (PathByteAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Url::RequestURI() const {
  std::string result;
  if (path == "*") {
    result = "*";
  } else if (!raw_path.empty() && ValidEncodedPath(raw_path) &&
             UnescapePath(raw_path).value_or(std::string()) == path) {
    result = raw_path;
  } else if (PathAsIs(path)) {
    result.reserve(path.size() + (raw_query.empty() ? 0 : raw_query.size() + 1));
    result = path;
  } else {
    result = EscapePath(path);
  }
  if (result.empty()) result = "/";
  if (!raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

Result<Url> ParseRequestTarget(std::string_view target, bool connect) {
  Url url;
  if (HasByteBelowOrDel(target, 0x20)) return Fail("net/url: invalid control character in URL");
  if (target.empty()) return Fail("empty url");
  if (target == "*") {
    url.path = "*";
    return url;
  }
  if (target.front() == '/') {
    if (auto ok = SetPathAndQuery(url, target); !ok) return Fail(ok.error());
    return url;
  }
  if (connect) {
    // Authority form: the whole target is the host.
    std::string_view host = target.substr(0, target.find('/'));
    if (auto ok = CheckHost(host); !ok) return Fail(ok.error());
    url.host = std::string(host);
    if (host.size() < target.size()) {
      if (auto ok = SetPathAndQuery(url, target.substr(host.size())); !ok) return Fail(ok.error());
    }
    return url;
  }
  // Absolute form: scheme ":" "//" authority path.
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("invalid URI for request");
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return Fail("invalid URI for request");
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Fail("invalid URI for request");
  rest.remove_prefix(2);
  // A plain search: find_first_of would look each byte up in the set with a
  // call of its own.
  auto authority_end =
      std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || c == '?'; });
  std::string_view authority(rest.begin(), authority_end);
  rest = std::string_view(authority_end, rest.end());
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (auto ok = CheckHost(authority); !ok) return Fail(ok.error());
  url.scheme = std::string(target.substr(0, colon));
  for (char& c : url.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  url.host = std::string(authority);
  if (auto ok = SetPathAndQuery(url, rest); !ok) return Fail(ok.error());
  return url;
}

}  // namespace vantrel::http
