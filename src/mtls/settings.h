#pragma once

#include <cstdint>
#include <string>

namespace vantrel::mtls {

// PEM material of one TLS endpoint.
struct CertificateConfig {
  std::string cert;
  std::string key;
  std::string ca_cert;
  bool enabled = false;
};

struct ServerConfig : CertificateConfig {
  int64_t port = 0;
};

struct ClientCertificate : CertificateConfig {
  bool insecure_skip_verify = false;
};

}  // namespace vantrel::mtls
