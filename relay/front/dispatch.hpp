#pragma once
// The one place where a route's kind meets its handler. routeOf (front/routes.*)
// decides the kind from the target and the method; dispatch hands each handler the
// pieces of the relay it uses.
#include <boost/asio/awaitable.hpp>

#include "relay/front/caller_body.hpp"
#include "relay/front/refusal.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/front/reply.hpp"
#include "relay/front/routes.hpp"
#include "relay/relay_state.hpp"
#include "relay/state/budget.hpp"

namespace quorvane::relay {

// What a handler leaves to the connection.
struct Handled {
  enum Next {
    answer,      // write `reply`; the connection goes on if both sides keep it alive
    closed,      // the handler has answered, and the connection is to be closed
    handedOver,  // the stream went to a tunnel session, which runs on its own
  } next = answer;
  Reply reply;
};

// Whether a request that waits for "100 Continue" can be served before its body is
// read: one for an endpoint without a client is refused with 502 at once.
Admission checkBeforeBody(const RelayState& relay, Side side, const boost::beast::http::request_header<>& head);

// `connections` are those of the event loop that serves `stream`.
boost::asio::awaitable<Handled> dispatch(RelayState& relay, Connections& connections, RelayStream& stream,
                                         CallerRequest& caller, BudgetShare& bodyHeld, const Route& target);

}  // namespace quorvane::relay
