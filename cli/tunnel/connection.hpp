#pragma once
// The run's one tunnel connection: dial, status display, receive loop, and the end.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/options.hpp"

namespace quorvane {

// Runs the tunnel until the service closes it, a read fails or the user interrupts.
// Returns why the connection could not be made, if it could not.
boost::asio::awaitable<std::optional<std::string>> runTunnel(CommandLine settings);

}  // namespace quorvane
