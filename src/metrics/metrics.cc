#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel::metrics {
namespace {

// A counter written by one thread only: a load and a store, no locked
// read-modify-write. Readers on other threads see a value that was current
// a moment ago.
struct Counter {
  std::atomic<uint64_t> value{0};
  void Add(uint64_t n) {
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return value.load(std::memory_order_relaxed); }
};

// Upper bounds of the duration buckets, in seconds; +Inf follows.
constexpr std::array<double, 16> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,    10,    30,   60};

constexpr std::array<int64_t, kBounds.size()> BoundsNs() {
  std::array<int64_t, kBounds.size()> ns{};
  for (size_t i = 0; i < kBounds.size(); ++i) ns[i] = static_cast<int64_t>(kBounds[i] * 1e9);
  return ns;
}
constexpr std::array<int64_t, kBounds.size()> kBoundsNs = BoundsNs();

struct Histogram {
  // Not cumulative here: each observation lands in one bucket.
  std::array<Counter, kBounds.size() + 1> buckets;
  Counter sum_ns;
  void Observe(Clock::duration d) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 0) ns = 0;
    size_t i = 0;
    while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
    buckets[i].Add(1);
    sum_ns.Add(static_cast<uint64_t>(ns));
  }
};

// Method classes: the registered methods a proxy meets, and the rest.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr int kMethodClasses = std::size(kMethods) + 1;  // + "other"
// Status codes 100 to 599 each; others (600-999) together.
constexpr int kFirstCode = 100;
constexpr int kCodes = 500 + 1;
constexpr int kGrpcCodes = 17;
constexpr int kMaxGatewayAddresses = 64;

int CodeIndex(int status) {
  return status >= kFirstCode && status < kFirstCode + kCodes - 1 ? status - kFirstCode
                                                                  : kCodes - 1;
}

int MethodClass(std::string_view method) {
  for (int i = 0; i < static_cast<int>(std::size(kMethods)); ++i) {
    if (method == kMethods[i]) return i;
  }
  return kMethodClasses - 1;
}

struct Slot {
  std::array<Counter, kListeners> accepted, closed;
  std::array<std::array<Counter, kCodes>, kMethodClasses> requests;
  Histogram request_duration;
  Counter tunnels_opened, tunnels_closed;
  std::array<Counter, 2> tunnel_bytes;
  Histogram tunnel_setup;
  std::array<Counter, kGrpcCodes + 1> calls;
  std::array<Counter, 2> call_bytes;
  Histogram call_duration;
  // A gauge as what entered and what left each state.
  std::array<std::array<Counter, kGatewayStates>, kMaxGatewayAddresses> gateway_in, gateway_out;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> free;
  std::vector<std::string> addresses;
  std::atomic<bool> draining{false};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives as long as any thread counts
  return *registry;
}

thread_local Slot* tls_slot = nullptr;

// Gives the slot back when its thread ends.
struct SlotReturn {
  ~SlotReturn() {
    if (tls_slot == nullptr) return;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.free.push_back(tls_slot);
    tls_slot = nullptr;
  }
};

[[gnu::noinline]] Slot& AcquireSlot() {
  thread_local SlotReturn give_back;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (!r.free.empty()) {
    tls_slot = r.free.back();
    r.free.pop_back();
  } else {
    r.slots.push_back(std::make_unique<Slot>());
    tls_slot = r.slots.back().get();
  }
  (void)&give_back;
  return *tls_slot;
}

inline Slot& Local() {
  if (tls_slot == nullptr) [[unlikely]]
    return AcquireSlot();
  return *tls_slot;
}

// ---- exposition ----

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendSigned(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

struct Label {
  std::string_view name;
  std::string_view value;
};

void Sample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
            auto value) {
  out += name;
  if (labels.size() > 0) {
    out += '{';
    bool first = true;
    for (const Label& l : labels) {
      if (!first) out += ',';
      first = false;
      out.append(l.name).append("=\"");
      AppendLabelValue(out, l.value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  if constexpr (std::is_same_v<decltype(value), double>) {
    AppendDouble(out, value);
  } else if constexpr (std::is_signed_v<decltype(value)>) {
    AppendSigned(out, value);
  } else {
    AppendNumber(out, value);
  }
  out += '\n';
}

struct HistogramSum {
  std::array<uint64_t, kBounds.size() + 1> buckets{};
  uint64_t sum_ns = 0;
  void Add(const Histogram& h) {
    for (size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.buckets[i].Get();
    sum_ns += h.sum_ns.Get();
  }
};

void AppendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const HistogramSum& h) {
  Head(out, name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  char le[32];
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += h.buckets[i];
    std::string_view text(le, std::to_chars(le, le + sizeof le, kBounds[i]).ptr);
    Sample(out, bucket, {{"le", text}}, cumulative);
  }
  cumulative += h.buckets.back();
  Sample(out, bucket, {{"le", "+Inf"}}, cumulative);
  Sample(out, std::string(name) + "_sum", {}, static_cast<double>(h.sum_ns) / 1e9);
  Sample(out, std::string(name) + "_count", {}, cumulative);
}

constexpr std::string_view kListenerNames[kListeners] = {"http", "grpc", "diagnostics"};
constexpr std::string_view kStateNames[kGatewayStates] = {"idle", "connecting", "ready", "failing"};

}  // namespace

OpenConnection::OpenConnection(Listener listener) : listener_(static_cast<int>(listener)) {
  Local().accepted[listener_].Add(1);
}

OpenConnection& OpenConnection::operator=(OpenConnection&& other) noexcept {
  if (this != &other) {
    Close();
    listener_ = other.listener_;
    other.listener_ = -1;
  }
  return *this;
}

void OpenConnection::Close() {
  if (listener_ < 0) return;
  Local().closed[listener_].Add(1);
  listener_ = -1;
}

void HttpRequest(std::string_view method, int status, Clock::duration duration) {
  Slot& s = Local();
  s.requests[MethodClass(method)][CodeIndex(status)].Add(1);
  s.request_duration.Observe(duration);
}

void HttpRefused(std::string_view method, int status) {
  Local().requests[MethodClass(method)][CodeIndex(status)].Add(1);
}

void TunnelOpened(Clock::duration setup) {
  Slot& s = Local();
  s.tunnels_opened.Add(1);
  s.tunnel_setup.Observe(setup);
}

void TunnelClosed() { Local().tunnels_closed.Add(1); }

void TunnelBytes(TunnelDirection direction, uint64_t n) {
  Local().tunnel_bytes[static_cast<int>(direction)].Add(n);
}

void GrpcCall(int code, uint64_t from_caller, uint64_t to_caller, Clock::duration duration) {
  Slot& s = Local();
  s.calls[code >= 0 && code < kGrpcCodes ? code : kGrpcCodes].Add(1);
  s.call_bytes[0].Add(from_caller);
  s.call_bytes[1].Add(to_caller);
  s.call_duration.Observe(duration);
}

int GatewayAddressId(std::string_view address) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  for (size_t i = 0; i < r.addresses.size(); ++i) {
    if (r.addresses[i] == address) return static_cast<int>(i);
  }
  if (r.addresses.size() >= kMaxGatewayAddresses) return -1;
  r.addresses.emplace_back(address);
  return static_cast<int>(r.addresses.size() - 1);
}

void GatewayMoved(int address_id, GatewayState from, GatewayState to) {
  if (address_id < 0 || address_id >= kMaxGatewayAddresses) return;
  Slot& s = Local();
  if (from == to) {
    s.gateway_in[address_id][static_cast<int>(to)].Add(1);
    return;
  }
  s.gateway_out[address_id][static_cast<int>(from)].Add(1);
  s.gateway_in[address_id][static_cast<int>(to)].Add(1);
}

void GatewayGone(int address_id, GatewayState state) {
  if (address_id < 0 || address_id >= kMaxGatewayAddresses) return;
  Local().gateway_out[address_id][static_cast<int>(state)].Add(1);
}

void SetDraining(bool draining) {
  TheRegistry().draining.store(draining, std::memory_order_relaxed);
}

std::string_view GrpcCodeName(int code) {
  static constexpr std::string_view kNames[kGrpcCodes] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < kGrpcCodes ? kNames[code] : std::string_view("Unknown");
}

std::string Scrape() {
  Registry& r = TheRegistry();
  // The sums, taken under the registry's lock (threads only take it to get
  // or give back a slot).
  std::array<uint64_t, kListeners> accepted{}, closed{};
  std::vector<std::array<uint64_t, kCodes>> requests(kMethodClasses);
  HistogramSum request_duration, tunnel_setup, call_duration;
  uint64_t tunnels_opened = 0, tunnels_closed = 0;
  std::array<uint64_t, 2> tunnel_bytes{}, call_bytes{};
  std::array<uint64_t, kGrpcCodes + 1> calls{};
  std::vector<std::array<int64_t, kGatewayStates>> gateway;
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(r.mutex);
    addresses = r.addresses;
    gateway.resize(addresses.size());
    for (const auto& slot : r.slots) {
      const Slot& s = *slot;
      for (int i = 0; i < kListeners; ++i) {
        accepted[i] += s.accepted[i].Get();
        closed[i] += s.closed[i].Get();
      }
      for (int m = 0; m < kMethodClasses; ++m) {
        for (int c = 0; c < kCodes; ++c) requests[m][c] += s.requests[m][c].Get();
      }
      request_duration.Add(s.request_duration);
      tunnels_opened += s.tunnels_opened.Get();
      tunnels_closed += s.tunnels_closed.Get();
      for (int d = 0; d < 2; ++d) {
        tunnel_bytes[d] += s.tunnel_bytes[d].Get();
        call_bytes[d] += s.call_bytes[d].Get();
      }
      tunnel_setup.Add(s.tunnel_setup);
      for (int c = 0; c <= kGrpcCodes; ++c) calls[c] += s.calls[c].Get();
      call_duration.Add(s.call_duration);
      for (size_t a = 0; a < addresses.size(); ++a) {
        for (int st = 0; st < kGatewayStates; ++st) {
          gateway[a][st] += static_cast<int64_t>(s.gateway_in[a][st].Get()) -
                            static_cast<int64_t>(s.gateway_out[a][st].Get());
        }
      }
    }
  }

  std::string out;
  out.reserve(8192);
  Head(out, "vantrel_connections_accepted_total", "counter", "Connections accepted, by listener.");
  for (int i = 0; i < kListeners; ++i) {
    Sample(out, "vantrel_connections_accepted_total", {{"listener", kListenerNames[i]}},
           accepted[i]);
  }
  Head(out, "vantrel_connections_open", "gauge", "Connections open, by listener.");
  for (int i = 0; i < kListeners; ++i) {
    // Sums taken a moment apart may see a close before its accept.
    int64_t open = static_cast<int64_t>(accepted[i]) - static_cast<int64_t>(closed[i]);
    Sample(out, "vantrel_connections_open", {{"listener", kListenerNames[i]}},
           std::max<int64_t>(open, 0));
  }

  Head(out, "vantrel_http_requests_total", "counter",
       "HTTP requests answered on the proxy listener, by status code and method.");
  char code_text[8];
  for (int m = 0; m < kMethodClasses; ++m) {
    std::string_view method = m < kMethodClasses - 1 ? kMethods[m] : "other";
    for (int c = 0; c < kCodes; ++c) {
      if (requests[m][c] == 0) continue;
      std::string_view code =
          c < kCodes - 1
              ? std::string_view(
                    code_text,
                    std::to_chars(code_text, code_text + sizeof code_text, c + kFirstCode).ptr)
              : std::string_view("other");
      Sample(out, "vantrel_http_requests_total", {{"code", code}, {"method", method}},
             requests[m][c]);
    }
  }
  AppendHistogram(out, "vantrel_http_request_duration_seconds",
                  "Time from a request's head to its reply's end.", request_duration);

  Head(out, "vantrel_tunnels_opened_total", "counter", "CONNECT tunnels opened.");
  Sample(out, "vantrel_tunnels_opened_total", {}, tunnels_opened);
  Head(out, "vantrel_tunnels_open", "gauge", "CONNECT tunnels open.");
  Sample(out, "vantrel_tunnels_open", {},
         std::max<int64_t>(
             static_cast<int64_t>(tunnels_opened) - static_cast<int64_t>(tunnels_closed), 0));
  Head(out, "vantrel_tunnel_bytes_total", "counter",
       "Bytes relayed through tunnels, by direction.");
  Sample(out, "vantrel_tunnel_bytes_total", {{"direction", "client_to_origin"}}, tunnel_bytes[0]);
  Sample(out, "vantrel_tunnel_bytes_total", {{"direction", "origin_to_client"}}, tunnel_bytes[1]);
  AppendHistogram(out, "vantrel_tunnel_setup_duration_seconds",
                  "Time from a CONNECT request to the tunnel's answer.", tunnel_setup);

  Head(out, "vantrel_grpc_calls_total", "counter", "Relayed gRPC calls ended, by status code.");
  for (int c = 0; c <= kGrpcCodes; ++c) {
    if (calls[c] == 0 && c != 0) continue;
    Sample(out, "vantrel_grpc_calls_total", {{"code", GrpcCodeName(c)}}, calls[c]);
  }
  Head(out, "vantrel_grpc_bytes_total", "counter",
       "Payload bytes of ended gRPC calls, by direction.");
  Sample(out, "vantrel_grpc_bytes_total", {{"direction", "caller_to_gateway"}}, call_bytes[0]);
  Sample(out, "vantrel_grpc_bytes_total", {{"direction", "gateway_to_caller"}}, call_bytes[1]);
  AppendHistogram(out, "vantrel_grpc_call_duration_seconds",
                  "Time from a call's request head to its end.", call_duration);

  Head(out, "vantrel_gateway_connections", "gauge",
       "Gateway connections (one per event loop and address), by address and state.");
  for (size_t a = 0; a < addresses.size(); ++a) {
    for (int st = 0; st < kGatewayStates; ++st) {
      Sample(out, "vantrel_gateway_connections",
             {{"address", addresses[a]}, {"state", kStateNames[st]}},
             std::max<int64_t>(gateway[a][st], 0));
    }
  }

  Head(out, "vantrel_draining", "gauge", "1 while the process drains before it stops, else 0.");
  Sample(out, "vantrel_draining", {},
         static_cast<uint64_t>(r.draining.load(std::memory_order_relaxed) ? 1 : 0));
  return out;
}

}  // namespace vantrel::metrics
