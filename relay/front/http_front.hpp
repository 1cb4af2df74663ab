#pragma once
// The relay's HTTP side: one coroutine per caller connection, reading requests
// (keep-alive) and routing each one: /tunnel/<id> upgrades to a client's tunnel,
// GET /<id> is the inspect page, and /<id>/<rest> goes through the tunnel.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/state/relay_state.hpp"

namespace quorvane::relay {

boost::asio::awaitable<void> acceptLoop(RelayState& state, boost::asio::ip::tcp::acceptor& acceptor);

boost::asio::awaitable<void> serveConnection(RelayState& state, boost::asio::ip::tcp::socket socket);

}  // namespace quorvane::relay
