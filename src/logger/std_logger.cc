/*
 * Writes timestamped lines straight to the standard error descriptor, without stdio buffering; the
 * fatal variant prints through the same path before it ends the process.
 */
#include "logger/std_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vantrel::logger {

void StdPrint(std::string_view text) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char prefix[32];
  int n = snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<size_t>(n) : 0);
  line += text;
  if (line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes at the unsent rest and EINTR retries; other failures drop the remainder.
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void StdFatal(std::string_view text) {
  StdPrint(text);
  // _Exit runs no atexit handlers or static destructors.
  std::_Exit(1);
}

}  // namespace vantrel::logger
