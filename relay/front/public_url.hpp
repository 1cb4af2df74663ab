#pragma once
// The origin callers use to reach the relay (scheme, host and port), for every
// absolute URL the pages, the API and copy-as-curl show. Behind a proxy that ends TLS
// it is not the relay's own: --public-url names it.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::relay {

// Checks a --public-url value: http or https, a host, an optional port, nothing else
// (no user, path, query or fragment; one trailing "/" is allowed). Returns the origin
// with the scheme and host in lower case and without the "/".
Result<std::string> parsePublicUrl(std::string_view text);

// The configured origin, or the scheme the caller used (https when the relay serves
// TLS) with the caller's Host field (`fallbackHost` when it sent none).
std::string publicOrigin(const std::optional<std::string>& configured, std::string_view host,
                         std::string_view fallbackHost, bool secure);

// The host and port of an origin ("https://a.example:8443" gives "a.example:8443").
std::string_view authorityOf(std::string_view origin);

}  // namespace quorvane::relay
