#pragma once
// Host and port as both programs write them: "name", "name:port", "192.0.2.1:port",
// "[2001:db8::1]" and "[2001:db8::1]:port". One rule for the client's --host, URLs,
// proxy variables and NO_PROXY entries, and the relay's --listen and --public-url.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorvane {

struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;  // what follows the ':' (possibly empty), else empty
  bool hasPort = false;   // whether a ':' followed the host
  bool bracketed = false;
};

// Splits `text` into its host and port. Without brackets, more than one colon makes a
// bare IPv6 address without a port ("::1:8080" is itself an address). Fails with
// "unterminated IPv6 address" for a '[' without its ']', and with "unexpected text
// after the address" when anything but ":port" follows the ']'.
Result<HostPort> splitHostPort(std::string_view text);

// `host` and `port` as "host:port", an IPv6 address in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// A TCP port to connect to or listen on: one to five decimal digits, 1 to 65535 (0 is
// never a port anything can be reached at). Fails with `invalid port "<text>"`.
Result<std::uint16_t> parsePort(std::string_view text);

}  // namespace quorvane
