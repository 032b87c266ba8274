/*
 * Prepares the header part of a reply: it turns the handler's fields into header lines and works
 * out what the server must add. AppendFieldLines drops fields whose names fail ValidFieldName and
 * passes values through CleanFieldValue. PlanReply leaves the header untouched and returns its
 * decisions, which its caller has to apply. No state is kept between calls.
 */
#include "http/reply.h"

#include <array>
#include <charconv>
#include <cstring>

#include "http/sniff.h"
#include "http/status.h"

namespace vantrel::http::internal {

namespace {

// The bytes a field name may hold: token characters.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) table[c] = true;
  // These separators lie inside the visible range set above, so they must be cleared after it.
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[c] = false;
  return table;
}();

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChar[c]) return false;
  }
  return true;
}

// The result points into `value`, or into `scratch` if a line break was replaced, so it is good
// only until either changes. Bytes are replaced one for one: "a\r\nb" becomes "a", two spaces,
// "b".
std::string_view CleanFieldValue(std::string_view value, std::string& scratch) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // Two scans of the whole value; find_first_of would look each byte up in
  // the set with a call of its own.
  bool line_break = !value.empty() && (std::memchr(value.data(), '\r', value.size()) ||
                                       std::memchr(value.data(), '\n', value.size()));
  if (line_break) {
    scratch.assign(value);
    for (char& c : scratch) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    value = scratch;
  }
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  int64_t n = 0;
  // from_chars stops at the first non-digit and still succeeds, so "12a" gives 12 and is refused
  // by the end check. A number past the int64_t range sets ec.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) return std::nullopt;
  return n;
}

bool HasToken(const Header& header, std::string_view name, std::string_view token) {
  const auto* values = header.Values(name);
  if (!values) return false;
  for (const std::string& value : *values) {
    if (HasToken(value, token)) return true;
  }
  return false;
}

void AppendFieldLines(std::string& out, const Header& header) {
  std::string scratch;
  for (const auto& [name, values] : header) {
    if (!ValidFieldName(name)) continue;
    for (const std::string& value : values) {
      out += name;
      out += ": ";
      out += CleanFieldValue(value, scratch);
      out += "\r\n";
    }
  }
}

ReplyAdditions PlanReply(const Header& header, int status, bool head, bool handler_done,
                         std::string_view prefix, size_t held) {
  ReplyAdditions plan;
  plan.add_date = !header.Has("Date");
  bool has_te = !header.Get("Transfer-Encoding").empty();
  bool body_allowed = BodyAllowedForStatus(status);
  if (const auto* values = header.Values("Content-Length"); values && !values->empty()) {
    if (auto n = ParseContentLength(values->front())) plan.content_length = *n;
  }
  // `held` is the whole body only once the handler is done. A HEAD reply with nothing held gets no
  // length, since 0 could contradict what GET would send; with 7 bytes held it declares 7.
  if (handler_done && plan.content_length < 0 && !has_te && body_allowed && (!head || held > 0)) {
    plan.content_length = static_cast<int64_t>(held);
    plan.add_content_length = true;
  }
  if (!header.Has("Content-Type") && header.Get("Content-Encoding").empty() && !has_te &&
      body_allowed && !prefix.empty()) {
    plan.content_type = DetectContentType(prefix);
  }
  return plan;
}

}  // namespace vantrel::http::internal
