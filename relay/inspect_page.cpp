#include "relay/inspect_page.hpp"

#include <cctype>
#include <ctime>

namespace quorvane::relay {
namespace {

constexpr std::string_view pageStart =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

constexpr std::string_view style =
    "<style>\n"
    "body{font-family:system-ui,sans-serif;margin:2rem;color:#222}\n"
    "code,td{font-family:ui-monospace,monospace}\n"
    "table{border-collapse:collapse}\n"
    "th,td{text-align:left;padding:.25rem .75rem;border-bottom:1px solid #ddd;vertical-align:top}\n"
    "td.path{word-break:break-all;max-width:40rem}\n"
    ".ok{color:#0a7a2f}.warn{color:#a15c00}.bad{color:#b00020}\n"
    "</style>\n";

std::string localTime(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return {text, length};
}

// The host for example commands. The client dials localhost without TLS and a
// numeric loopback host with a port with TLS, so a plain relay's own address is shown
// as localhost, and a TLS relay's localhost as 127.0.0.1.
std::string clientHost(const RelayState& state, std::string_view host, bool secure) {
  std::string text(host.empty() ? std::string_view(state.config.listenText) : host);
  if (secure) {
    if (text == "localhost") return "127.0.0.1:443";
    if (text.starts_with("localhost:")) return "127.0.0.1" + text.substr(std::string_view("localhost").size());
    return text;
  }
  for (std::string_view loopback : {"127.0.0.1:", "[::1]:"})
    if (text.starts_with(loopback)) return "localhost:" + text.substr(loopback.size());
  return text;
}

const char* statusClass(unsigned status) {
  if (status < 400) return "ok";
  if (status < 500) return "warn";
  return "bad";
}

}  // namespace

std::string percentEncodePathSegment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Unreserved characters, sub-delims, ":", "@" and the "%" of escapes the id holds.
    if (std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@%").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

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

std::string renderInspectPage(const RelayState& state, std::string_view endpointId, std::string_view host,
                              bool secure) {
  std::string id = escapeHtml(endpointId);
  std::string hostText = escapeHtml(clientHost(state, host, secure));
  std::string web = secure ? "https://" : "http://";
  std::string page(pageStart);
  page += "<title>" + id + " · quorvane-relay</title>\n";
  page += style;
  page += "</head>\n<body>\n<h1>Endpoint <code>" + id + "</code></h1>\n";
  if (state.clients.contains(endpointId)) {
    page += "<p class=\"ok\">A client is connected. Requests to <code>" + web + hostText + "/" + id +
            "/…</code> reach it.</p>\n";
  } else {
    page += "<p class=\"warn\">No client is connected. Start one with <code>quorvane " + id + " --host " + hostText +
            " --port 3000</code>.</p>\n";
  }

  const std::deque<RequestRecord>* records = recordsOf(state.history, endpointId);
  if (records == nullptr || records->empty()) {
    page += "<p>No requests yet. Try <code>curl " + web + hostText + "/" + id + "/hello</code>, then reload.</p>\n";
  } else {
    page += "<p>The last " + std::to_string(records->size()) + " requests, newest first (reload to refresh; at most " +
            std::to_string(state.history.limits.recordsPerEndpoint) + " are kept).</p>\n";
    page +=
        "<table>\n<thead><tr><th>Time</th><th>Method</th><th>Path</th><th>Status</th><th>Duration</th></tr></"
        "thead>\n<tbody>\n";
    for (const auto& record : *records) {
      page += "<tr><td>" + localTime(record.time) + "</td><td>" + escapeHtml(record.method) +
              "</td><td class=\"path\">" + escapeHtml(record.path) + "</td><td class=\"" + statusClass(record.status) +
              "\">" + std::to_string(record.status) + "</td><td>" + std::to_string(record.duration.count()) +
              " ms</td></tr>\n";
    }
    page += "</tbody>\n</table>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

std::string renderIndexPage(const RelayState& state, std::string_view host, bool secure) {
  std::string hostText = escapeHtml(clientHost(state, host, secure));
  std::string web = secure ? "https://" : "http://";
  std::string page(pageStart);
  page += "<title>quorvane-relay</title>\n";
  page += style;
  page += "</head>\n<body>\n<h1>quorvane-relay</h1>\n";
  page += "<p>A development tunnel service. Connect a client with <code>quorvane &lt;endpoint-id&gt; --host " +
          hostText + " --port 3000</code>; requests to <code>" + web + hostText +
          "/&lt;endpoint-id&gt;/…</code> then reach your local server, and <code>" + web + hostText +
          "/&lt;endpoint-id&gt;</code> lists them.</p>\n";
  if (!state.config.listEndpoints) {
    page += "<p>Connected endpoints are not listed here.</p>\n";
  } else if (state.clients.empty()) {
    page += "<p>No client is connected.</p>\n";
  } else {
    page += "<h2>Connected endpoints</h2>\n<ul>\n";
    for (const auto& [endpointId, client] : state.clients) {
      page += "<li><a href=\"/" + escapeHtml(percentEncodePathSegment(endpointId)) + "\"><code>" +
              escapeHtml(endpointId) + "</code></a></li>\n";
    }
    page += "</ul>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace quorvane::relay
