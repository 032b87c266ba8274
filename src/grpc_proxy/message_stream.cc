/*
 * Cuts a byte stream into length-prefixed messages by filling partial_ up to a target, need_. The
 * target is first the 5-byte prefix, then prefix plus payload once the length is known. Each whole
 * message goes through Complete, which checks it, adds it to ready_ and sets the target back to a
 * prefix. A fault is sticky, since Feed tests it before touching any byte.
 */
#include "grpc_proxy/message_stream.h"

#include <algorithm>
#include <array>

namespace vantrel::grpc_proxy {
namespace {

// Big-endian, so 00 00 01 02 gives 258. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended.
uint32_t Length(std::string_view prefix) {
  return static_cast<uint32_t>(static_cast<uint8_t>(prefix[1])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[3])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[4]));
}

void AppendPrefix(std::string& out, size_t length) {
  const std::array<char, 5> prefix = {0, static_cast<char>(length >> 24),
                                      static_cast<char>(length >> 16),
                                      static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(prefix.data(), prefix.size());
}

}  // namespace

bool MessageStream::Feed(std::string_view data) {
  if (fault_ != Fault::kNone) return false;
  while (!data.empty()) {
    // Never takes past the target, so partial_ cannot run into the next message: with 3 prefix
    // bytes held, at most 2 are taken.
    size_t take = std::min<uint64_t>(data.size(), need_ - partial_.size());
    partial_.append(data.data(), take);
    data.remove_prefix(take);
    if (partial_.size() < need_) break;
    if (need_ == kPrefix) {
      if (partial_[0] != 0) {
        fault_ = Fault::kCompressed;
        return false;
      }
      uint32_t length = Length(partial_);
      if (length > kMaxMessageBytes) {
        fault_ = Fault::kTooLarge;
        too_large_ = length;
        return false;
      }
      need_ = kPrefix + length;
      // Reserve no more than what has arrived: a length is only a claim.
      partial_.reserve(kPrefix + std::min<size_t>(length, partial_.size() + data.size()));
      // An empty message is already whole here (need_ is still 5) and must go on to Complete now,
      // as no further byte may come.
      if (partial_.size() < need_) continue;
    }
    if (!Complete()) return false;
  }
  return true;
}

bool MessageStream::Complete() {
  const std::string_view payload = std::string_view(partial_).substr(kPrefix);
  const std::string_view segments[] = {payload};
  wire_ = CheckWire(segments);
  if (!wire_.ok()) {
    fault_ = Fault::kInvalidPayload;
    return false;
  }
  if (!wire_.canonical) {
    rewritten_.clear();
    CanonicalizeWire(segments, rewritten_);
    AppendPrefix(ready_, rewritten_.size());
    ready_.append(rewritten_);
  } else if (ready_.empty()) {
    // Nothing waits or is kept: the message itself becomes the ready bytes.
    ready_.swap(partial_);
    ready_pos_ = 0;
  } else {
    ready_.append(partial_);
  }
  partial_.clear();
  need_ = kPrefix;
  ++messages_;
  return true;
}

void MessageStream::Take(size_t n) {
  ready_pos_ += n;
  // A partial take only moves the position; the buffer is cleared once everything is taken.
  if (ready_pos_ == ready_.size() && !keep_) {
    ready_.clear();
    ready_pos_ = 0;
  }
}

void MessageStream::Keep(bool keep) {
  keep_ = keep;
  // Drops the bytes at once if all of them were taken while kept.
  if (!keep_) Take(0);
}

}  // namespace vantrel::grpc_proxy
