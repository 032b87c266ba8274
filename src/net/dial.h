#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dial_policy.h"
#include "runtime/task.h"

namespace vantrel::net {

// Opens a TCP connection to "host:port": a literal address at once, a name
// through the resolver, its addresses tried in turn; TCP keep-alive on with
// the given period. A zero time limit means none. Error texts read like
// "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp: lookup nowhere.invalid: no such host". With a policy, addresses
// it refuses are not dialed; when none is left to try the failure is the
// refusal (IsForbidden).
runtime::Task<Result<boost::asio::ip::tcp::socket>> DialSocket(std::string_view target,
                                                               int keep_alive_seconds,
                                                               std::chrono::milliseconds limit,
                                                               const DialPolicy* policy = nullptr);

}  // namespace vantrel::net
