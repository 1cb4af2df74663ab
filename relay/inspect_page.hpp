#pragma once
// The HTML pages a browser sees: an endpoint's inspect page and the relay's index.
#include <string>
#include <string_view>

#include "relay/endpoints.hpp"

namespace quorvane::relay {

// GET /<id>: whether a client is connected and the endpoint's last requests, newest
// first. `host` is the caller's Host field, used in the example commands; `secure`
// says whether the caller came over TLS, and the example URLs say https if so.
std::string renderInspectPage(const RelayState& state, std::string_view endpointId, std::string_view host, bool secure);

// GET /: the connected endpoints and how to use the relay.
std::string renderIndexPage(const RelayState& state, std::string_view host, bool secure);

// An endpoint id as one segment of a link's path. Ids come from request targets as
// the caller wrote them, escapes included, so "%" stays; every byte a browser could
// read as a separator or another host ("\\", "/", "?", "#") is percent-encoded.
std::string percentEncodePathSegment(std::string_view text);

// Escapes & < > " ' for text and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace quorvane::relay
