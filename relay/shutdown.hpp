#pragma once
// Orderly shutdown on SIGINT or SIGTERM: clients get close 1001 (going away),
// waiting callers get 503, idle caller connections are closed, and the event loops
// run dry so the process exits 0. A second signal, or peers still busy after a
// bound, ends the process at once (also with status 0).
#include <array>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "relay/relay_state.hpp"

namespace quorvane::relay {

// The owner's listener and the callers' one.
using Listeners = std::array<boost::asio::ip::tcp::acceptor, 2>;

// `io` is the loop of the listeners and the signals; `drained` runs once the work has
// ended on every loop, so that they may stop.
void watchSignals(RelayState& relay, boost::asio::io_context& io, boost::asio::signal_set& signals,
                  Listeners& listeners, std::function<void()> drained);

}  // namespace quorvane::relay
