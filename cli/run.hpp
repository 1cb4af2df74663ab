#pragma once
// The run: connect, show the status display, then read the tunnel and start one
// forward task per request until the service closes it, a read fails or the user
// interrupts.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/options.hpp"

namespace quorvane {

// Returns why the connection could not be made, if it could not.
boost::asio::awaitable<std::optional<std::string>> runTunnel(CommandLine settings);

}  // namespace quorvane
