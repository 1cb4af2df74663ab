#pragma once
// Dialling the tunnel: TCP, the proxy the environment names, TLS, and the WebSocket
// upgrade, under one limit.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/options.hpp"
#include "cli/tunnel/websocket.hpp"
#include "core/result.hpp"

namespace quorvane {

// The open tunnel, or why it could not be opened.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> dialTunnel(const CommandLine& settings);

}  // namespace quorvane
