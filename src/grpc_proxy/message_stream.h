#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "grpc_proxy/wire.h"

namespace vantrel::grpc_proxy {

// The length-prefixed messages of one direction of a call, taken from the
// stream's DATA bytes in whatever pieces they arrive. A message is passed on
// only once it has arrived whole and its payload is valid wire format: as it
// came when its top-level keys are all minimal, else re-encoded with those keys
// shortened and its length prefix rewritten. At most the message being
// assembled and the bytes the other side has not yet taken are held.
class MessageStream {
 public:
  enum class Fault : uint8_t {
    kNone,
    kInvalidPayload,  // wire() tells why
    kCompressed,      // a message flagged as compressed
    kTooLarge,        // a length above kMaxMessageBytes
  };

  static constexpr uint32_t kMaxMessageBytes = 2147483647;

  // Takes received bytes. Returns false once a message is at fault (fault()
  // then tells why); nothing after the last good message is passed on, and
  // later bytes are ignored.
  bool Feed(std::string_view data);

  // Bytes ready for the other side, and taking them.
  std::string_view Ready() const { return std::string_view(ready_).substr(ready_pos_); }
  void Take(size_t n);
  // While kept, bytes taken stay held, so that they can be put back in front
  // of the ready ones (Rewind): a call may have to be sent again.
  void Keep(bool keep);
  size_t Kept() const { return keep_ ? ready_pos_ : 0; }
  void Rewind() { ready_pos_ = 0; }

  // Received bytes that do not yet make a whole message: the stream cannot end
  // cleanly while there are any.
  size_t Partial() const { return partial_.size(); }
  // Messages passed on so far.
  uint64_t messages() const { return messages_; }

  Fault fault() const { return fault_; }
  const WireCheck& wire() const { return wire_; }
  // The length a message too large for the stream announced.
  uint32_t too_large() const { return too_large_; }

 private:
  static constexpr size_t kPrefix = 5;

  // Checks the whole message in partial_ and moves it to ready_.
  bool Complete();

  std::string partial_;  // the message being assembled, prefix included
  uint64_t need_ = kPrefix;  // bytes partial_ must hold to be whole
  std::string ready_;
  size_t ready_pos_ = 0;  // taken, and kept while keep_
  bool keep_ = false;
  std::string rewritten_;
  uint64_t messages_ = 0;
  Fault fault_ = Fault::kNone;
  WireCheck wire_;
  uint32_t too_large_ = 0;
};

}  // namespace vantrel::grpc_proxy
