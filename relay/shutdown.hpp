#pragma once
// Orderly shutdown on SIGINT or SIGTERM: clients get close 1001 (going away),
// waiting callers get 503, idle caller connections are closed, and the event loop
// runs dry so the process exits 0. A second signal, or peers still busy after a
// bound, ends the process at once (also with status 0).
#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "relay/relay_state.hpp"

namespace quorvane::relay {

// The owner's listener and the callers' one.
using Listeners = std::array<boost::asio::ip::tcp::acceptor, 2>;

void watchSignals(RelayState& relay, boost::asio::io_context& io, boost::asio::signal_set& signals,
                  Listeners& listeners);

}  // namespace quorvane::relay
