// The response as the outgoing client hands it out, gzip decoded on the way
// when the client asked for it on the caller's behalf.
#include <zlib.h>

#include "base/text.h"
#include "http_client/client.h"

namespace vantrel::http_client {

using http::Header;
using http::Task;

namespace {

constexpr size_t kDecodeChunk = 32 * 1024;  // one piece of a decoded gzip body

}  // namespace

struct ClientResponse::Gunzip {
  Gunzip() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ready) inflateEnd(&stream);
  }
  z_stream stream{};
  bool ready = false;
  bool started = false;
  bool member_done = false;
  std::string out;
};

ClientResponse::ClientResponse(int status, Header header, bool decode_gzip,
                               std::unique_ptr<ResponseBody> body)
    : status_(status), header_(std::move(header)), body_(std::move(body)) {
  if (decode_gzip && EqualFold(header_.Get("Content-Encoding"), "gzip")) {
    // Decoded on the way: the client gets the plain body, of unknown length.
    header_.Del("Content-Encoding");
    header_.Del("Content-Length");
    gunzip_ = std::make_unique<Gunzip>();
  }
}

ClientResponse::~ClientResponse() = default;

bool ClientResponse::Ready() const {
  if (gunzip_ && gunzip_->stream.avail_in > 0) return true;
  return body_->Ready();
}

Task<Result<std::span<const char>>> ClientResponse::Next() {
  if (!gunzip_) co_return co_await body_->Next();
  Gunzip& g = *gunzip_;
  if (!g.ready) co_return Fail("gzip: cannot start decoding");
  for (;;) {
    if (g.stream.avail_in == 0) {
      Result<std::span<const char>> raw = co_await body_->Next();
      if (!raw) co_return raw;
      if (raw->empty()) {
        if (g.started && !g.member_done) co_return Fail("unexpected EOF");
        co_return raw;
      }
      if (g.member_done) {
        // Another gzip member follows.
        inflateReset(&g.stream);
        g.member_done = false;
      }
      g.started = true;
      g.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw->data()));
      g.stream.avail_in = static_cast<uInt>(raw->size());
    } else if (g.member_done) {
      inflateReset(&g.stream);
      g.member_done = false;
    }
    g.out.resize_and_overwrite(kDecodeChunk, [](char*, size_t n) { return n; });
    g.stream.next_out = reinterpret_cast<Bytef*>(g.out.data());
    g.stream.avail_out = static_cast<uInt>(g.out.size());
    int rc = inflate(&g.stream, Z_NO_FLUSH);
    size_t produced = g.out.size() - g.stream.avail_out;
    if (rc == Z_STREAM_END) {
      g.member_done = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return Fail(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decoding failed");
    }
    if (produced > 0) co_return std::span<const char>(g.out.data(), produced);
  }
}

Task<void> ClientResponse::Finish() { return body_->Finish(); }

}  // namespace vantrel::http_client
