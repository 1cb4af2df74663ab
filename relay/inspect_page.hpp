#pragma once
// The HTML pages a browser sees: an endpoint's inspect page and the relay's index.
#include <string>
#include <string_view>

#include "relay/endpoints.hpp"

namespace quorvane::relay {

// GET /<id>: whether a client is connected and the endpoint's last requests, newest
// first. `host` is the caller's Host field, used in the example commands.
std::string renderInspectPage(const relayState& state, std::string_view endpointId, std::string_view host);

// GET /: the connected endpoints and how to use the relay.
std::string renderIndexPage(const relayState& state, std::string_view host);

// Escapes & < > " ' for text and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace quorvane::relay
