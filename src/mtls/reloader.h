#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "logger/level_logger.h"
#include "mtls/pem.h"
#include "mtls/settings.h"

namespace boost::asio::ssl {
class context;
}

namespace vantrel::mtls {

// The PEM material of one TLS endpoint as a reload reads it: the key pair and
// a CA pool that holds at least one certificate.
struct Material {
  KeyPair pair;
  CertPool pool;
};

// Reads `cert`, `key` and `ca`; every error names the file it is about.
Result<Material> LoadMaterial(const CertificateConfig& files);

// The TLS settings of the HTTPS listener and of the gRPC listener, from
// loaded material.
Result<std::shared_ptr<boost::asio::ssl::context>> HttpsServerSettings(const KeyPair& pair,
                                                                       const CertPool& pool);
Result<std::shared_ptr<boost::asio::ssl::context>> GrpcServerSettings(const KeyPair& pair,
                                                                      const CertPool& pool);

// What identifies a file's content without reading it: the file a path leads
// to (following links, so that a swapped symbolic link counts as a change)
// and its size and times.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};
FileStamp StampOf(const std::string& path);

// What the process reads from files after start: the TLS material of its
// endpoints and the proxy's auth file, rebuilt on demand (SIGHUP) and when
// their files change on disk. A rebuild that fails keeps what is in use and
// is reported once, as one error record.
class Reloader {
 public:
  // Builds the new settings from the material and puts them in place.
  using Install = std::function<Result<void>(const Material&)>;
  // Reads the files again and puts what they give in place.
  using Rebuild = std::function<Result<void>()>;

  static Reloader& Process();

  // `what` names the endpoint in records ("HTTPS listener"). The files were
  // read just now; later changes count. Returns the registration's id.
  int Add(std::string what, CertificateConfig files, Install install);
  // The same for other files: `what` names them in records ("auth file").
  int AddFiles(std::string what, std::vector<std::string> paths, Rebuild rebuild);
  void Remove(int id);
  bool empty() const;

  // Rebuilds every endpoint now.
  void ReloadAll(const logger::LevelLogger& logger);
  // Looks at the files: an endpoint whose files changed is rebuilt once they
  // have stayed the same for one more look, so that a cert and key written
  // one after the other are taken together.
  void Check(const logger::LevelLogger& logger);

 private:
  struct Entry {
    int id;
    std::string what;
    std::vector<std::string> paths;
    Rebuild rebuild;
    std::vector<FileStamp> loaded, pending, failed;
  };

  static std::vector<FileStamp> Stamps(const std::vector<std::string>& paths);
  static void Run(Entry& entry, std::vector<FileStamp> stamps, const logger::LevelLogger& logger);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int next_id_ = 1;
};

}  // namespace vantrel::mtls
