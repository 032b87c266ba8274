#pragma once

#include <chrono>
#include <string>

namespace vantrel::http {

// Appends the time in the HTTP date format (IMF-fixdate, GMT), for example
// "Sun, 06 Nov 1994 08:49:37 GMT".
void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point when);

// The current time in the HTTP date format.
std::string HttpDateNow();
// Appends it without a temporary string (per-response hot path).
void AppendHttpDateNow(std::string& out);

}  // namespace vantrel::http
