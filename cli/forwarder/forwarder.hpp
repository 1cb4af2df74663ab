#pragma once
// Replays one tunnelled request against the local server and answers it with
// exactly one response message: the local answer, or an error reply.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/forwarder/http_client.hpp"
#include "cli/tunnel/messages.hpp"
#include "cli/tunnel/websocket.hpp"

namespace quorvane {

boost::asio::awaitable<void> forward(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<HttpClient> client,
                                     incomingRequest request, std::int64_t port);

// Answers a request with status 502 and {"error":"<text>"}; a failed write is not reported.
boost::asio::awaitable<void> sendError(std::shared_ptr<WebSocket> tunnel, std::string requestID,
                                       std::string errorText);

// The local request for a tunnelled one (taking over its body), or why it can't be built.
Result<localRequest> buildLocalRequest(incomingRequest& request, std::int64_t port);

}  // namespace quorvane
