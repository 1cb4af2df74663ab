#pragma once
// The inspector's answers: GET /<id> and every route under /_relay but the event
// stream: the pages and their script and style, the JSON API (an endpoint's list, one
// exchange, its raw bodies) and replay.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/front/caller_body.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/state/relay_state.hpp"

namespace quorvane::relay {

// `secure`: whether the caller reached the relay over TLS (the scheme of its origin).
boost::asio::awaitable<Reply> answerInspector(RelayState& state, const Route& target, CallerRequest& caller,
                                              BudgetShare& bodyHeld, bool secure);

// The origin callers use: --public-url, or the caller's Host with the scheme it used.
std::string callerOrigin(const RelayState& state, const CallerRequest& caller, bool secure);

// A JSON error answer of the inspector, with its no-store and nosniff fields.
Reply inspectorError(unsigned status, std::string_view message);

}  // namespace quorvane::relay
