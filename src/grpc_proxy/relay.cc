#include "grpc_proxy/relay.h"

#include <grpc/compression.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <vector>

#include "base/format.h"
#include "grpc_proxy/wire.h"

// gRPC takes the caller's "grpc-encoding" out of the metadata it shows the
// application and keeps it on the call; this exported accessor of the library
// is the only way to read it back.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace vantrel::grpc_proxy {
namespace {

constexpr std::string_view kUnmarshalFailed = "grpc: failed to unmarshal the received message: ";

// Scratch space of one direction, reused for every message of the call.
struct Scratch {
  std::vector<grpc::Slice> slices;
  std::vector<std::string_view> segments;
  std::string rewritten;
};

// Checks a received payload. Returns the buffer to forward: the received one
// itself when its top-level keys are all minimal, else `out` holding the
// payload with those keys shortened; null when it is not valid wire format.
const grpc::ByteBuffer* CheckedPayload(grpc::ByteBuffer& in, grpc::ByteBuffer& out,
                                       Scratch& scratch, WireCheck& check) {
  if (!in.Valid()) {
    grpc::Slice empty;
    out = grpc::ByteBuffer(&empty, 1);
    return &out;
  }
  scratch.segments.clear();
  (void)in.Dump(&scratch.slices);
  for (const grpc::Slice& s : scratch.slices) {
    scratch.segments.emplace_back(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  check = CheckWire(scratch.segments);
  const grpc::ByteBuffer* result = &in;
  if (!check.ok()) {
    result = nullptr;
  } else if (!check.canonical) {
    CanonicalizeWire(scratch.segments, scratch.rewritten);
    grpc::Slice slice(scratch.rewritten);
    out = grpc::ByteBuffer(&slice, 1);
    result = &out;
  }
  scratch.slices.clear();
  return result;
}

// Go-style: the name, less one leading "/", must still hold a "/".
bool WellFormedMethod(std::string_view method) {
  if (method.starts_with('/')) method.remove_prefix(1);
  return method.find('/') != std::string_view::npos;
}

class Call;

class ServerHalf final : public grpc::ServerGenericBidiReactor {
 public:
  explicit ServerHalf(Call& call) : call_(call) {}
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  Call& call_;
};

class ClientHalf final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit ClientHalf(Call& call) : call_(call) {}
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  Call& call_;
};

// One relayed call: the server half facing the caller and the client half
// facing the gateway, with one read and one write in flight per direction.
//
// The client half holds two holds, one per direction, so that its OnDone (which
// carries the gateway's status) comes only once neither direction will touch it
// again. Server operations are counted while they are being started or (for
// writes) in flight; Finish waits until none is, so that it never races a
// write, and no operation starts once Finish has been asked for.
class Call {
 public:
  Call(grpc::GenericCallbackServerContext* context, const StreamDirector& director)
      : server_context_(context), director_(director), server_(*this), client_(*this) {}

  ServerHalf* Begin(std::shared_ptr<Call> self);

  // Caller to gateway.
  void OnServerReadDone(bool ok);
  void OnClientWriteDone(bool ok);
  void OnClientWritesDoneDone();
  // Gateway to caller.
  void OnClientInitialMetadata(bool ok);
  void OnClientReadDone(bool ok);
  void OnServerWriteDone(bool ok);
  // Ends.
  void OnClientDone(const grpc::Status& status);
  void OnServerCancel() {
    if (client_context_) client_context_->TryCancel();
  }
  void OnServerDone() { std::shared_ptr<Call> last = std::move(keep_server_); }

 private:
  enum class Up : uint8_t { kReading, kWriting, kClosing, kReleased };
  static constexpr uint32_t kFinishRequested = 1u << 31;
  static constexpr uint32_t kBusy = kFinishRequested - 1;

  void StartServerRead();
  // Stops the caller-to-gateway direction if it waits for the caller.
  void ReleaseUpIfReading() {
    Up expected = Up::kReading;
    if (up_.compare_exchange_strong(expected, Up::kReleased)) client_.RemoveHold();
  }
  void EndDown() {
    down_ended_.store(true);
    // The gateway's outcome must not wait for the caller's next message.
    ReleaseUpIfReading();
    client_.RemoveHold();
  }

  bool BeginServerOp() {
    uint32_t state = server_ops_.load();
    do {
      if (state & kFinishRequested) return false;
    } while (!server_ops_.compare_exchange_weak(state, state + 1));
    return true;
  }
  void EndServerOp() {
    uint32_t before = server_ops_.fetch_sub(1);
    if ((before & kFinishRequested) && (before & kBusy) == 1) DoFinish();
  }
  // The first status asked for wins.
  void RequestFinish(grpc::Status status, bool gateway_trailers) {
    if (finish_claimed_.exchange(true)) return;
    pending_status_ = std::move(status);
    pending_trailers_ = gateway_trailers;
    uint32_t before = server_ops_.fetch_or(kFinishRequested);
    if ((before & kBusy) == 0) DoFinish();
  }
  void DoFinish();
  // The caller's status is claimed before the outgoing call is cancelled, so
  // that the cancellation's own outcome cannot overtake it.
  void FailUnmarshal(const WireCheck& check) {
    RequestFinish(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(kUnmarshalFailed) + check.Text()),
        false);
    client_context_->TryCancel();
  }

  grpc::GenericCallbackServerContext* const server_context_;
  const StreamDirector& director_;
  std::unique_ptr<grpc::ClientContext> client_context_;
  ServerHalf server_;
  ClientHalf client_;
  std::shared_ptr<Call> keep_server_;
  std::shared_ptr<Call> keep_client_;

  grpc::ByteBuffer up_in_, up_out_, down_in_, down_out_;
  Scratch up_scratch_, down_scratch_;

  std::atomic<Up> up_{Up::kReading};
  std::atomic<bool> down_ended_{false};
  // Touched only by the gateway-to-caller chain of callbacks, one at a time.
  bool have_headers_ = false;
  bool first_response_ = true;

  std::atomic<uint32_t> server_ops_{0};
  std::atomic<bool> finish_claimed_{false};
  grpc::Status pending_status_;
  bool pending_trailers_ = false;
};

ServerHalf* Call::Begin(std::shared_ptr<Call> self) {
  keep_server_ = self;
  const std::string& method = server_context_->method();
  if (method.empty()) {
    RequestFinish(
        grpc::Status(grpc::StatusCode::INTERNAL, "lowLevelServerStream not exists in context"),
        false);
    return &server_;
  }
  if (!WellFormedMethod(method)) {
    RequestFinish(
        grpc::Status(grpc::StatusCode::UNIMPLEMENTED, Format("malformed method name: %q", method)),
        false);
    return &server_;
  }
  // The listener refuses compressed calls by itself, but a call it has refused
  // can still be handed over when its refusal and its arrival cross; refuse
  // it here too, before any outgoing call.
  grpc_compression_algorithm encoding =
      grpc_call_test_only_get_compression_algorithm(server_context_->c_call());
  if (const char* name = nullptr;
      encoding != GRPC_COMPRESS_NONE && grpc_compression_algorithm_name(encoding, &name)) {
    RequestFinish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                               Format("grpc: Decompressor is not installed for grpc-encoding %q",
                                      std::string_view(name))),
                  false);
    return &server_;
  }
  std::expected<Route, grpc::Status> route = director_(*server_context_, method);
  if (!route) {
    RequestFinish(std::move(route.error()), false);
    return &server_;
  }
  grpc::GenericStub* stub = route->connection ? route->connection->Pick() : nullptr;
  if (stub == nullptr) {
    RequestFinish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no gateway address to connect to"),
                  false);
    return &server_;
  }
  client_context_ = std::move(route->context);
  keep_client_ = std::move(self);
  stub->PrepareBidiStreamingCall(client_context_.get(), method, grpc::StubOptions(), &client_);
  client_.AddMultipleHolds(2);
  client_.StartCall();
  StartServerRead();
  return &server_;
}

void Call::StartServerRead() {
  if (!BeginServerOp()) {
    ReleaseUpIfReading();
    return;
  }
  server_.StartRead(&up_in_);
  EndServerOp();
}

void Call::OnServerReadDone(bool ok) {
  if (up_.load() != Up::kReading) return;
  if (!ok) {
    // A caller that went away is not a half-close: the outgoing call is
    // cancelled instead (OnCancel).
    if (server_context_->IsCancelled()) {
      ReleaseUpIfReading();
      return;
    }
    // The caller half-closed: half-close towards the gateway.
    Up expected = Up::kReading;
    if (up_.compare_exchange_strong(expected, Up::kClosing)) client_.StartWritesDone();
    return;
  }
  WireCheck check;
  const grpc::ByteBuffer* payload = CheckedPayload(up_in_, up_out_, up_scratch_, check);
  if (payload == nullptr) {
    FailUnmarshal(check);
    ReleaseUpIfReading();
    return;
  }
  Up expected = Up::kReading;
  if (up_.compare_exchange_strong(expected, Up::kWriting)) client_.StartWrite(payload);
}

void Call::OnClientWriteDone(bool ok) {
  if (!ok) {
    // The gateway has ended the call; its outcome comes with OnDone.
    up_.store(Up::kReleased);
    client_.RemoveHold();
    return;
  }
  up_.store(Up::kReading);
  if (down_ended_.load()) {
    ReleaseUpIfReading();
    return;
  }
  StartServerRead();
}

void Call::OnClientWritesDoneDone() {
  up_.store(Up::kReleased);
  client_.RemoveHold();
}

void Call::OnClientInitialMetadata(bool ok) {
  // False for a trailers-only answer: its metadata arrives as trailers.
  have_headers_ = ok;
  client_.StartRead(&down_in_);
}

void Call::OnClientReadDone(bool ok) {
  if (!ok) {
    EndDown();
    return;
  }
  WireCheck check;
  const grpc::ByteBuffer* payload = CheckedPayload(down_in_, down_out_, down_scratch_, check);
  if (payload == nullptr) {
    FailUnmarshal(check);
    EndDown();
    return;
  }
  if (!BeginServerOp()) {
    client_context_->TryCancel();
    EndDown();
    return;
  }
  if (first_response_) {
    // The gateway's headers go out with its first message, never without one.
    first_response_ = false;
    if (have_headers_) {
      for (const auto& [key, value] : client_context_->GetServerInitialMetadata()) {
        std::string_view k(key.data(), key.size());
        if (IsReservedKey(k)) continue;
        server_context_->AddInitialMetadata(std::string(k),
                                            std::string(value.data(), value.size()));
      }
    }
  }
  server_.StartWrite(payload);
}

void Call::OnServerWriteDone(bool ok) {
  EndServerOp();
  if (!ok) {
    client_context_->TryCancel();
    EndDown();
    return;
  }
  client_.StartRead(&down_in_);
}

void Call::OnClientDone(const grpc::Status& status) {
  RequestFinish(status, true);
  std::shared_ptr<Call> last = std::move(keep_client_);
}

void Call::DoFinish() {
  if (pending_trailers_) {
    for (const auto& [key, value] : client_context_->GetServerTrailingMetadata()) {
      std::string_view k(key.data(), key.size());
      // The details travel inside the status; copying them too would send them twice.
      if (IsReservedKey(k) || k == "grpc-status-details-bin") continue;
      server_context_->AddTrailingMetadata(std::string(k), std::string(value.data(), value.size()));
    }
  }
  // Whatever is still open of the outgoing call ends with the caller's.
  if (client_context_) client_context_->TryCancel();
  server_.Finish(pending_status_.ok() ? grpc::Status::OK : std::move(pending_status_));
}

void ServerHalf::OnReadDone(bool ok) { call_.OnServerReadDone(ok); }
void ServerHalf::OnWriteDone(bool ok) { call_.OnServerWriteDone(ok); }
void ServerHalf::OnCancel() { call_.OnServerCancel(); }
void ServerHalf::OnDone() { call_.OnServerDone(); }

void ClientHalf::OnReadInitialMetadataDone(bool ok) { call_.OnClientInitialMetadata(ok); }
void ClientHalf::OnReadDone(bool ok) { call_.OnClientReadDone(ok); }
void ClientHalf::OnWriteDone(bool ok) { call_.OnClientWriteDone(ok); }
void ClientHalf::OnWritesDoneDone(bool) { call_.OnClientWritesDoneDone(); }
void ClientHalf::OnDone(const grpc::Status& status) { call_.OnClientDone(status); }

class Handler final : public grpc::CallbackGenericService {
 public:
  explicit Handler(StreamDirector director) : director_(std::move(director)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    auto call = std::make_shared<Call>(context, director_);
    return call->Begin(call);
  }

 private:
  const StreamDirector director_;
};

}  // namespace

bool IsReservedKey(std::string_view key) {
  if (key.starts_with(':')) return true;
  for (std::string_view reserved :
       {"content-type", "user-agent", "te", "grpc-status", "grpc-message", "grpc-message-type",
        "grpc-timeout", "grpc-encoding"}) {
    if (key == reserved) return true;
  }
  return false;
}

std::unique_ptr<grpc::CallbackGenericService> TransparentHandler(StreamDirector director) {
  return std::make_unique<Handler>(std::move(director));
}

StreamDirector NewStreamDirector(std::shared_ptr<grpc_client::GatewayConnection> connection) {
  return [connection = std::move(connection)](
             grpc::CallbackServerContext& incoming,
             const std::string&) -> std::expected<Route, grpc::Status> {
    Route route;
    route.context = grpc::ClientContext::FromCallbackServerContext(incoming);
    // A copy of the caller's metadata, less what the gRPC layer writes itself.
    for (const auto& [key, value] : incoming.client_metadata()) {
      std::string_view k(key.data(), key.size());
      if (IsReservedKey(k)) continue;
      route.context->AddMetadata(std::string(k), std::string(value.data(), value.size()));
    }
    route.connection = connection.get();
    return route;
  };
}

}  // namespace vantrel::grpc_proxy
