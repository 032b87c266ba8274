#include "grpc_client/connection.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <climits>

#include "base/format.h"
#include "http/proxy_env.h"
#include "mtls/pem.h"

namespace vantrel::grpc_client {
namespace {

Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const mtls::ClientCertificate& tls) {
  if (!tls.enabled) return grpc::InsecureChannelCredentials();

  Result<mtls::KeyPair> pair = mtls::LoadX509KeyPair(tls.cert, tls.key);
  if (!pair) return Fail(pair.error());
  Result<std::string> bundle = mtls::ReadFile(tls.ca_cert);
  if (!bundle) return Fail(bundle.error());
  mtls::CertPool pool;
  if (!mtls::AppendCertsFromPEM(pool, *bundle)) {
    return Fail(Format("no CA certificate found in %s", tls.ca_cert));
  }

  if (!tls.insecure_skip_verify) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(pool.pem);
    options.pem_private_key = std::move(pair->private_key_pem);
    options.pem_cert_chain = std::move(pair->cert_chain_pem);
    return grpc::SslCredentials(options);
  }

  // Chain and name go unchecked, but the client certificate is still presented.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      pool.pem, std::vector<grpc::experimental::IdentityKeyCertPair>{
                    {std::move(pair->private_key_pem), std::move(pair->cert_chain_pem)}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(std::move(provider));
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::experimental::TlsCredentials(options);
  if (!creds) return Fail("cannot build TLS credentials for the gateway");
  return creds;
}

// host:port of an address the system dials over TCP, or "" when the address
// names a scheme that does not (unix sockets and the like).
std::string DialedHostPort(const std::string& address) {
  std::string_view a = address;
  if (a.starts_with("dns:")) {
    a.remove_prefix(4);
    if (a.starts_with("//")) {
      a.remove_prefix(2);
      size_t slash = a.find('/');
      a = slash == std::string_view::npos ? std::string_view() : a.substr(slash + 1);
    }
    return std::string(a);
  }
  for (std::string_view scheme :
       {"unix:", "unix-abstract:", "ipv4:", "ipv6:", "vsock:", "passthrough:"}) {
    if (a.starts_with(scheme)) {
      if (scheme != "passthrough:") return "";
      a.remove_prefix(scheme.size());
      if (a.starts_with("///")) a.remove_prefix(3);
      return std::string(a);
    }
  }
  return address;
}

// The proxy as gRPC's channel argument takes it: http://[userinfo@]host:port.
std::string ChannelProxyUri(std::string_view proxy_url) {
  size_t sep = proxy_url.find("://");
  std::string_view rest = sep == std::string_view::npos ? proxy_url : proxy_url.substr(sep + 3);
  return "http://" + std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

GatewayConnection::GatewayConnection(std::vector<Endpoint> endpoints)
    : endpoints_(std::move(endpoints)) {}

GatewayConnection::~GatewayConnection() = default;

grpc::GenericStub* GatewayConnection::Pick() {
  const size_t n = endpoints_.size();
  if (n == 0) return nullptr;
  if (n == 1) return endpoints_[0].stub.get();
  const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
  // Next ready channel in turn; else the next one still trying, where the call
  // waits for the connection; else the next one, which fails the call at once.
  size_t trying = n;
  for (size_t i = 0; i < n; ++i) {
    size_t k = static_cast<size_t>((start + i) % n);
    grpc_connectivity_state state = endpoints_[k].channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return endpoints_[k].stub.get();
    if (trying == n && state != GRPC_CHANNEL_TRANSIENT_FAILURE && state != GRPC_CHANNEL_SHUTDOWN) {
      trying = k;
    }
  }
  return endpoints_[trying == n ? start % n : trying].stub.get();
}

Result<std::shared_ptr<GatewayConnection>> New(const GRPCConfig& config) {
  Result<std::shared_ptr<grpc::ChannelCredentials>> creds = Credentials(config.tls);
  if (!creds) return Fail(creds.error());

  http::ProxySelector proxies(http::ProxyEnvironment::FromEnvironment());
  std::vector<GatewayConnection::Endpoint> endpoints;
  for (const std::string& address : config.addresses) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    // The proxy decision is ours: the library's own reading of the environment
    // knows no upper-case names, no CIDR ranges and no loopback exemption.
    std::string proxy;
    if (std::string host_port = DialedHostPort(address); !host_port.empty()) {
      if (Result<std::string> chosen = proxies.ProxyFor("https", host_port); chosen) {
        proxy = *chosen;
      }
    }
    if (proxy.empty()) {
      args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    } else {
      args.SetString(GRPC_ARG_HTTP_PROXY, ChannelProxyUri(proxy));
    }
    GatewayConnection::Endpoint endpoint;
    endpoint.address = address;
    endpoint.channel = grpc::CreateCustomChannel(address, *creds, args);
    if (!endpoint.channel) return Fail(Format("cannot create a channel to %q", address));
    endpoint.stub = std::make_unique<grpc::GenericStub>(endpoint.channel);
    // Connecting starts now, in the background.
    endpoint.channel->GetState(true);
    endpoints.push_back(std::move(endpoint));
  }
  return std::make_shared<GatewayConnection>(std::move(endpoints));
}

}  // namespace vantrel::grpc_client
