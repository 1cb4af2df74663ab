#pragma once
// Where a request goes, decided from its target and method alone: the table of the
// inspector's path shapes and the few fixed routes. What each route does is chosen in
// one place, front/dispatch.cpp.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace quorvane::relay {

// Which listener a request came to: the owner's (inspector, API, tunnels) or the
// callers' (forwarding only). They are different origins, so that a page a local server
// returns can never script the inspector.
enum class Side { owner, ingest };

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
    ingestOnly,    // /<id>/<rest> on the owner's side: callers send to the ingest side
    health,        // /_relay/health
    metrics,       // /_relay/metrics
  } kind;
  std::string endpointId;    // under /_relay, percent-decoded; the ingest id for forward
  std::string path;          // what the local server sees, without the query; the asset's name
  std::string query;         // without "?"
  std::uint64_t number = 0;  // the exchange
  std::string allowed;       // wrongMethod: the methods the route takes
  Side side = Side::owner;
};

Route routeOf(std::string_view target, boost::beast::http::verb method, Side side);

// "tunnel" and "_relay": ids no client may connect for.
bool isReservedId(std::string_view endpointId);

}  // namespace quorvane::relay
