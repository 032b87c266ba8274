/*
 * Turns Boost error codes into reason texts. Codes that carry an errno go through SystemErrorText;
 * the others keep their own message, apart from the end of a stream in IoErrorText and a leading
 * capital in SystemText.
 */
#include "net/error_text.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "base/system_error.h"

namespace vantrel::net {

namespace asio = boost::asio;

namespace {

// Other categories number their errors in their own way, so their values must not be looked up as
// errno.
bool CarriesErrno(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category();
}

}  // namespace

std::string ErrorText(const boost::system::error_code& ec) {
  if (CarriesErrno(ec)) return SystemErrorText(ec.value());
  return ec.message();
}

std::string IoErrorText(const boost::system::error_code& ec) {
  if (IsEndOfStream(ec)) return "EOF";
  return ErrorText(ec);
}

std::string SystemText(const boost::system::error_code& ec) {
  if (CarriesErrno(ec)) return SystemErrorText(ec.value());
  std::string text = ec.message();
  // A second capital suggests an acronym, left alone: "Host not found" gets a small h, "SSL error"
  // stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool IsEndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace vantrel::net
