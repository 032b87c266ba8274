#pragma once

#include <boost/asio/io_context.hpp>

namespace vantrel::app {

// Hands freed heap memory back to the system once a burst of load has passed.
// The allocator is told to keep freed memory (the relay's large read buffers
// would otherwise be faulted in again on every read), so after thousands of
// connections have come and gone the process would hold their memory for
// ever. Every few seconds, on the loop, the held free memory is looked at and
// released when it is large.
void StartHeapTrimmer(boost::asio::io_context& context);

}  // namespace vantrel::app
