#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// Rewrites a valid payload with every top-level key in its shortest form;
// values (groups included, with whatever keys they hold) are copied unchanged.
void CanonicalizeWire(std::span<const std::string_view> segments, std::string& out);

}  // namespace vantrel::grpc_proxy
