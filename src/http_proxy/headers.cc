#include "http_proxy/headers.h"

#include <string>

namespace vantrel::http_proxy {

namespace {

constexpr http::FieldName kHopHeaders[] = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade",
};

bool IsHopHeader(std::string_view name) {
  for (http::FieldName hop : kHopHeaders) {
    if (name == hop.text()) return true;
  }
  return false;
}

}  // namespace

void delHopHeaders(http::Header& header) { header.RemoveIf(IsHopHeader); }

void appendHostToXForwardHeader(http::Header& header, std::string_view host) {
  std::string value;
  if (const http::FieldValues* prior = header.Values("X-Forwarded-For")) {
    for (const std::string& v : *prior) {
      value += v;
      value += ", ";
    }
  }
  value += host;
  header.Set("X-Forwarded-For", std::move(value));
}

void copyHeader(http::Header& destination, const http::Header& source) {
  for (const auto& [name, values] : source) {
    for (const std::string& value : values) destination.Add(name, value);
  }
}

void copyHeader(http::Header& destination, http::Header&& source) {
  // Into an empty header the fields move whole: the same names and values
  // in the same order as appending them one by one would give.
  if (destination.empty()) {
    destination = std::move(source);
  } else {
    copyHeader(destination, source);
  }
}

}  // namespace vantrel::http_proxy
