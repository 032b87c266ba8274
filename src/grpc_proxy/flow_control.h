#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

namespace vantrel::grpc_proxy {

// Whose window a byte taken from a sender holds until it is passed on. A
// caller's bytes hold its stream's and its connection's, so a caller
// connection never has more than its connection window waiting here. The
// gateway connection carries every caller's calls on the loop: its
// connection credit goes back as bytes arrive, and a caller that reads
// slowly holds back only its own stream, never the others' calls.
enum class Held : uint8_t { kStreamAndConnection, kStream };

// When a direction of a call gives its sender back the flow-control credit
// for bytes it has taken: at once, unless the other side lags behind, so that
// a slow reader holds back a fast writer.
class CreditPolicy {
 public:
  // Bytes waiting for the other side beyond which a direction stops giving
  // back credit: a direction holds at most this and one flow-control window.
  static constexpr size_t kHighWater = 64 << 10;
  // Bytes all calls together may hold before directions with bytes waiting
  // stop giving back credit until the other side has taken them.
  static constexpr int64_t kHeldCap = int64_t{256} << 20;

  constexpr CreditPolicy() = default;
  constexpr CreditPolicy(size_t high_water, int64_t held_cap)
      : high_water_(high_water), held_cap_(held_cap) {}

  // Whether `owed` bytes of credit go back now, with `waiting` bytes of the
  // direction not yet taken by the other side and `held_by_all` held by
  // every call of the process.
  constexpr bool MayCredit(size_t owed, size_t waiting, int64_t held_by_all) const {
    if (owed == 0 || waiting >= high_water_) return false;
    // Past the cap a direction gets credit only once the other side has
    // taken what waits: what it holds then is one message being assembled at
    // most, and it would never complete without.
    return waiting == 0 || held_by_all <= held_cap_;
  }

 private:
  size_t high_water_ = kHighWater;
  int64_t held_cap_ = kHeldCap;
};

// Gives back credit for `n` bytes of stream `id` that the call took, dropped
// or never needs.
inline void Release(nghttp2_session* session, int32_t id, size_t n, Held held) {
  if (held == Held::kStream) {
    nghttp2_session_consume_stream(session, id, n);
  } else {
    nghttp2_session_consume(session, id, n);
  }
}

}  // namespace vantrel::grpc_proxy
