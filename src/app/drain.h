#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "logger/level_logger.h"

namespace vantrel::app {

// Drains the process after a stop signal: the proxy listeners stop
// accepting, every connection is asked to wind down, and this returns once
// nothing is in flight any more, `limit` has passed, or another stop signal
// has come through `signals` (a descriptor that turns readable with one byte
// per signal, the signal's number). Its records are at info level.
void Drain(const std::vector<boost::asio::io_context*>& loops, std::chrono::nanoseconds limit,
           int signals, const logger::LevelLogger& logger);

}  // namespace vantrel::app
