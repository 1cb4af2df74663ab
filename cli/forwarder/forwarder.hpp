#pragma once
// Replays one tunnelled request against the local server and answers it with
// exactly one response message: the local answer, or an error reply.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/forwarder/http_client.hpp"
#include "cli/tunnel/messages.hpp"
#include "cli/tunnel/websocket.hpp"

namespace quorvane {

// `taken` counts the request against the reply budget until its answer is read.
boost::asio::awaitable<void> forward(std::shared_ptr<WebSocket> tunnel, std::shared_ptr<HttpClient> client,
                                     IncomingRequest request, std::int64_t port, ReplyBudget::Awaited taken);

// Answers a request with status 502 and {"error":"<text>"}; a failed write is not reported.
boost::asio::awaitable<void> sendError(std::shared_ptr<WebSocket> tunnel, std::string requestId, std::string errorText);

// The local request for a tunnelled one (taking over its body), or why it can't be
// built: its method, target and body, without header fields.
Result<LocalRequest> buildLocalRequest(IncomingRequest& request, std::int64_t port);

// Moves the request's header fields into the local request: canonical names, one
// value per name, no framing fields. Fails when a field can't be sent.
Status takeFields(IncomingRequest& request, LocalRequest& out);

}  // namespace quorvane
