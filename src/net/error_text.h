#pragma once

#include <boost/system/error_code.hpp>
#include <string>

// Error texts as the process words them: the system's reason in lower case
// ("connection refused", "address already in use").
namespace vantrel::net {

// The system's reason for an errno-carrying code; codes of other categories
// keep their own message.
std::string ErrorText(const boost::system::error_code& ec);

// The same with the end of a stream (plain or TLS) as "EOF": the text of a
// failed read or write.
std::string IoErrorText(const boost::system::error_code& ec);

// The code's message starting in lower case, whatever its category (the
// resolver's among others).
std::string SystemText(const boost::system::error_code& ec);

// Whether a read met the end of the stream: the peer's FIN, or a TLS peer
// that closed without its close_notify.
bool IsEndOfStream(const boost::system::error_code& ec);

}  // namespace vantrel::net
