#pragma once
// The inspector's answers, one function per route: GET /<id> and every route under
// /_relay but the event stream: the pages and their script and style, the JSON API (an
// endpoint's list, one exchange, its raw bodies) and replay. front/dispatch.cpp picks
// the one a request's route names.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "relay/front/caller_body.hpp"
#include "relay/front/reply.hpp"
#include "relay/front/routes.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/inspector/exchange_json.hpp"
#include "relay/settings.hpp"
#include "relay/state/budget.hpp"
#include "relay/state/history.hpp"
#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// GET /<id>
Reply inspectorPageReply();

// GET /_relay/exchange/<id>/<n>
Reply exchangePageReply(const RequestHistory& history, const Route& target);

// GET /_relay/static/<name>
Reply staticAssetReply(const std::string& name);

// GET /_relay/api/<id>/exchanges
Reply exchangeListReply(const RequestHistory& history, const TunnelRegistry& tunnels, const std::string& endpointId,
                        const EndpointAddresses& addresses);

// GET /_relay/api/<id>/exchanges/<n>, built within `budget` (503 when it has no room).
// `ingestUrl`: where callers send (endpointAddresses).
Reply exchangeReply(const RequestHistory& history, const Route& target, std::string_view ingestUrl,
                    MemoryBudget& budget);

// GET .../<n>/request.body and .../<n>/response.body (the route's kind says which).
Reply bodyReply(const RequestHistory& history, const Route& target);

// POST .../<n>/replay: the stored request, changed as the caller's body says, sent
// through the tunnel again and stored as a new exchange. `secure`: whether the caller
// reached the relay over TLS (the scheme of its origin).
boost::asio::awaitable<Reply> replay(TunnelSide tunnel, RequestHistory& history, EventHub& events, const Route& target,
                                     CallerRequest& caller, BudgetShare& bodyHeld, bool secure);

// A route under /_relay asked with a method it does not take: 405 with Allow.
Reply wrongMethodReply(const std::string& allowed);

// The origin of the owner's side: --public-url, or the caller's Host with the scheme it used.
std::string callerOrigin(const Settings& settings, const CallerRequest& caller, bool secure);

// The origin of the ingest side: --ingest-public-url, the ingest listener's own
// address, or the caller's host name with the ingest port.
std::string ingestOrigin(const Settings& settings, const CallerRequest& caller, bool secure);

// Where the endpoint's callers send and what its client dials, as the owner reached the relay.
EndpointAddresses endpointAddresses(const Settings& settings, const IngestIds& ids, const CallerRequest& caller,
                                    bool secure, std::string_view endpointId);

// A JSON error answer of the inspector, with its no-store and nosniff fields.
Reply inspectorError(unsigned status, std::string_view message);

}  // namespace quorvane::relay
