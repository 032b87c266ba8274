#include "http_proxy/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "mtls/pem.h"

namespace vantrel::http_proxy {

namespace asio = boost::asio;

namespace {

// Field values longer than this are refused unchecked and never kept.
constexpr size_t kMaxField = 1024;
// Outcomes kept for all loops, and per loop; a full table starts afresh.
constexpr size_t kSharedEntries = 4096;
constexpr size_t kLoopEntries = 256;
// Threads that run bcrypt checks.
constexpr int kVerifiers = 2;

std::atomic<uint64_t> next_id{1};

struct LoopCache {
  uint64_t owner = 0;
  std::unordered_map<std::string, bool> entries;
};
thread_local LoopCache loop_cache;

asio::thread_pool& Verifiers() {
  static auto* pool = new asio::thread_pool(kVerifiers);
  return *pool;
}

bool BcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2y$") || hash.starts_with("$2b$") || hash.starts_with("$2a$"));
}

// The "user:password" of a Basic credential field, or nothing.
std::optional<std::string> BasicCredentials(std::string_view field) {
  size_t space = field.find(' ');
  if (space == std::string_view::npos || !EqualFold(field.substr(0, space), "basic")) {
    return std::nullopt;
  }
  std::string_view encoded = field.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts the padding as bytes.
  size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0;
  decoded.resize(static_cast<size_t>(n) - padding);
  return decoded;
}

// crypt_r's state is large (tens of KiB): one per verifying thread.
bool Matches(const std::string& password, const std::string& hash) {
  thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (result == nullptr || result[0] == '*') return false;
  size_t length = std::strlen(result);
  return length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
}

}  // namespace

Result<std::shared_ptr<const ProxyAuth>> ProxyAuth::Load(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return Fail(Format("cannot load auth file %s: %s", path, why));
  };
  Result<std::string> content = mtls::ReadFile(path);
  if (!content) return fail(content.error().Text());
  auto auth = std::make_shared<ProxyAuth>();
  auth->id_ = next_id.fetch_add(1);
  std::string_view rest = *content;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail(Format("line %d: not of the form user:hash", line_number));
    }
    std::string_view hash = line.substr(colon + 1);
    if (!BcryptHash(hash)) return fail(Format("line %d: not a bcrypt hash", line_number));
    std::string user(line.substr(0, colon));
    if (!auth->users_.emplace(user, std::string(hash)).second) {
      return fail(Format("line %d: user %q given twice", line_number, user));
    }
    if (auth->any_hash_.empty()) auth->any_hash_ = std::string(hash);
  }
  if (auth->users_.empty()) return fail("no user:hash line");
  return std::shared_ptr<const ProxyAuth>(std::move(auth));
}

bool ProxyAuth::Verify(std::string_view field) const {
  std::optional<std::string> credentials = BasicCredentials(field);
  if (!credentials) return false;
  size_t colon = credentials->find(':');
  if (colon == std::string::npos) return false;
  std::string user = credentials->substr(0, colon);
  std::string password = credentials->substr(colon + 1);
  auto it = users_.find(user);
  if (it == users_.end()) {
    (void)Matches(password, any_hash_);
    return false;
  }
  return Matches(password, it->second);
}

http::Task<bool> ProxyAuth::VerifyElsewhere(const ProxyAuth* self, std::string field) {
  co_return self->Verify(field);
}

bool ProxyAuth::SharedLookup(const std::string& field, bool& allowed) const {
  std::lock_guard lock(mutex_);
  auto it = verified_.find(field);
  if (it == verified_.end()) return false;
  allowed = it->second;
  return true;
}

void ProxyAuth::SharedStore(const std::string& field, bool allowed) const {
  std::lock_guard lock(mutex_);
  if (verified_.size() >= kSharedEntries) verified_.clear();
  verified_[field] = allowed;
}

http::Task<bool> ProxyAuth::Allows(const http::Request& request) const {
  const http::FieldValues* values = request.header.Values("Proxy-Authorization");
  if (values == nullptr || values->size() != 1) co_return false;
  const std::string& field = values->front();
  if (field.empty() || field.size() > kMaxField) co_return false;

  LoopCache& cache = loop_cache;
  if (cache.owner != id_) {
    cache.entries.clear();
    cache.owner = id_;
  }
  if (auto it = cache.entries.find(field); it != cache.entries.end()) co_return it->second;

  bool allowed = false;
  if (!SharedLookup(field, allowed)) {
    // No temporary with a destructor in the awaited expression: g++ 12 may
    // destroy such a temporary twice.
    auto verified = asio::co_spawn(Verifiers(), VerifyElsewhere(this, field), asio::use_awaitable);
    allowed = co_await std::move(verified);
    SharedStore(field, allowed);
  }
  // The loop's table may have changed hands while the check ran elsewhere.
  LoopCache& after = loop_cache;
  if (after.owner == id_) {
    if (after.entries.size() >= kLoopEntries) after.entries.clear();
    after.entries.emplace(field, allowed);
  }
  co_return allowed;
}

}  // namespace vantrel::http_proxy
