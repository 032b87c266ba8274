#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "http/handler.h"

namespace vantrel::http_proxy {

// Who may use the proxy: the users of an htpasswd-style file, each line
// "user:hash" with a bcrypt hash ("$2y$", "$2b$" or "$2a$", as `htpasswd -B`
// writes), checked against Basic credentials in Proxy-Authorization.
//
// A bcrypt check costs tens of milliseconds: it runs on a small pool of its
// own, never on the loop that serves the request, and its outcome is kept
// per exact field value (per loop without a lock, and once for all loops), so
// that only the first use of a credential pays.
class ProxyAuth {
 public:
  // Reads the file. Errors: "cannot load auth file <path>: <why>", where why
  // names the file error or the first bad line.
  static Result<std::shared_ptr<const ProxyAuth>> Load(const std::string& path);

  // Whether the request's Proxy-Authorization carries credentials of a user
  // of the file.
  http::Task<bool> Allows(const http::Request& request) const;

 private:
  bool Verify(std::string_view field) const;
  // Verify, run on the executor it is spawned on.
  static http::Task<bool> VerifyElsewhere(const ProxyAuth* self, std::string field);
  bool SharedLookup(const std::string& field, bool& allowed) const;
  void SharedStore(const std::string& field, bool allowed) const;

  uint64_t id_ = 0;
  std::unordered_map<std::string, std::string> users_;
  std::string any_hash_;  // checked for an unknown user, which then costs the same
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, bool> verified_;
};

}  // namespace vantrel::http_proxy
