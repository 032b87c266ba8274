#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::grpc_proxy {

// Outcome of checking one payload against the Protocol Buffers wire format.
struct WireCheck {
  enum class Fault : uint8_t {
    kNone,
    kTruncated,
    kVarintOverflow,
    kFieldNumber,
    kWireType,
    kEndGroupAtTop,
    kEndGroupMismatch,
    kTooDeep,
  };
  Fault fault = Fault::kNone;
  // Whether every top-level key is written in its shortest form.
  bool canonical = true;
  // Where the fault was found, and the offending value (field number or wire type).
  uint64_t offset = 0;
  uint64_t value = 0;

  bool ok() const { return fault == Fault::kNone; }
  // The decoder's text for a fault.
  std::string Text() const;
};

// Deepest group nesting a payload may have.
inline constexpr size_t kMaxGroupDepth = 10000;
inline constexpr uint64_t kMaxFieldNumber = 536870911;

// Checks a payload given as consecutive byte segments, without copying it:
// field numbers 1 to 536870911, wire types 0, 1, 2, 3 and 5, start-group and
// end-group keys matched, groups nested at most kMaxGroupDepth deep, varints of
// at most 10 bytes that fit in 64 bits, nothing truncated.
WireCheck CheckWire(std::span<const std::string_view> segments);

// The same check over a payload whose length is known at its start but whose
// bytes come in pieces, each checked as it arrives: a fault is found in the
// first piece that shows it, at the offset and with the text CheckWire gives
// for the whole payload. Holds no payload bytes, only its place in the field
// at hand and the open groups.
class WireScanner {
 public:
  // A new payload of `length` bytes (kUnknownLength: as many as are fed).
  static constexpr uint64_t kUnknownLength = UINT64_MAX;
  void Reset(uint64_t length);
  // Checks the next bytes (at most what is left of the payload); false once a
  // fault is found, result() then telling it.
  bool Feed(std::string_view data);
  // Once every byte was fed: whatever the payload left open is a truncation.
  bool Finish();
  const WireCheck& result() const { return result_; }

 private:
  enum class State : uint8_t { kKey, kVarint, kLength, kSkip };
  bool Fail(WireCheck::Fault fault, uint64_t offset, uint64_t value = 0);
  bool OnKey(int key_length);

  State state_ = State::kKey;
  uint64_t length_ = 0;
  uint64_t offset_ = 0;     // bytes of the payload seen
  uint64_t varint_ = 0;     // the varint being read
  int varint_bytes_ = 0;    // its bytes so far
  uint64_t varint_at_ = 0;  // where it began
  uint64_t key_at_ = 0;     // where the key of the field at hand began
  uint64_t skip_ = 0;       // value bytes still to pass over
  uint64_t value_at_ = 0;   // where the value being passed over began
  std::vector<uint32_t> groups_;
  WireCheck result_;
};

// Rewrites a valid payload with every top-level key in its shortest form;
// values (groups included, with whatever keys they hold) are copied unchanged.
void CanonicalizeWire(std::span<const std::string_view> segments, std::string& out);

}  // namespace vantrel::grpc_proxy
