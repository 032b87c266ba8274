#pragma once

#include <string>
#include <vector>

namespace vantrel::logger {

struct WriteToFile {
  bool is_enabled = false;
  std::string path;
};

struct WriteToUDP {
  bool is_enabled = false;
  std::vector<std::string> hosts;
};

// The `logger` section of the configuration.
struct Logging {
  std::string level;
  std::string encoding;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::string request_id_field_name;
  WriteToFile write_to_file;
  WriteToUDP write_to_udp;
  std::string application_name;
  // One info record per finished HTTP request, tunnel and gRPC call.
  bool access_log = false;
};

}  // namespace vantrel::logger
