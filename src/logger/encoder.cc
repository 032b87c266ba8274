/*
 * Supplies the text pieces of a log record: level names, JSON escapes, timestamps and call sites.
 * A timestamp is put together from a per-thread copy of the last second's date, time and zone,
 * with the record's own fraction placed between them. A call site is first shortened to its last
 * two path elements and, for JSON, passes through the same escaping as any other string.
 */
#include "logger/encoder.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace vantrel::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes `value` as exactly `width` decimal digits.
inline char* PutDigits(char* p, unsigned value, int width) {
  // Filling from the right lets each remainder become a digit, so 7 at width 2 gives "07". Digits
  // beyond `width` would be dropped, so callers pass values that fit.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Local date, time and zone of one second, kept per thread: the zone lookup
// then happens once per second instead of once per record.
struct SecondCache {
  time_t second = 0;
  // Second 0 is a real time, so the zero default of `second` cannot mark an empty cache.
  bool valid = false;
  char date_time[32];  // "YYYY-MM-DDTHH:MM:SS"
  // The buffers are not null-terminated; the lengths say where their text ends.
  size_t date_time_len = 0;
  char zone[8];  // "Z" or "+hh:mm"
  size_t zone_len = 0;
};

void FillSecond(SecondCache& cache, time_t second) {
  struct tm local;
  if (localtime_r(&second, &local) == nullptr) {
    memset(&local, 0, sizeof local);
  }
  char* p = cache.date_time;
  int year = local.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    p = PutDigits(p, static_cast<unsigned>(year), 4);
  } else {
    // Other years take their natural length. An int needs at most 11 characters, and the rest of
    // the text adds 15, which fits the 32 bytes.
    p = std::to_chars(p, cache.date_time + 12, year).ptr;
  }
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(local.tm_mon + 1), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(local.tm_mday), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned>(local.tm_hour), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(local.tm_min), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned>(local.tm_sec), 2);
  cache.date_time_len = static_cast<size_t>(p - cache.date_time);

  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes, written as +05:30.
  long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    cache.zone[0] = 'Z';
    cache.zone_len = 1;
  } else {
    char* z = cache.zone;
    *z++ = offset_minutes < 0 ? '-' : '+';
    // The sign is already written, so the division works on the magnitude: -180 becomes 3 and 0,
    // giving -03:00.
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    z = PutDigits(z, static_cast<unsigned>(offset_minutes / 60 % 100), 2);
    *z++ = ':';
    z = PutDigits(z, static_cast<unsigned>(offset_minutes % 60), 2);
    cache.zone_len = static_cast<size_t>(z - cache.zone);
  }
  cache.second = second;
  cache.valid = true;
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kDPanic:
      return "dpanic";
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
  }
  // Reached only by a value that is none of the enumerators.
  return "info";
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
  const char* data = text.data();
  size_t n = text.size();
  // Bytes from `start` up to `i` need no change and are not yet copied; they go out in one append
  // when an escape or the end is reached. For a"b, the quote flushes "a", and the final append
  // adds "b".
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(text.substr(i));
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(data + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out += "\\ufffd";
        }
        break;
    }
    ++i;
    start = i;
  }
  out.append(data + start, n - start);
}

void AppendTimeText(std::string& out, const timespec& time) {
  thread_local SecondCache cache;
  if (!cache.valid || cache.second != time.tv_sec) FillSecond(cache, time.tv_sec);
  char buf[64];
  memcpy(buf, cache.date_time, cache.date_time_len);
  char* p = buf + cache.date_time_len;
  auto nanos = static_cast<unsigned>(time.tv_nsec);
  // All nine digits are written first so that leading zeros keep their place: 100 ns becomes
  // 000000100, then 0000001. As the value is not zero, trimming stops at a digit and never leaves
  // a bare point.
  if (nanos != 0) {
    *p++ = '.';
    char* digits = p;
    p = PutDigits(p, nanos, 9);
    while (p > digits && p[-1] == '0') --p;
  }
  memcpy(p, cache.zone, cache.zone_len);
  p += cache.zone_len;
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string_view CallerPath(const std::source_location& where) {
  const char* file = where.file_name();
  if (file == nullptr || *file == '\0') return {};
  std::string_view path(file);
  size_t last = path.rfind('/');
  // Without a directory part the path is returned whole. The test for 0 also keeps `last - 1` from
  // wrapping around.
  if (last == std::string_view::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  if (before == std::string_view::npos) return path;
  return path.substr(before + 1);
}

void AppendCallerText(std::string& out, const std::source_location& where, bool json) {
  std::string_view path = CallerPath(where);
  if (path.empty()) {
    out += "undefined";
    return;
  }
  if (json) {
    AppendJsonEscaped(out, path);
  } else {
    out += path;
  }
  char buf[16];
  buf[0] = ':';
  char* end = std::to_chars(buf + 1, buf + sizeof buf, where.line()).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace vantrel::logger
