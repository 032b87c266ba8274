#include <grpcpp/security/server_credentials.h>

#include "base/format.h"
#include "mtls/mtls.h"
#include "mtls/pem.h"

namespace vantrel::mtls {

Result<std::shared_ptr<grpc::ServerCredentials>> ServerMTLS::LoadGRPCKeyPair() const {
  Result<KeyPair> pair = LoadX509KeyPair(config_.cert, config_.key);
  if (!pair) return Fail(pair.error());
  Result<std::string> bundle = ReadFile(config_.ca_cert);
  if (!bundle) return Fail(bundle.error());
  CertPool pool;
  if (!AppendCertsFromPEM(pool, *bundle)) {
    return Fail(Format("no CA certificate found in %s", config_.ca_cert));
  }

  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = std::move(pool.pem);
  options.pem_key_cert_pairs.push_back({pair->private_key_pem, pair->cert_chain_pem});
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::SslServerCredentials(options);
  if (!creds) return Fail("cannot build gRPC TLS credentials");
  return creds;
}

Result<std::vector<std::shared_ptr<grpc::ServerCredentials>>> ServerMTLS::GRPCServerMTLSOpts()
    const {
  auto creds = LoadGRPCKeyPair();
  if (!creds) return Fail(creds.error());
  return std::vector<std::shared_ptr<grpc::ServerCredentials>>{std::move(*creds)};
}

}  // namespace vantrel::mtls
