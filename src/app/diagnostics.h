#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <string>

#include "config/config.h"
#include "logger/level_logger.h"

namespace vantrel::app {

struct DiagnosticsReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string location;  // of a redirect
};

// A diagnostics page: gets the client's host (no port) and answers it.
using DiagnosticsPage = std::function<DiagnosticsReply(const std::string& remote_host)>;

// The process-wide route table of the diagnostics listener: the two read-only
// trace pages, which answer loopback clients only, and /metrics, which
// answers every client.
std::map<std::string, DiagnosticsPage> DefaultDiagnosticsRoutes();

// Logs "pprof launch at %d", then listens on every interface at
// `server.http.pprof_port` and serves the route table on the loop. A failure to
// listen or serve is one warn record.
void StartDiagnostics(boost::asio::io_context& context, const logger::LevelLogger& logger,
                      const config::Config& config);

}  // namespace vantrel::app
