#include "relay/shutdown.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "core/log.hpp"
#include "relay/tunnel/session.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
// Time for clients to answer the close and for replies in flight to be written.
constexpr auto drainBound = std::chrono::seconds(10);

// Leaves without unwinding: the coroutines still suspended hold sockets and refer to
// the relay's state, and nothing they would still do matters now.
[[noreturn]] void stopNow() { std::_Exit(0); }

void beginShutdown(RelayState& relay, Listeners& listeners) {
  // First, so that a client claiming its endpoint from now on sees it and closes.
  relay.tunnels.closing = true;
  boost::system::error_code ignored;
  for (auto& acceptor : listeners) acceptor.close(ignored);
  for (auto& client : connectedClients(relay.tunnels)) client->shutDown();
  endSubscriptions(relay.events);
  for (auto& loop : relay.loops) {
    asio::post(loop->io, [&connections = loop->connections] {
      connections.shuttingDown = true;
      closeIdle(connections);
    });
  }
}

bool everythingEnded(const RelayState& relay) {
  if (connectedEndpoints(relay.tunnels, 0).second > 0) return false;
  return std::all_of(relay.loops.begin(), relay.loops.end(),
                     [](const auto& loop) { return loop->connections.open == 0; });
}

asio::awaitable<void> watch(RelayState& relay, asio::io_context& io, asio::signal_set& signals, Listeners& listeners,
                            std::function<void()> drained) {
  auto [error, number] = co_await signals.async_wait(awaitTuple);
  if (error) co_return;
  logLine(std::string("shutting down (") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  beginShutdown(relay, listeners);

  // Wait for the rest of the work to end by itself, but not for ever.
  asio::steady_timer bound(io, drainBound);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [boundError] = co_await bound.async_wait(awaitTuple);
        if (boundError) co_return;
        logLine("shutdown: peers did not finish in time; stopping");
        stopNow();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [again, second] = co_await signals.async_wait(awaitTuple);
        if (again) co_return;
        logLine("shutdown: second signal; stopping now");
        stopNow();
      },
      asio::detached);

  // Poll until only the two watchers above are left, then release them.
  asio::steady_timer tick(io);
  while (!everythingEnded(relay)) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(awaitTuple);
  }
  bound.cancel();
  boost::system::error_code ignored;
  signals.cancel(ignored);
  drained();
}

}  // namespace

void watchSignals(RelayState& relay, asio::io_context& io, asio::signal_set& signals, Listeners& listeners,
                  std::function<void()> drained) {
  asio::co_spawn(io, watch(relay, io, signals, listeners, std::move(drained)), asio::detached);
}

}  // namespace quorvane::relay
