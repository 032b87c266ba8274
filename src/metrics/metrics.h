#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Counts of what the process serves, for /metrics on the diagnostics
// listener. Every thread counts into its own slot (plain loads and stores of
// its own atomics: no lock and no shared cache line on the hot path); a scrape
// sums the slots. A thread's slot outlives it: the next thread takes it over
// and counts on, so nothing counted is ever lost.
namespace vantrel::metrics {

using Clock = std::chrono::steady_clock;

enum class Listener : uint8_t { kHttp, kGrpc, kDiagnostics };
inline constexpr int kListeners = 3;

// One accepted connection of a listener, counted open until this is
// destroyed. Moves with the connection: whoever ends up holding the socket
// holds it too.
class OpenConnection {
 public:
  OpenConnection() = default;
  explicit OpenConnection(Listener listener);
  OpenConnection(OpenConnection&& other) noexcept : listener_(other.listener_) {
    other.listener_ = -1;
  }
  OpenConnection& operator=(OpenConnection&& other) noexcept;
  ~OpenConnection() { Close(); }

  void Close();

 private:
  int listener_ = -1;
};

// An HTTP request answered with `status`, head received to reply complete.
void HttpRequest(std::string_view method, int status, Clock::duration duration);
// A request the server refused before it reached the proxy (no duration).
void HttpRefused(std::string_view method, int status);

enum class TunnelDirection : uint8_t { kClientToOrigin, kOriginToClient };
// A tunnel opened: `setup` from the CONNECT request to the answer sent.
void TunnelOpened(Clock::duration setup);
void TunnelClosed();
void TunnelBytes(TunnelDirection direction, uint64_t n);

// A relayed gRPC call ended with `code` (a gRPC status code), with the
// payload bytes each way.
void GrpcCall(int code, uint64_t from_caller, uint64_t to_caller, Clock::duration duration);

// Gateway connections, one per event loop and address, by state.
enum class GatewayState : uint8_t { kIdle, kConnecting, kReady, kFailing };
inline constexpr int kGatewayStates = 4;
// The number that names an address in GatewayMoved; -1 when too many
// addresses are known already (such an address is not counted).
int GatewayAddressId(std::string_view address);
// One loop's connection to the address left state `from` for `to`; a new one
// enters with `from` == `to`.
void GatewayMoved(int address_id, GatewayState from, GatewayState to);
// A loop's connection to the address is gone for good (its loop ends).
void GatewayGone(int address_id, GatewayState state);

// The drain state: 1 while the process drains before it stops.
void SetDraining(bool draining);

// All families in the Prometheus text format, version 0.0.4.
std::string Scrape();
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The gRPC name of a status code ("OK", "Unavailable"); "Unknown" past 16.
std::string_view GrpcCodeName(int code);

}  // namespace vantrel::metrics
