#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/header.h"

// Pieces of response writing shared by the HTTP/1 and HTTP/2 connections.
namespace vantrel::http::internal {

// How many body bytes a response holds back before its header goes out, so
// that a short reply written at once gets a Content-Length and the sniffer
// sees a useful prefix.
inline constexpr size_t kHttp1BufferBeforeHeader = 2048;
inline constexpr size_t kHttp2BufferBeforeHeader = 4096;

bool ValidFieldName(std::string_view name);

// A field value fit for a header block: CR and LF become spaces (a value can
// never start a new field) and surrounding blanks are trimmed.
std::string_view CleanFieldValue(std::string_view value, std::string& scratch);

// The value of a Content-Length field: a non-negative decimal integer.
std::optional<int64_t> ParseContentLength(std::string_view value);

// Whether any value of the field `name` holds `token` (case-insensitive).
bool HasToken(const Header& header, std::string_view name, std::string_view token);
using ::vantrel::EqualFold;
using ::vantrel::HasToken;

// "Name: value\r\n" for each value of each field with a valid name.
void AppendFieldLines(std::string& out, const Header& header);

// The response of a handler that ended with its header not yet sent: what the
// server adds, decided from the handler's fields and the body it holds.
struct ReplyAdditions {
  int64_t content_length = -1;      // the length to declare, or -1
  bool add_content_length = false;  // declare it in a field of our own
  std::string_view content_type;    // a sniffed type to add, or empty
  bool add_date = false;
};

// Go-style rules: Date when absent; a sniffed Content-Type when the handler set
// neither Content-Type nor Content-Encoding nor Transfer-Encoding and the body
// is not empty; a Content-Length of the held body when the handler is done,
// set none and the status allows a body (a HEAD reply only when it wrote some).
// `prefix` is the start of the body (at most kSniffLength bytes matter).
ReplyAdditions PlanReply(const Header& header, int status, bool head, bool handler_done,
                         std::string_view prefix, size_t held);

}  // namespace vantrel::http::internal
