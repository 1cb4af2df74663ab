/*
 * Cuts a public URL by hand into scheme, host and port, and refuses it at the first piece that
 * breaks a rule. The accepted pieces are then joined again, so the result holds only text that
 * passed a check. publicOrigin puts a configured origin before anything the caller sent, and
 * authorityOf takes an origin apart again. No state is kept between calls.
 */
#include "relay/front/public_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/http_fields.hpp"

namespace quorvane::relay {
namespace {

bool isNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// from_chars stops at the first character that is no digit, so comparing `end` refuses "80x"; a
// number too large for `unsigned` sets `problem`.
Status checkPort(std::string_view port) {
  unsigned number = 0;
  auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || problem != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535)
    return Error{"invalid port \"" + std::string(port) + "\""};
  return {};
}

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
  std::string_view host = authority;
  std::string_view port;
  // Kept apart from the port's text, so that "a.example:" reaches checkPort with an empty port and
  // is refused while "a.example" passes.
  bool hasPort = false;
  // Brackets come first, as the address's own colons would be taken for the port's: "[::1]:8443"
  // gives host "[::1]" and port "8443".
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return fail("unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (!std::all_of(inner.begin(), inner.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
      return fail("invalid IPv6 address");
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("unexpected text after the address");
      hasPort = true;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    hasPort = true;
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("no host");
  if (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), isNameChar))
    return fail("invalid host \"" + std::string(host) + "\"");
  if (hasPort)
    if (auto checked = checkPort(port); !checked) return fail(checked.error());
  std::string origin = scheme + "://" + net::asciiLower(host);
  if (hasPort) origin += ":" + std::string(port);
  return origin;
}

std::string publicOrigin(const std::optional<std::string>& configured, std::string_view host,
                         std::string_view fallbackHost, bool secure) {
  if (configured) return *configured;
  return std::string(secure ? "https://" : "http://") + std::string(host.empty() ? fallbackHost : host);
}

// The result points into `origin`, which must outlive it; text without "://" comes back whole.
std::string_view authorityOf(std::string_view origin) {
  auto separator = origin.find("://");
  return separator == std::string_view::npos ? origin : origin.substr(separator + 3);
}

}  // namespace quorvane::relay
