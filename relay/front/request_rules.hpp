#pragma once
// What the relay decides from a caller's request head alone: whether its framing can
// be trusted, and which of its fields the client gets.
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "relay/front/refusal.hpp"
#include "relay/state/history.hpp"

namespace quorvane::relay {

// Host rules (exactly one Host field, and one in every HTTP/1.1 request) and
// Transfer-Encoding rules (chunked, and only chunked, as the final coding), checked
// before any of the body is read. A refusal is a 400 or a 501; the connection closes
// after its answer, since the request's framing is in doubt.
Admission checkRequestHead(const boost::beast::http::request_header<>& head);

// The fields the client gets: the first value of each name, spelled as the caller
// sent it, without the hop-by-hop fields, the fields the caller's Connection field
// names, and Accept-Encoding (the client asks for the coding it can decode itself).
FieldList forwardedHeaders(const boost::beast::http::request_header<>& head);

// The names one Connection field value lists, lower-cased ("close, X-Trace" gives
// "close" and "x-trace").
std::vector<std::string> connectionOptions(std::string_view value);

}  // namespace quorvane::relay
