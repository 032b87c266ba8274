/*
 * Formats a time point as an HTTP date in GMT, and serves the current date from a per-thread copy,
 * rebuilt through the same formatter when the second changes, so no lock is needed.
 */
#include "http/date.h"

#include <ctime>

namespace vantrel::http {

void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point when) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); strftime would take the names from
  // the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  // Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT": 29 characters and the terminator fit.
  char text[40];
  int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                   utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                   utc.tm_sec);
  if (n > 0) out.append(text, static_cast<size_t>(n));
}

namespace {

// Formatting once per second per thread is enough: the text only changes then.
const std::string& CachedNow() {
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached.clear();
    AppendHttpDate(cached, now);
    cached_second = second;
  }
  // A later call on this thread may rewrite the string, so callers copy it at once.
  return cached;
}

}  // namespace

std::string HttpDateNow() { return CachedNow(); }

void AppendHttpDateNow(std::string& out) { out += CachedNow(); }

}  // namespace vantrel::http
