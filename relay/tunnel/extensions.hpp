#pragma once
// The extensions of the tunnel messages. The relay announces all of them in its upgrade
// answer and uses each in a request only once the client's "extensions" message has
// accepted it: a client that ignores the announcement keeps getting the plain format.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorvane::relay {

inline constexpr std::string_view extensionsField = "Quorvane-Tunnel-Extensions";
inline constexpr std::string_view announcedExtensions = "binary-bodies, field-lists, manual-redirects";

struct TunnelExtensions {
  bool binaryBodies = false;     // bodies that are not UTF-8 travel as "bodyBase64"
  bool fieldLists = false;       // repeated fields travel as "headerLists"
  bool manualRedirects = false;  // a request may ask that the local server's redirects pass on
};

// The extensions that the "accepted" member (raw JSON) of a client's "extensions"
// message names. Unknown tokens are skipped; anything but an array of strings fails.
Result<TunnelExtensions> readAccepted(std::string_view rawAccepted);

// "binary-bodies, field-lists", or "" for the plain format.
std::string extensionNames(const TunnelExtensions& extensions);

}  // namespace quorvane::relay
