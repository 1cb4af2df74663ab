/*
 * Splits, joins and checks host and port text by looking at colons, brackets and digits alone;
 * whether a host is a valid name or address is not examined. splitHostPort leaves the port as raw
 * text, which parsePort can turn into a number.
 */
#include "core/host_port.hpp"

namespace quorvane {

// The views in the result point into `text`, so its storage must outlive them.
Result<HostPort> splitHostPort(std::string_view text) {
  HostPort split;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Error{"unterminated IPv6 address"};
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error{"unexpected text after the address"};
      split.hasPort = true;
      split.port = rest.substr(1);
    }
    return split;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    split.host = text;
    return split;
  }
  split.host = text.substr(0, colon);
  split.hasPort = true;
  split.port = text.substr(colon + 1);
  return split;
}

// `host` must come without brackets: "[::1]" contains colons too and would be wrapped again.
std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string joined;
  joined.reserve(host.size() + port.size() + 3);
  if (ipv6) joined += '[';
  joined += host;
  if (ipv6) joined += ']';
  joined += ':';
  joined += port;
  return joined;
}

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  // At most five digits keep `value` within 99999, so it cannot overflow before the range check;
  // "00080" passes as 80.
  bool digits = !text.empty() && text.size() <= 5;
  for (std::size_t i = 0; digits && i < text.size(); ++i) {
    digits = text[i] >= '0' && text[i] <= '9';
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (!digits || value == 0 || value > 65535) return Error{"invalid port \"" + std::string(text) + "\""};
  return static_cast<std::uint16_t>(value);
}

}  // namespace quorvane
