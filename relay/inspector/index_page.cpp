#include "relay/inspector/index_page.hpp"

#include <cctype>

#include "core/host_port.hpp"
#include "core/http_fields.hpp"
#include "relay/front/public_url.hpp"

namespace quorvane::relay {
namespace {

constexpr std::string_view pageStart =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

constexpr std::string_view style =
    "<style>\n"
    "body{font-family:system-ui,sans-serif;margin:2rem;color:#222}\n"
    "code{font-family:ui-monospace,monospace}\n"
    "</style>\n";

}  // namespace

std::string clientHost(std::string_view origin) {
  const bool secure = origin.starts_with("https://");
  const std::string_view authority = authorityOf(origin);
  Result<HostPort> split = splitHostPort(authority);
  // An authority that can't be split is passed on as it stands.
  if (!split) return std::string(authority);
  const std::string host = net::asciiLower(split->host);
  // A scheme's own port is left out, as a URL parser does.
  const std::string_view port = split->port == (secure ? "443" : "80") ? std::string_view() : split->port;
  if (secure && (host == "localhost" || host == "127.0.0.1"))
    return "127.0.0.1:" + std::string(port.empty() ? "443" : port);
  if (!secure && (host == "localhost" || host == "127.0.0.1" || host == "::1"))
    return port.empty() ? "localhost" : "localhost:" + std::string(port);
  // An IPv6 host gets its brackets back here, as no port follows; joinHostPort handles the case
  // with a port.
  if (port.empty()) return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return joinHostPort(host, port);
}

std::string percentEncodePathSegment(std::string_view text) {
  // Unreserved characters, sub-delims, ":", "@" and the "%" of escapes the id holds.
  return net::percentEncode(text, "-._~!$&'()*+,;=:@%");
}

// Goes through the input once, so the "&" of an entity it writes is not escaped again. Calling it
// on text that is already escaped would turn "&lt;" into "&amp;lt;".
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string renderIndexPage(const TunnelRegistry& tunnels, const IndexPageView& view) {
  std::string hostText = escapeHtml(clientHost(view.origin));
  std::string page(pageStart);
  page += "<title>quorvane-relay</title>\n";
  page += style;
  page += "</head>\n<body>\n<h1>quorvane-relay</h1>\n";
  page += "<p>A tunnel service. Connect a client with <code>quorvane &lt;endpoint-id&gt; --host " + hostText +
          " --port 3000</code>; <code>" + escapeHtml(view.origin) +
          "/&lt;endpoint-id&gt;</code> then shows the endpoint in the inspector, with the ingest URL its "
          "callers send to (under <code>" +
          escapeHtml(view.ingestOrigin) +
          "</code>). The endpoint id is the owner's secret: the ingest URL lets callers send requests and "
          "nothing else.</p>\n";
  std::string link = "/" + escapeHtml(percentEncodePathSegment(view.newId));
  page += "<h2>New endpoint</h2>\n<p>A random id: <code id=\"new-id\">" + escapeHtml(view.newId) +
          "</code>. Run <code id=\"new-command\">quorvane " + escapeHtml(view.newId) + " --host " + hostText +
          " --port 3000</code> and open <a href=\"" + link + "\">its inspector</a>.</p>\n";
  auto [listed, connected] = connectedEndpoints(tunnels, listedEndpoints);
  if (!view.listEndpoints) {
    page += "<p>Connected endpoints are not listed here.</p>\n";
  } else if (connected == 0) {
    page += "<p>No client is connected.</p>\n";
  } else {
    page += "<h2>Connected endpoints</h2>\n<ul>\n";
    for (const auto& endpointId : listed)
      page += "<li><a href=\"/" + escapeHtml(percentEncodePathSegment(endpointId)) + "\"><code>" +
              escapeHtml(endpointId) + "</code></a></li>\n";
    page += "</ul>\n";
    if (connected > listed.size()) page += "<p>And " + std::to_string(connected - listed.size()) + " more.</p>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace quorvane::relay
