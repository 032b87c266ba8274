#pragma once

#include <memory>
#include <string>

#include "http/conn_stream.h"
#include "http/h1_conn.h"
#include "http/handler.h"

namespace vantrel::http::internal {

// Serves an HTTP/2 connection (ALPN "h2") on a TLS stream; each stream's
// request runs the handler as a coroutine of its own on the connection's
// loop. A connection whose TLS 1.2 suite HTTP/2 forbids is refused with
// INADEQUATE_SECURITY.
// Its limits: a stream whose header block is not complete within
// read_header, or whose body brings nothing for body while the handler waits,
// is reset; the connection goes away with GOAWAY once it has had no open
// stream for idle.
Task<void> ServeHttp2(std::unique_ptr<TlsStream> stream, std::string remote_addr,
                      std::shared_ptr<Handler> handler, ConnLimits limits = {});

}  // namespace vantrel::http::internal
