#pragma once
// The interrupt watcher: turns SIGINT or SIGTERM into an orderly disconnect.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cli/tunnel/websocket.hpp"

namespace quorvane {

// How long the run waits for the service to answer the client's close.
inline constexpr auto disconnectWaitBound = std::chrono::seconds(3);

struct RunState {
  bool stop = false;              // the stop signal, tested by the receive loop
  bool waitBoundExpired = false;  // the service did not answer the close in time
  std::optional<boost::asio::signal_set> signals;
  std::optional<boost::asio::steady_timer> waitBound;
};

// Registers SIGINT and SIGTERM (from now on neither ends the process by itself)
// and starts the watcher beside the receive loop.
void startInterruptWatcher(boost::asio::any_io_executor executor, std::shared_ptr<WebSocket> tunnel,
                           std::shared_ptr<RunState> state);

}  // namespace quorvane
