// The configuration loader: the input is written as a file with each of the
// supported extensions and loaded with NewConfig (the exact YAML pass, then the
// overlay with the reader the extension picks), and is also given to every
// overlay reader directly, since text that is not YAML never reaches them
// through NewConfig. Leading lines "#!NAME=VALUE" set YAML_CONFIG_NAME for the
// environment overrides. Every call must end in a record or an error.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "config/config.h"
#include "config/overlay.h"
#include "config/readers.h"
#include "config/yaml_decode.h"

namespace {

using vantrel::config::Config;

constexpr std::string_view kTypes[] = {"yaml",       "yml",   "json", "toml",   "hcl", "tfvars",
                                       "properties", "props", "prop", "dotenv", "env", "ini"};

// Never destroyed, so that the exit handler can still read it.
const std::string& Directory() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* path =
        new std::string(std::string(base && *base ? base : "/tmp") + "/vantrel-fuzz-XXXXXX");
    FUZZ_CHECK(mkdtemp(path->data()) != nullptr, "mkdtemp %s", path->c_str());
    return path;
  }();
  return *dir;
}

void WriteFile(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "open %s", path.c_str());
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    FUZZ_CHECK(n > 0, "write %s", path.c_str());
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  // Files are removed after each use; the directory goes at exit.
  static const bool cleanup = std::atexit([] { rmdir(Directory().c_str()); }) == 0;
  (void)cleanup;
  std::string_view text(reinterpret_cast<const char*>(bytes), size);

  std::vector<std::string> names;
  std::string_view rest = text;
  while (rest.starts_with("#!")) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(2, eol == std::string_view::npos ? rest.npos : eol - 2);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq).find('\0') != line.npos ||
        line.find('\0') != line.npos) {
      continue;
    }
    std::string name = "YAML_CONFIG_" + std::string(line.substr(0, eq));
    setenv(name.c_str(), std::string(line.substr(eq + 1)).c_str(), 1);
    names.push_back(std::move(name));
  }

  for (std::string_view type : kTypes) {
    std::string path = Directory() + "/config." + std::string(type);
    WriteFile(path, text);
    auto config = vantrel::config::NewConfig(path);
    FUZZ_CHECK(config ? *config != nullptr : !config.error().Text().empty(),
               "NewConfig on .%.*s gave neither a record nor an error",
               static_cast<int>(type.size()), type.data());
    unlink(path.c_str());

    auto tree = vantrel::config::ParseSettings(type, text);
    FUZZ_CHECK(tree || !tree.error().Text().empty(), "reader %.*s: empty error",
               static_cast<int>(type.size()), type.data());
    if (tree) {
      FUZZ_CHECK(tree->AsMap() != nullptr, "reader %.*s: the root is not a map",
                 static_cast<int>(type.size()), type.data());
      Config record;
      auto decoded = vantrel::config::DecodeSettings(vantrel::config::BuildSettings(*tree), record);
      FUZZ_CHECK(decoded || !decoded.error().Text().empty(), "overlay decode: empty error");
    }
  }
  Config record;
  auto decoded = vantrel::config::DecodeYaml(text, record);
  FUZZ_CHECK(decoded || !decoded.error().Text().empty(), "yaml decode: empty error");

  for (const std::string& name : names) unsetenv(name.c_str());
  return 0;
}
