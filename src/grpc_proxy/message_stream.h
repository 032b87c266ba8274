#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "grpc_proxy/wire.h"

namespace vantrel::grpc_proxy {

// The length-prefixed messages of one direction of a call, taken from the
// stream's DATA bytes in whatever pieces they arrive, and checked on the way.
//
// A message of at most kWholeMessage bytes is passed on once it has arrived
// whole and its payload is valid wire format: as it came when its top-level
// keys are all minimal, else re-encoded with those keys shortened and its
// length prefix rewritten. A longer one is passed on as its bytes arrive,
// prefix first and keys as they came (its length is fixed before its first
// byte goes), each piece once the check has passed over it; the last piece
// goes only once the whole payload has passed, so a message found at fault is
// never passed on whole. What is held is the message being assembled (at most
// kWholeMessage bytes) and the bytes the other side has not yet taken.
//
// A stream may decode compressed messages (gzip, deflate): such a message is
// held compressed until whole, checked once decompressed, and passed on
// uncompressed, its bytes decompressed again as the other side takes them.
class MessageStream {
 public:
  enum class Fault : uint8_t {
    kNone,
    kInvalidPayload,      // wire() tells why
    kCompressed,          // a message flagged as compressed, with no encoding
    kUnknownEncoding,     // flagged as compressed with an encoding not decoded here
    kCorrupt,             // compressed bytes that do not decompress
    kTooLarge,            // a length above kMaxMessageBytes
    kTooLargeInflated,    // decompresses to more than kMaxMessageBytes
    kCompressedTooLarge,  // compressed, longer than kMaxCompressedBytes
  };

  static constexpr uint32_t kMaxMessageBytes = 2147483647;
  // The longest message handled whole.
  static constexpr uint32_t kWholeMessage = 64 << 10;
  // The longest compressed message held to be decompressed.
  static constexpr uint32_t kMaxCompressedBytes = 16 << 20;

  MessageStream();
  ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  // The grpc-encoding of the messages to come; "" or "identity" for none.
  void SetEncoding(std::string_view encoding);
  std::string_view encoding() const { return slow_ ? slow_->encoding : std::string_view(); }

  // Takes received bytes. Returns false once a message is at fault (fault()
  // then tells why); nothing of that message's last piece and after is passed
  // on, and later bytes are ignored.
  bool Feed(std::string_view data);

  // Bytes ready for the other side, and taking them.
  std::string_view Ready() const { return std::string_view(ready_).substr(ready_pos_); }
  void Take(size_t n);
  // While kept, bytes taken stay held, so that they can be put back in front
  // of the ready ones (Rewind): a call may have to be sent again.
  void Keep(bool keep);
  size_t Kept() const { return keep_ ? ready_pos_ : 0; }
  bool keeping() const { return keep_; }
  void Rewind() { ready_pos_ = 0; }

  // Bytes waiting for the other side: ready ones, and those received behind a
  // message being decompressed.
  size_t Waiting() const {
    return ready_.size() - ready_pos_ + (slow_ ? slow_->backlog.size() : 0);
  }
  // Whether more bytes become ready as these are taken (a message being
  // decompressed, or bytes behind it).
  bool Draining() const { return slow_ && (slow_->inflating || !slow_->backlog.empty()); }
  // Every byte the stream holds.
  size_t Held() const {
    return partial_.size() + ready_.size() +
           (slow_ ? slow_->backlog.size() + slow_->compressed.size() : 0);
  }
  // Received bytes of a message not yet passed on whole: the stream cannot end
  // cleanly while there are any.
  size_t Partial() const;
  // Messages passed on so far (a long one counts once its last piece is ready).
  uint64_t messages() const { return messages_; }

  Fault fault() const { return fault_; }
  const WireCheck& wire() const { return wire_; }
  // The length a message too large for the stream announced.
  uint32_t too_large() const { return too_large_; }
  // The decompressor's reason for a corrupt message.
  std::string_view corrupt() const { return slow_ ? slow_->corrupt : std::string_view(); }

  // Bytes held by every stream of the process (summed over the threads, each
  // of which publishes its share in steps).
  static int64_t HeldByAll();

 private:
  static constexpr size_t kPrefix = 5;
  enum class Codec : uint8_t { kNone, kGzip, kDeflate, kUnknown };
  enum class State : uint8_t { kPrefix, kWhole, kStreaming, kCompressed };

  // Takes bytes after a complete prefix; false at a fault.
  bool OnPrefix(std::string_view& data);
  // Checks the whole message in partial_ and moves it to ready_.
  bool Complete();
  // The compressed message held is whole: check it, then pass it on.
  bool Inflated();
  // Decompresses more of the message being passed on, while the other side
  // has little to take; then what came behind it.
  void Refill();
  bool Fail(Fault fault);
  // Appends to the ready bytes, dropping those taken first where that pays.
  void AppendReady(std::string_view bytes);
  void Report();

  // What only long or compressed messages need, made when one comes: a
  // stream of short messages (most calls) stays small.
  struct Slow {
    ~Slow();
    WireScanner scanner;
    std::string encoding;
    Codec codec = Codec::kNone;
    std::string compressed;  // the compressed message being assembled or passed on
    std::unique_ptr<z_stream> inflater;
    bool inflating = false;  // `compressed` is being decompressed into ready_
    std::string backlog;     // bytes received meanwhile
    std::string corrupt;
  };
  Slow& slow() {
    if (!slow_) slow_ = std::make_unique<Slow>();
    return *slow_;
  }
  Codec codec() const { return slow_ ? slow_->codec : Codec::kNone; }

  State state_ = State::kPrefix;
  char prefix_[kPrefix];
  uint8_t prefix_got_ = 0;
  uint32_t length_ = 0;     // of the message at hand
  uint32_t remaining_ = 0;  // of a message being passed on piece by piece

  std::string partial_;  // the message being assembled, prefix included
  std::string ready_;
  size_t ready_pos_ = 0;  // taken, and kept while keep_
  bool keep_ = false;
  std::unique_ptr<Slow> slow_;

  uint64_t messages_ = 0;
  Fault fault_ = Fault::kNone;
  WireCheck wire_;
  uint32_t too_large_ = 0;
  size_t reported_ = 0;  // Held() as last counted in HeldByAll
};

}  // namespace vantrel::grpc_proxy
