#pragma once
// The relay's index page, and the escaping its pages use.
#include <cstddef>
#include <string>
#include <string_view>

#include "relay/tunnel/registry.hpp"

namespace quorvane::relay {

// What GET / shows besides the connected endpoints.
struct IndexPageView {
  bool listEndpoints = false;
  std::string origin;        // the owner's side, as the page was reached: the client's --host
  std::string ingestOrigin;  // where callers send
  std::string newId;         // a fresh random id for "new endpoint"
};

// The page lists at most this many endpoints.
constexpr std::size_t listedEndpoints = 100;

// GET /: how to use the relay, a new endpoint, and the connected endpoints (when
// `view.listEndpoints`).
std::string renderIndexPage(const TunnelRegistry& tunnels, const IndexPageView& view);

// The --host of the client's command for a relay reached at `origin`. The client dials
// localhost (with any port) and a bare 127.0.0.1 without TLS and every other host with
// it, so a plain relay on loopback is named localhost, and a TLS one on loopback
// 127.0.0.1 with its port.
std::string clientHost(std::string_view origin);

// An endpoint id as one segment of a link's path. Ids come from request targets as
// the caller wrote them, escapes included, so "%" stays; every byte a browser could
// read as a separator or another host ("\\", "/", "?", "#") is percent-encoded.
std::string percentEncodePathSegment(std::string_view text);

// Escapes & < > " ' for text and attribute values.
std::string escapeHtml(std::string_view text);

}  // namespace quorvane::relay
