#pragma once
// The http and https addresses the HTTP client works with: parsing, resolving a
// redirect's Location against the current address, and keeping request targets
// free of bytes that may not appear in them.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::net {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case name or address literal, without brackets
  std::string port;    // always set: the given port or the scheme's default
  bool explicitPort = false;
  std::string target;  // path and query, never empty, safe to put on a request line

  // The Host field value: the host with its port when one was written.
  std::string authority() const;
  std::string text() const;
};

// Percent-encodes (%XX, upper-case hex) every byte that may not appear in an HTTP
// request-target: controls, space, 0x7F, bytes 0x80 and above, and " < > \ ^ ` { | } #.
// Everything else, & = % + ? / included, passes unchanged.
std::string encodeTargetBytes(std::string_view text);

// Parses an absolute http or https address.
Result<Url> parseUrl(std::string_view text);

// Resolves a reference (a redirect's Location) against the address it came from,
// dropping any fragment.
Result<Url> resolveReference(const Url& base, std::string_view reference);

}  // namespace quorvane::net
