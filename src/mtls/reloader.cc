#include "mtls/reloader.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"

namespace vantrel::mtls {

Result<Material> LoadMaterial(const CertificateConfig& files) {
  Result<std::string> cert = ReadFile(files.cert);
  if (!cert) return Fail(cert.error());
  Result<std::string> key = ReadFile(files.key);
  if (!key) return Fail(key.error());
  Result<KeyPair> pair = X509KeyPair(*cert, *key);
  if (!pair) return Fail(Format("%s with %s: %s", files.cert, files.key, pair.error()));
  Result<std::string> bundle = ReadFile(files.ca_cert);
  if (!bundle) return Fail(bundle.error());
  Material material{std::move(*pair), {}};
  if (!AppendCertsFromPEM(material.pool, *bundle)) {
    return Fail(Format("no CA certificate found in %s", files.ca_cert));
  }
  return material;
}

bool FileStamp::operator==(const FileStamp& o) const {
  return present == o.present && device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  FileStamp stamp;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

Reloader& Reloader::Process() {
  static Reloader* reloader = new Reloader;
  return *reloader;
}

std::vector<FileStamp> Reloader::Stamps(const std::vector<std::string>& paths) {
  std::vector<FileStamp> stamps;
  stamps.reserve(paths.size());
  for (const std::string& path : paths) stamps.push_back(StampOf(path));
  return stamps;
}

int Reloader::Add(std::string what, CertificateConfig files, Install install) {
  std::vector<std::string> paths{files.cert, files.key, files.ca_cert};
  return AddFiles("TLS material of the " + what, std::move(paths),
                  [files = std::move(files), install = std::move(install)]() -> Result<void> {
                    Result<Material> material = LoadMaterial(files);
                    if (!material) return Fail(material.error());
                    return install(*material);
                  });
}

int Reloader::AddFiles(std::string what, std::vector<std::string> paths, Rebuild rebuild) {
  auto entry = std::make_unique<Entry>();
  entry->what = std::move(what);
  entry->loaded = Stamps(paths);
  entry->paths = std::move(paths);
  entry->rebuild = std::move(rebuild);
  std::lock_guard lock(mutex_);
  entry->id = next_id_++;
  entries_.push_back(std::move(entry));
  return entries_.back()->id;
}

void Reloader::Remove(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const std::unique_ptr<Entry>& e) { return e->id == id; });
}

bool Reloader::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

void Reloader::Run(Entry& entry, std::vector<FileStamp> stamps, const logger::LevelLogger& logger) {
  entry.pending.clear();
  if (Result<void> rebuilt = entry.rebuild(); !rebuilt) {
    entry.failed = std::move(stamps);
    logger.Errorf("cannot reload the %s, keeping the one in use: %v", entry.what, rebuilt.error());
    return;
  }
  entry.failed.clear();
  entry.loaded = std::move(stamps);
  logger.Infof("reloaded the %s", entry.what);
}

void Reloader::ReloadAll(const logger::LevelLogger& logger) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) Run(*entry, Stamps(entry->paths), logger);
}

void Reloader::Check(const logger::LevelLogger& logger) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    std::vector<FileStamp> stamps = Stamps(entry->paths);
    if (stamps == entry->loaded || stamps == entry->failed) {
      // Unchanged, or the failure was reported already.
      entry->pending.clear();
      continue;
    }
    if (stamps != entry->pending) {
      entry->pending = std::move(stamps);
      continue;
    }
    Run(*entry, std::move(stamps), logger);
  }
}

}  // namespace vantrel::mtls
