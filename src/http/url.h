#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "http/handler.h"
#include "net/address.h"

namespace vantrel::http {

// Parses the request target of a request line: origin form ("/path?query"),
// absolute form ("http://host/path"), "*", or for CONNECT the authority form
// ("host:port"). Paths are decoded; the escaped form is kept in raw_path when
// it differs from the default escaping.
Result<Url> ParseRequestTarget(std::string_view target, bool connect);

// Decodes %XX escapes of a path; fails on a malformed escape.
inline Result<std::string> UnescapePath(std::string_view escaped) {
  return UnescapePercent(escaped);
}

// Escapes a decoded path for a request line.
std::string EscapePath(std::string_view path);

using net::WithDefaultPort;

}  // namespace vantrel::http
