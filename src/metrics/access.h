#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "logger/level_logger.h"
#include "metrics/metrics.h"

// Access records: one info record per finished HTTP request, tunnel and gRPC
// call, on the logger "ACCESS", when `logger.accessLog` is on.
namespace vantrel::metrics {

namespace internal {
inline std::atomic<bool> access_log_on{false};
}  // namespace internal

// Whether access records are written; a relaxed load, so that callers can
// skip gathering what a record needs when they are off.
inline bool AccessLogOn() { return internal::access_log_on.load(std::memory_order_relaxed); }

// Turns access records on, written through the child "ACCESS" of `root`. Set
// once at start-up, before any listener serves.
void EnableAccessLog(const logger::LevelLogger& root);
// Turns them off again (tests).
void DisableAccessLog();

struct AccessRecord {
  std::string_view kind;         // the message: "http", "tunnel" or "grpc"
  std::string_view peer;         // the client's host:port
  std::string_view method;       // the HTTP method or the full gRPC method
  std::string_view host;         // where the exchange went: origin, tunnel target or gateway
  int status = 0;                // HTTP status
  std::string_view grpc_status;  // a gRPC code name; replaces `status` when set
  uint64_t received = 0;         // bytes from the client
  uint64_t sent = 0;             // bytes to the client
  Clock::duration duration{};
};

// Writes the record when access records are on; its caller is the statement
// that asked for it.
void WriteAccess(const AccessRecord& record,
                 std::source_location where = std::source_location::current());

}  // namespace vantrel::metrics
