#pragma once
// What goes back to a caller: a Reply as the HTTP response it becomes, and the one way
// a request the relay will not serve is answered and its connection closed.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "core/result.hpp"
#include "relay/front/caller_body.hpp"
#include "relay/front/connections.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/front/reply.hpp"
#include "relay/front/shared_body.hpp"

namespace quorvane::relay {

using CallerResponse = boost::beast::http::response<SharedBody>;

// Whether a client's response can go to its caller as it is: its fields must fit in
// the head limit.
Status checkSendable(const Reply& answer);

// The response to `caller` for `answer`: the relay's own framing, the client's fields
// that may pass, and no body for HEAD, 204 and 304. An answer that cannot be sent as
// it is becomes a 502.
CallerResponse toHttp(Reply answer, const CallerRequest& caller);

// How a refused request's connection ends after its answer.
enum class AfterRefusal {
  close,
  // The request's framing is in doubt: what the caller still sends is read and dropped
  // first, so that closing with unread bytes does not reset the connection and lose
  // the answer.
  drainThenClose,
};

// Answers a request the relay will not serve; the connection then closes, since what
// follows the request on it cannot be trusted to start another one. The caller closes
// the stream itself.
boost::asio::awaitable<void> refuse(Connections& connections, RelayStream& stream, const CallerRequest& caller,
                                    Reply answer, AfterRefusal after);

}  // namespace quorvane::relay
