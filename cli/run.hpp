#pragma once
// The run: connect, show the status display, then read the tunnel and start one
// forward task per request until the service closes it, a read fails or the user
// interrupts.
#include <boost/asio/awaitable.hpp>

#include "cli/options.hpp"
#include "core/result.hpp"

namespace quorvane {

// Fails when the connection could not be made.
boost::asio::awaitable<Status> runTunnel(CommandLine settings);

}  // namespace quorvane
