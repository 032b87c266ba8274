#include "http_client/origin_pool.h"

#include "net/dial.h"

namespace vantrel::http_client::origin_pool {

// Puts an idle connection made on another loop on the caller's: left where
// it was, every read and write of the request would hop to that loop's
// thread and back. Nothing waits on an idle connection, so its descriptor can
// leave the other loop's reactor from here. False when it cannot move (it is
// then to be closed).
bool MoveTo(OriginConn& conn, const asio::any_io_executor& caller) {
  const auto* loop = caller.target<asio::io_context::executor_type>();
  const auto* own = conn.socket.get_executor().target<asio::io_context::executor_type>();
  if (!loop || (own && &own->context() == &loop->context())) return true;
  boost::system::error_code ec;
  tcp protocol = conn.socket.local_endpoint(ec).protocol();
  if (ec) return false;
  int fd = conn.socket.release(ec);
  if (ec) return false;
  tcp::socket moved(loop->context());
  if (net::AdoptNewSocket(moved, protocol, fd)) return false;
  conn.socket = std::move(moved);
  return true;
}

}  // namespace vantrel::http_client::origin_pool
