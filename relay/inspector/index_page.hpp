#pragma once
// The relay's index page, and the escaping its pages use.
#include <string>
#include <string_view>

#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// GET /: the connected endpoints (when `listEndpoints`) and how to use the relay.
// `origin` is the public origin, used in the example commands.
std::string renderIndexPage(const TunnelRegistry& tunnels, bool listEndpoints, std::string_view origin);

// An endpoint id as one segment of a link's path. Ids come from request targets as
// the caller wrote them, escapes included, so "%" stays; every byte a browser could
// read as a separator or another host ("\\", "/", "?", "#") is percent-encoded.
std::string percentEncodePathSegment(std::string_view text);

// Escapes & < > " ' for text and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace quorvane::relay
