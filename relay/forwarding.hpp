#pragma once
// One caller's request, sent through its endpoint's tunnel and answered.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/endpoints.hpp"

namespace quorvane::relay {

// Sends `request` to the client of `endpointId` as a "request" message with path
// `path` and waits for its response. The answer is the client's response, or an
// error reply: 502 without a client or when the client goes away, 504 when no
// response comes within the reply timeout, 503 when the relay shuts down meanwhile.
// The request's body is moved into the message.
boost::asio::awaitable<reply> forwardThroughTunnel(relayState& state, const std::string& endpointId,
                                                   boost::beast::http::request<boost::beast::http::string_body>& request,
                                                   std::string path, std::string_view query);

}  // namespace quorvane::relay
