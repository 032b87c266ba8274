/*
 * Cuts a gRPC message stream into messages, checks their protobuf wire form and queues them,
 * uncompressed, as ready bytes. Feed drives a state machine over the incoming bytes: short
 * messages are gathered whole and may be rewritten, long ones are scanned and passed on piece by
 * piece, and compressed ones are collected and then inflated twice. While a long message is still
 * inflating, later input waits in a backlog. Take makes room, which lets Refill inflate more and
 * at last feed the backlog. A fault is kept, and Feed then accepts nothing further.
 */
#include "grpc_proxy/message_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace vantrel::grpc_proxy {
namespace {

// Decompressed bytes made at a time, and how many of them may wait for the
// other side before decompressing pauses.
constexpr size_t kInflateChunk = 64 << 10;
// A drained ready buffer larger than this is handed back.
constexpr size_t kKeptReady = 256 << 10;
// Each thread adds its streams' changes to the process's sum in steps of
// about this much, so that the sum is one shared counter touched rarely.
constexpr int64_t kHeldStep = 64 << 10;

std::atomic<int64_t> held_by_all{0};

// The remainder stays with the thread until it reaches a step either way: +40 KiB publishes
// nothing, a further +30 KiB publishes 70 KiB at once. Relaxed order is enough, as no other data
// depends on the sum.
void AddHeld(int64_t delta) {
  thread_local int64_t unpublished = 0;
  unpublished += delta;
  if (unpublished >= kHeldStep || unpublished <= -kHeldStep) {
    held_by_all.fetch_add(unpublished, std::memory_order_relaxed);
    unpublished = 0;
  }
}

// Big-endian length from bytes 1 to 4, after the compression flag; 00 00 01 02 gives 258. The
// casts through uint8_t keep a byte above 127 from being sign-extended. The caller must have five
// bytes.
uint32_t Length(const char* prefix) {
  return static_cast<uint32_t>(static_cast<uint8_t>(prefix[1])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[3])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(prefix[4]));
}

// The flag byte is zero because what is passed on is uncompressed, whatever form it arrived in.
std::array<char, 5> Prefix(size_t length) {
  return {0, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

void AppendPrefix(std::string& out, size_t length) {
  const std::array<char, 5> prefix = Prefix(length);
  out.append(prefix.data(), prefix.size());
}

// One buffer for all streams of the thread, so its contents must be copied out before anything
// else on the thread inflates.
char* Scratch() {
  thread_local std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kInflateChunk);
  return scratch.get();
}

}  // namespace

MessageStream::MessageStream() = default;

// Takes back what this stream last reported, or the sum would count it for good.
MessageStream::~MessageStream() { AddHeld(-static_cast<int64_t>(reported_)); }

// The unique_ptr frees only the z_stream; zlib's own memory needs inflateEnd. Inflated drops an
// inflater that failed to start, so one found here was initialised.
MessageStream::Slow::~Slow() {
  if (inflater) inflateEnd(inflater.get());
}

int64_t MessageStream::HeldByAll() { return held_by_all.load(std::memory_order_relaxed); }

// An unknown encoding is no fault yet: OnPrefix fails only when a message is actually flagged as
// compressed.
void MessageStream::SetEncoding(std::string_view encoding) {
  if (encoding.empty() || encoding == "identity") {
    if (slow_) {
      slow_->encoding = encoding;
      slow_->codec = Codec::kNone;
    }
    return;
  }
  Slow& slow = this->slow();
  slow.encoding = encoding;
  if (encoding == "gzip") {
    slow.codec = Codec::kGzip;
  } else if (encoding == "deflate") {
    slow.codec = Codec::kDeflate;
  } else {
    slow.codec = Codec::kUnknown;
  }
}

// Bytes held of an unfinished message; zero means the stream may properly end here.
size_t MessageStream::Partial() const {
  if (slow_ && slow_->inflating) {
    // What came behind the message being decompressed: its framing alone
    // tells whether it ends with a whole message.
    const std::string& backlog = slow_->backlog;
    size_t at = 0;
    while (backlog.size() - at >= kPrefix) {
      // Summed in 64 bits, since a claimed length near 4 GiB plus the prefix would wrap in 32.
      const uint64_t next = kPrefix + uint64_t{Length(backlog.data() + at)};
      if (backlog.size() - at < next) break;
      at += next;
    }
    return backlog.size() - at;
  }
  switch (state_) {
    case State::kPrefix:
      return prefix_got_;
    case State::kWhole:
      return partial_.size();
    case State::kStreaming:
      // A length of 100000 with 40000 still to come gives 60005.
      return kPrefix + length_ - remaining_;
    case State::kCompressed:
      return kPrefix + slow_->compressed.size();
  }
  return 0;
}

bool MessageStream::Fail(Fault fault) {
  fault_ = fault;
  return false;
}

bool MessageStream::Feed(std::string_view data) {
  if (fault_ != Fault::kNone) return false;
  // Parsing these bytes now would put their output in the middle of the message still being
  // inflated.
  if (slow_ && slow_->inflating) {
    slow_->backlog.append(data);
    Report();
    return true;
  }
  while (!data.empty() && fault_ == Fault::kNone) {
    switch (state_) {
      case State::kPrefix: {
        const size_t take = std::min(kPrefix - prefix_got_, data.size());
        std::memcpy(prefix_ + prefix_got_, data.data(), take);
        prefix_got_ += take;
        data.remove_prefix(take);
        if (prefix_got_ == kPrefix) {
          // OnPrefix only looks at how much data is left, to size its buffers; the payload is
          // consumed by the next turn of the loop.
          prefix_got_ = 0;
          OnPrefix(data);
        }
        break;
      }
      case State::kWhole: {
        const size_t take = std::min<size_t>(data.size(), kPrefix + length_ - partial_.size());
        partial_.append(data.data(), take);
        data.remove_prefix(take);
        if (partial_.size() == kPrefix + length_) Complete();
        break;
      }
      case State::kStreaming: {
        const std::string_view piece = data.substr(0, remaining_);
        data.remove_prefix(piece.size());
        remaining_ -= static_cast<uint32_t>(piece.size());
        WireScanner& scanner = slow_->scanner;
        // Each piece is checked before it is queued, but earlier pieces may already have gone out
        // when a fault is found. Finish runs only with the last piece, to catch a message that
        // ends midway.
        if (!scanner.Feed(piece) || (remaining_ == 0 && !scanner.Finish())) {
          wire_ = scanner.result();
          Fail(Fault::kInvalidPayload);
          break;
        }
        AppendReady(piece);
        if (remaining_ == 0) {
          ++messages_;
          state_ = State::kPrefix;
        }
        break;
      }
      case State::kCompressed: {
        std::string& compressed = slow_->compressed;
        const size_t take = std::min<size_t>(data.size(), length_ - compressed.size());
        compressed.append(data.data(), take);
        data.remove_prefix(take);
        if (compressed.size() == length_ && Inflated() && slow_->inflating) {
          // The rest waits until this message has been passed on.
          slow_->backlog.append(data);
          data = {};
        }
        break;
      }
    }
  }
  Report();
  return fault_ == Fault::kNone;
}

bool MessageStream::OnPrefix(std::string_view& data) {
  length_ = Length(prefix_);
  if (prefix_[0] != 0) {
    if (codec() == Codec::kNone) return Fail(Fault::kCompressed);
    if (codec() == Codec::kUnknown) return Fail(Fault::kUnknownEncoding);
  }
  if (length_ > kMaxMessageBytes) {
    too_large_ = length_;
    return Fail(Fault::kTooLarge);
  }
  if (prefix_[0] != 0) {
    if (length_ > kMaxCompressedBytes) {
      too_large_ = length_;
      return Fail(Fault::kCompressedTooLarge);
    }
    state_ = State::kCompressed;
    slow_->compressed.clear();
    slow_->compressed.reserve(std::min<size_t>(length_, data.size()));
    // Feed's loop needs data to move on, so an empty message is settled here. No bytes make no
    // valid compressed stream, so this ends in a fault and never leaves a message inflating.
    if (length_ == 0) return Inflated();
    return true;
  }
  if (length_ <= kWholeMessage) {
    state_ = State::kWhole;
    partial_.assign(prefix_, kPrefix);
    // Reserve no more than what has arrived: a length is only a claim.
    partial_.reserve(kPrefix + std::min<size_t>(length_, data.size()));
    // Without this an empty message would wait for bytes that may never come, for instance as the
    // last of the stream.
    if (length_ == 0) return Complete();
    return true;
  }
  state_ = State::kStreaming;
  remaining_ = length_;
  slow().scanner.Reset(length_);
  // The length goes out ahead of the payload, so a long message cannot be rewritten later and
  // passes on as it came.
  AppendReady(std::string_view(prefix_, kPrefix));
  return true;
}

bool MessageStream::Complete() {
  state_ = State::kPrefix;
  const std::string_view payload = std::string_view(partial_).substr(kPrefix);
  const std::string_view segments[] = {payload};
  wire_ = CheckWire(segments);
  // Nothing has reached ready_ yet, so a bad short message is not passed on even in part.
  if (!wire_.ok()) return Fail(Fault::kInvalidPayload);
  if (!wire_.canonical) {
    // Rewritten, then copied at once: one buffer per thread serves.
    thread_local std::string rewritten;
    CanonicalizeWire(segments, rewritten);
    AppendPrefix(ready_, rewritten.size());
    ready_.append(rewritten);
    if (rewritten.capacity() > kKeptReady) std::string().swap(rewritten);
  } else if (ready_.empty()) {
    // Nothing waits or is kept: the message itself becomes the ready bytes.
    ready_.swap(partial_);
    ready_pos_ = 0;
  } else {
    AppendReady(partial_);
  }
  partial_.clear();
  if (partial_.capacity() > kKeptReady) std::string().swap(partial_);
  ++messages_;
  return true;
}

// Two passes, because the prefix needs the decompressed length before the first byte goes out. The
// first also finds every fault before anything is queued. On success the message is either
// complete or left inflating for Refill.
bool MessageStream::Inflated() {
  state_ = State::kPrefix;
  Slow& slow = *slow_;
  std::string& compressed = slow.compressed;
  std::string& corrupt = slow.corrupt;
  WireScanner& scanner = slow.scanner;
  if (!slow.inflater) {
    slow.inflater = std::make_unique<z_stream>();
    std::memset(slow.inflater.get(), 0, sizeof(z_stream));
    if (inflateInit2(slow.inflater.get(), 15 + 32) != Z_OK) {
      slow.inflater.reset();
      corrupt = "cannot start the decompressor";
      return Fail(Fault::kCorrupt);
    }
  }
  z_stream& z = *slow.inflater;
  // In zlib's terms, adding 16 accepts only a gzip wrapper, and plain 15 only a zlib one, which is
  // what "deflate" names in HTTP.
  const int window_bits = slow.codec == Codec::kGzip ? 15 + 16 : 15;
  // First pass: the decompressed length, and the check, with nothing kept.
  inflateReset2(&z, window_bits);
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  scanner.Reset(WireScanner::kUnknownLength);
  uint64_t total = 0;
  char* scratch = Scratch();
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(scratch);
    z.avail_out = kInflateChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = kInflateChunk - z.avail_out;
    total += n;
    // Tested after each chunk, so a small input that expands enormously is stopped within one
    // chunk of the limit.
    if (total > kMaxMessageBytes) return Fail(Fault::kTooLargeInflated);
    if (!scanner.Feed(std::string_view(scratch, n))) {
      wire_ = scanner.result();
      return Fail(Fault::kInvalidPayload);
    }
    if (rc == Z_STREAM_END) break;
    // A truncated stream shows up as no output with no input left, or as Z_BUF_ERROR; both are
    // reported as an unexpected EOF.
    if (rc != Z_OK || (n == 0 && z.avail_in == 0)) {
      corrupt = rc == Z_OK || rc == Z_BUF_ERROR ? "unexpected EOF"
                                                : (z.msg ? z.msg : "invalid compressed data");
      return Fail(Fault::kCorrupt);
    }
  }
  // This also refuses a second gzip member after the first.
  if (z.avail_in != 0) {
    corrupt = "data after the end of the compressed stream";
    return Fail(Fault::kCorrupt);
  }
  if (!scanner.Finish()) {
    wire_ = scanner.result();
    return Fail(Fault::kInvalidPayload);
  }
  // Second pass: the bytes themselves.
  inflateReset2(&z, window_bits);
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  if (total <= kWholeMessage) {
    // Short: handled whole, as an uncompressed message of its length.
    partial_.clear();
    AppendPrefix(partial_, total);
    partial_.resize(kPrefix + total);
    z.next_out = reinterpret_cast<Bytef*>(partial_.data() + kPrefix);
    z.avail_out = static_cast<uInt>(total);
    inflate(&z, Z_FINISH);
    std::string().swap(compressed);
    return Complete();
  }
  AppendPrefix(ready_, total);
  remaining_ = static_cast<uint32_t>(total);
  // Set before Refill, whose loop runs only while this holds.
  slow.inflating = true;
  Refill();
  return true;
}

// Inflates until at least one chunk waits. From an empty buffer, a 200 KiB message yields 64 KiB
// and stops with 136 KiB to go; 60 KiB waiting would grow to 124 KiB.
void MessageStream::Refill() {
  Slow& slow = *slow_;
  char* scratch = Scratch();
  while (slow.inflating && ready_.size() - ready_pos_ < kInflateChunk) {
    z_stream& z = *slow.inflater;
    z.next_out = reinterpret_cast<Bytef*>(scratch);
    z.avail_out = static_cast<uInt>(std::min<size_t>(kInflateChunk, remaining_));
    inflate(&z, Z_NO_FLUSH);
    const size_t n = std::min<size_t>(kInflateChunk, remaining_) - z.avail_out;
    AppendReady(std::string_view(scratch, n));
    remaining_ -= static_cast<uint32_t>(n);
    if (remaining_ == 0 || n == 0) {
      // Checked on the first pass: the same bytes come out again.
      slow.inflating = false;
      std::string().swap(slow.compressed);
      ++messages_;
    }
  }
  // Swapped out first, because Feed may meet another long compressed message and put the rest back
  // into slow.backlog. A fault found there stays in fault_.
  if (!slow.inflating && !slow.backlog.empty()) {
    std::string backlog;
    backlog.swap(slow.backlog);
    Feed(backlog);
  }
}

void MessageStream::AppendReady(std::string_view bytes) {
  // Bytes taken are dropped from the front when that saves growing the
  // buffer (and the copy that growing makes), and moves no more than was
  // taken.
  if (!keep_ && ready_pos_ > 0 && ready_pos_ >= ready_.size() / 2 &&
      ready_.size() + bytes.size() > ready_.capacity()) {
    ready_.erase(0, ready_pos_);
    ready_pos_ = 0;
  }
  ready_.append(bytes.data(), bytes.size());
}

// The caller must not take more than is waiting; n is not checked.
void MessageStream::Take(size_t n) {
  ready_pos_ += n;
  if (ready_pos_ == ready_.size() && !keep_) {
    ready_.clear();
    ready_pos_ = 0;
    // A long message being passed on fills the buffer again at once: it is
    // handed back between messages, not regrown for every batch.
    if (ready_.capacity() > kKeptReady && state_ != State::kStreaming) {
      std::string().swap(ready_);
    }
  }
  // After the buffer is emptied, so that Refill sees the room, and before Report, so that the new
  // bytes are counted.
  if (Draining()) Refill();
  Report();
}

void MessageStream::Keep(bool keep) {
  keep_ = keep;
  // Does the clearing that Take skipped while the bytes were kept.
  if (!keep_) Take(0);
}

// Passes on only the change since the last report, which is negative when the stream shrank.
void MessageStream::Report() {
  const size_t held = Held();
  if (held != reported_) {
    AddHeld(static_cast<int64_t>(held) - static_cast<int64_t>(reported_));
    reported_ = held;
  }
}

}  // namespace vantrel::grpc_proxy
