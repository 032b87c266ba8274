#pragma once

#include <string_view>

namespace vantrel::logger {

// The standard line logger: "YYYY/MM/DD HH:MM:SS text\n" on standard error,
// in local time, written with one write.
void StdPrint(std::string_view text);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void StdFatal(std::string_view text);

}  // namespace vantrel::logger
