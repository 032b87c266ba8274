#pragma once

#include <string_view>

namespace vantrel::http {

// How many leading bytes of a body the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

// The MIME type of a body of unknown type, decided from its first bytes (at
// most kSniffLength are considered) by the rules for identifying a resource
// with an unknown MIME type of the WHATWG MIME Sniffing Standard, with the
// sniff-scriptable flag set. Text types carry a charset parameter
// ("text/html; charset=utf-8"); the fallback is "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace vantrel::http
