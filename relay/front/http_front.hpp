#pragma once
// The relay's HTTP side: one coroutine per caller connection, reading requests
// (keep-alive) and handing each one to the handler of its route (front/dispatch.*).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/front/routes.hpp"
#include "relay/relay_state.hpp"

namespace quorvane::relay {

// `side`: which listener this is, the owner's or the callers'. Each new connection goes
// to the next event loop in turn, and is served there from then on.
boost::asio::awaitable<void> acceptLoop(RelayState& relay, boost::asio::ip::tcp::acceptor& acceptor, Side side);

// Serves one connection on `loop`, whose socket it is.
boost::asio::awaitable<void> serveConnection(RelayState& relay, EventLoop& loop, boost::asio::ip::tcp::socket socket,
                                             Side side);

}  // namespace quorvane::relay
