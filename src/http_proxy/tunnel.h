#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace vantrel::http_proxy {

// Opens a TCP connection to "host:port", trying each address of the name in
// turn, with TCP keep-alive on. Error texts read like "dial tcp: address
// example: missing port in address".
http::Task<Result<std::unique_ptr<http::Stream>>> DialTcp(std::string_view target);

// A stream that reports itself closed (PlainFd -1, operations failing) once
// Close was called, whatever the wrapped stream does. With an executor, the
// wrapped stream is destroyed there, after the work queued there before.
std::shared_ptr<http::Stream> Guard(std::unique_ptr<http::Stream> stream,
                                    boost::asio::any_io_executor executor = {});

// Copies from `source` to `destination` until the source ends or a read or
// write fails, then closes the source and the destination. Between two plain
// TCP sockets the bytes move through a pipe with splice(2) and never enter
// the process; otherwise through a copy buffer. No buffer or pipe is held
// while the source is idle (where the source can be waited on).
http::Task<void> transfer(std::shared_ptr<http::Stream> destination,
                          std::shared_ptr<http::Stream> source);

}  // namespace vantrel::http_proxy
