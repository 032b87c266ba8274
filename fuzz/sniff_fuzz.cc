// MIME sniffing: the answer is one of the sniffer's types, and only the first
// 512 bytes decide it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "check.h"
#include "http/sniff.h"

namespace {

constexpr std::string_view kTypes[] = {
    "application/octet-stream",
    "application/ogg",
    "application/pdf",
    "application/postscript",
    "application/x-gzip",
    "application/x-rar-compressed",
    "application/zip",
    "audio/aiff",
    "audio/midi",
    "audio/mpeg",
    "audio/wave",
    "image/bmp",
    "image/gif",
    "image/jpeg",
    "image/png",
    "image/webp",
    "image/x-icon",
    "text/html; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "text/plain; charset=utf-8",
    "text/xml; charset=utf-8",
    "video/avi",
    "video/mp4",
    "video/webm",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::string_view type = vantrel::http::DetectContentType(data);
  bool known = false;
  for (std::string_view t : kTypes) known = known || t == type;
  FUZZ_CHECK(known, "unknown type %.*s", static_cast<int>(type.size()), type.data());

  // The considered prefix alone, in a buffer of its own size so that a read
  // past it is caught.
  size_t n = std::min(size, vantrel::http::kSniffLength);
  auto prefix = std::make_unique<char[]>(n);
  if (n > 0) std::memcpy(prefix.get(), bytes, n);
  std::string_view head = vantrel::http::DetectContentType(std::string_view(prefix.get(), n));
  FUZZ_CHECK(head == type, "bytes past %zu changed %.*s into %.*s", vantrel::http::kSniffLength,
             static_cast<int>(head.size()), head.data(), static_cast<int>(type.size()),
             type.data());
  return 0;
}
