#include "relay/shutdown.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

void beginShutdown(RelayState& state, asio::ip::tcp::acceptor& acceptor) {
  state.shuttingDown = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  failCalls(state, nullptr, errorReply(503, "the relay is shutting down"));
  auto clients = state.clients;  // closing may change the map
  for (auto& [endpointId, client] : clients) client->close(boost::beast::websocket::close_code::going_away);
  endSubscriptions(state.events);
  auto idle = state.idleConnections;
  for (auto& [stream, since] : idle) stream->close();
}

asio::awaitable<void> watch(RelayState& state, asio::io_context& io, asio::signal_set& signals,
                            asio::ip::tcp::acceptor& acceptor) {
  auto [error, number] = co_await signals.async_wait(awaitTuple);
  if (error) co_return;
  logLine(std::string("shutting down (") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  beginShutdown(state, acceptor);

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
  while (!state.clients.empty() || state.openConnections > 0) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(awaitTuple);
  }
  bound.cancel();
  boost::system::error_code ignored;
  signals.cancel(ignored);
}

}  // namespace

void watchSignals(RelayState& state, asio::io_context& io, asio::signal_set& signals,
                  asio::ip::tcp::acceptor& acceptor) {
  asio::co_spawn(io, watch(state, io, signals, acceptor), asio::detached);
}

}  // namespace quorvane::relay
