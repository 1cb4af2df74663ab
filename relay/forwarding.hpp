#pragma once
// One caller's request, sent through its endpoint's tunnel and answered.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "relay/caller_body.hpp"
#include "relay/endpoints.hpp"

namespace quorvane::relay {

// Sends `request` to the client of `endpointId` as a "request" message with path
// `path` and waits for its response. The answer is the client's response, or an
// error reply: 502 without a client or when the client goes away, 504 when no
// response comes within the reply timeout, 503 when the relay shuts down meanwhile
// or when the message would not fit in the client's queue or in the memory limit,
// 413 when it would not fit even alone. The request's body is moved into the
// message; `bodyHeld` is its share of the memory limit.
boost::asio::awaitable<Reply> forwardThroughTunnel(RelayState& state, const std::string& endpointId,
                                                   CallerRequest& request, BudgetShare& bodyHeld, std::string path,
                                                   std::string_view query);

}  // namespace quorvane::relay
