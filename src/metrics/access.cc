#include "metrics/access.h"

#include <memory>
#include <mutex>

namespace vantrel::metrics {
namespace {

// Written once before the listeners serve (or by tests between runs).
std::mutex logger_mutex;
std::shared_ptr<const logger::LevelLogger> access_logger;

std::shared_ptr<const logger::LevelLogger> AccessLogger() {
  std::lock_guard lock(logger_mutex);
  return access_logger;
}

}  // namespace

void EnableAccessLog(const logger::LevelLogger& root) {
  {
    std::lock_guard lock(logger_mutex);
    access_logger = std::make_shared<const logger::LevelLogger>(root.Named("ACCESS"));
  }
  internal::access_log_on.store(true, std::memory_order_relaxed);
}

void DisableAccessLog() { internal::access_log_on.store(false, std::memory_order_relaxed); }

void WriteAccess(const AccessRecord& r, std::source_location where) {
  if (!AccessLogOn()) return;
  // One copy per thread: the record path takes no lock once it has one.
  thread_local std::shared_ptr<const logger::LevelLogger> log;
  if (!log) log = AccessLogger();
  if (!log) return;
  const double seconds = std::chrono::duration<double>(r.duration).count();
  using logger::Field;
  const Field status =
      r.grpc_status.empty() ? Field::Int("status", r.status) : Field::Text("status", r.grpc_status);
  const Field fields[] = {
      Field::Text("peer", r.peer),
      Field::Text("method", r.method),
      Field::Text("host", r.host),
      status,
      Field::Int("bytes_received", static_cast<int64_t>(r.received)),
      Field::Int("bytes_sent", static_cast<int64_t>(r.sent)),
      Field::Seconds("duration", seconds),
  };
  log->InfoWith(r.kind, fields, where);
}

}  // namespace vantrel::metrics
