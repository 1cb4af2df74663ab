#pragma once
// The relay's HTTP side: one coroutine per caller connection, reading requests
// (keep-alive) and handing each one to the handler of its route (front/dispatch.*).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/relay_state.hpp"

namespace quorvane::relay {

boost::asio::awaitable<void> acceptLoop(RelayState& relay, boost::asio::ip::tcp::acceptor& acceptor);

boost::asio::awaitable<void> serveConnection(RelayState& relay, boost::asio::ip::tcp::socket socket);

}  // namespace quorvane::relay
