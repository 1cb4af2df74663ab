#pragma once
// What the relay decides from a caller's request head alone: where the request goes,
// whether its framing can be trusted, and which of its fields the client gets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "relay/front/caller_body.hpp"
#include "relay/state/relay_state.hpp"

namespace quorvane::relay {

// Where a request goes. The first path segment names the endpoint, except for two
// that no client can take: "tunnel" (clients connect there) and "_relay" (the
// inspector's pages, script and JSON API). So every other /<id>/<rest> reaches the
// client, whatever <rest> is.
struct Route {
  enum Kind {
    index,
    inspect,
    forward,
    tunnel,
    notFound,
    badTarget,
    wrongMethod,
    exchangePage,  // /_relay/exchange/<id>/<n>
    staticAsset,   // /_relay/static/<name>
    exchangeList,  // /_relay/api/<id>/exchanges
    exchange,      // /_relay/api/<id>/exchanges/<n>
    requestBody,   // .../<n>/request.body
    responseBody,  // .../<n>/response.body
    replay,        // POST .../<n>/replay
    events,        // /_relay/api/<id>/events
  } kind;
  std::string endpointId;    // under /_relay, percent-decoded
  std::string path;          // what the local server sees, without the query; the asset's name
  std::string query;         // without "?"
  std::uint64_t number = 0;  // the exchange
  std::string allowed;       // wrongMethod: the methods the route takes
};

Route routeOf(std::string_view target, boost::beast::http::verb method);

// "tunnel" and "_relay": ids no client may connect for.
bool isReservedId(std::string_view endpointId);

// A request the relay will not serve: its status (400 or 501) and why. The
// connection closes after the answer, since the request's framing is in doubt.
struct Refusal {
  unsigned status;
  std::string message;
};

// Host rules (exactly one Host field, and one in every HTTP/1.1 request) and
// Transfer-Encoding rules (chunked, and only chunked, as the final coding), checked
// before any of the body is read.
std::optional<Refusal> checkRequestHead(const boost::beast::http::request_header<>& head);

// The fields the client gets: the first value of each name, spelled as the caller
// sent it, without the hop-by-hop fields, the fields the caller's Connection field
// names, and Accept-Encoding (the client asks for the coding it can decode itself).
FieldList forwardedHeaders(const boost::beast::http::request_header<>& head);

// The names one Connection field value lists, lower-cased ("close, X-Trace" gives
// "close" and "x-trace").
std::vector<std::string> connectionOptions(std::string_view value);

}  // namespace quorvane::relay
