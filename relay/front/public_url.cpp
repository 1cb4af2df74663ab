#include "relay/front/public_url.hpp"

#include <algorithm>
#include <cctype>

#include "core/host_port.hpp"
#include "core/http_fields.hpp"

namespace quorvane::relay {
namespace {

bool isNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

Result<std::string> parsePublicUrl(std::string_view text) {
  auto fail = [&](std::string why) {
    return Error{"invalid public URL \"" + std::string(text) + "\": " + std::move(why) +
                 "; want http(s)://HOST[:PORT], e.g. https://tunnel.example.test"};
  };
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return fail("no scheme");
  std::string scheme = net::asciiLower(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return fail("the scheme must be http or https");
  std::string_view authority = text.substr(separator + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/?#") != std::string_view::npos) return fail("no path, query or fragment allowed");
  if (authority.find('@') != std::string_view::npos) return fail("no user information allowed");
  Result<HostPort> split = splitHostPort(authority);
  if (!split) return fail(split.error());
  const std::string_view host = split->host;
  if (split->bracketed) {
    if (host.empty()) return fail("unterminated IPv6 address");
    if (!std::all_of(host.begin(), host.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
      return fail("invalid IPv6 address");
  } else if (host.empty()) {
    return fail("no host");
  } else if (!std::all_of(host.begin(), host.end(), isNameChar)) {
    return fail("invalid host \"" + std::string(host) + "\"");
  }
  if (split->hasPort)
    if (auto port = parsePort(split->port); !port) return fail(port.error());
  std::string origin = scheme + "://";
  if (split->bracketed) origin += '[';
  origin += net::asciiLower(host);
  if (split->bracketed) origin += ']';
  if (split->hasPort) {
    origin += ':';
    origin += split->port;
  }
  return origin;
}

std::string publicOrigin(const std::optional<std::string>& configured, std::string_view host,
                         std::string_view fallbackHost, bool secure) {
  if (configured) return *configured;
  return std::string(secure ? "https://" : "http://") + std::string(host.empty() ? fallbackHost : host);
}

std::string_view authorityOf(std::string_view origin) {
  auto separator = origin.find("://");
  return separator == std::string_view::npos ? origin : origin.substr(separator + 3);
}

}  // namespace quorvane::relay
