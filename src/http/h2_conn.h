#pragma once

#include <memory>
#include <string>

#include "base/connection_gate.h"
#include "h2/session.h"
#include "http/conn_stream.h"
#include "http/h1_conn.h"
#include "http/handler.h"
#include "metrics/metrics.h"

namespace vantrel::http::internal {

// Serves an HTTP/2 connection (ALPN "h2") on a TLS stream whose handshake is
// done; each stream's request runs the handler as a coroutine of its own on
// the connection's loop, `loop`. A connection whose TLS 1.2 suite HTTP/2
// forbids is refused with INADEQUATE_SECURITY.
// Its limits: a stream whose header block is not complete within
// read_header, or whose body brings nothing for body while the handler waits,
// is reset; the connection goes away with GOAWAY once it has had no open
// stream for idle. The connection keeps `counted` and `slot` until it is gone.
void ServeHttp2(h2::TcpTlsSocket tls, const Loop& loop, std::string remote_addr,
                std::shared_ptr<Handler> handler, ConnLimits limits,
                metrics::OpenConnection counted, ConnectionSlot slot);

}  // namespace vantrel::http::internal
