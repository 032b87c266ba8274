#pragma once

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "logger/level_logger.h"

namespace vantrel::logger {

// The level's record text ("debug" ... "fatal").
std::string_view LevelText(Level level);

// Appends `text` escaped for the inside of a JSON string: quote and backslash
// get a backslash, \n \r \t their letters, other bytes below 0x20 \u00XX, a
// byte that starts no valid UTF-8 sequence \ufffd; everything else unchanged.
void AppendJsonEscaped(std::string& out, std::string_view text);

// Appends the RFC 3339 local time with the fraction's trailing zeros dropped
// and "Z" or the zone offset as ±hh:mm.
void AppendTimeText(std::string& out, const timespec& time);

// Appends "<dir>/<file>:<line>" of the call site, or "undefined"; with
// `json` the path is escaped for a JSON string.
void AppendCallerText(std::string& out, const std::source_location& where, bool json);
// The path part of the caller text: the file path reduced to its last two
// elements; empty when the call site is unknown.
std::string_view CallerPath(const std::source_location& where);

}  // namespace vantrel::logger
