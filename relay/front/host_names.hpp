#pragma once
// The names the owner's side answers to. A page on another name whose DNS record is
// switched to the relay's address (DNS rebinding) would otherwise read the inspector
// as if it were its own origin, so over plain HTTP the Host must be a name the relay
// is configured for. IP literals can't be rebound, and over TLS the certificate
// already binds the name.
#include <string_view>

#include "relay/front/refusal.hpp"
#include "relay/settings.hpp"

namespace quorvane::relay {

// Admits a request whose Host (an already checked uri-host[:port], or empty for
// HTTP/1.0) is an IP address, localhost or a name under .localhost, the --listen host or
// the --public-url host; refuses any other name with 421.
Admission checkHostName(const Settings& settings, std::string_view hostField);

}  // namespace quorvane::relay
