#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::http {

// The standard reason phrase of a status code, or "" when it has none.
std::string_view StatusText(int code);

// The reason phrase as written in a status line: the standard phrase, or
// "status code N" for a code without one.
std::string ReasonPhrase(int code);

// Whether a response with this status may carry a body.
inline bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// A body written for a response that may not carry one.
inline const Error kErrBodyNotAllowed(
    "http: request method or response status code does not allow body");

}  // namespace vantrel::http
