#include "cli/tunnel/interrupt.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>

#include "core/log.hpp"

namespace quorvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> watchInterrupts(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<RunState> state) {
  auto [ec, signal] = co_await state->signals->async_wait(net::asTuple);
  if (ec) co_return;
  printOut("\nDisconnecting...\n");

  // The service gets a few seconds to answer the close; after that the connection
  // is closed, which ends the receive loop's read, and the run ends quietly. The
  // bound starts before the close is written, so a service that stopped reading
  // can't hold the run either.
  state->waitBound.emplace(state->signals->get_executor(), disconnectWaitBound);
  state->waitBound->async_wait([state, tunnel](const net::error_code& timerError) {
    if (timerError) return;
    state->waitBoundExpired = true;
    tunnel->close();
  });
  co_await tunnel->writeClose(1000);  // a failure to send changes nothing
  state->stop = true;

  // The registration stays: later signals are caught and have no effect of their own.
  for (;;) {
    auto [waitError, ignored] = co_await state->signals->async_wait(net::asTuple);
    if (waitError) co_return;
  }
}

}  // namespace

void startInterruptWatcher(asio::any_io_executor executor, std::shared_ptr<WebSocket> tunnel,
                           std::shared_ptr<RunState> state) {
  state->signals.emplace(executor, SIGINT, SIGTERM);
  asio::co_spawn(executor, watchInterrupts(std::move(tunnel), std::move(state)), logUnexpected);
}

}  // namespace quorvane
