#pragma once
// What the relay decides from a caller's request head alone: where the request goes,
// whether its framing can be trusted, and which of its fields the client gets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "relay/caller_body.hpp"
#include "relay/endpoints.hpp"

namespace quorvane::relay {

struct Route {
  enum { index, inspect, forward, tunnel, notFound, badTarget } kind;
  std::string endpointId;
  std::string path;   // what the local server sees, without the query
  std::string query;  // without "?"
};

Route routeOf(std::string_view target, boost::beast::http::verb method);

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
