#pragma once

#include <string>
#include <system_error>

namespace vantrel {

// The system's reason for an errno value in the lower-case form used in every
// error text of the process ("address already in use", "connection refused").
std::string SystemErrorText(int errnum);

// The same for an error code; codes outside the system's categories keep their
// own message.
std::string SystemErrorText(const std::error_code& ec);

}  // namespace vantrel
