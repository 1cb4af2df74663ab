#pragma once
// The extensions of the tunnel messages that a service may announce in its upgrade
// answer. Each is used only when announced; a service that announces nothing gets
// the plain message format, byte for byte.
#include <cstddef>
#include <string_view>

namespace quorvane {

// The response field of the upgrade answer that lists them.
inline constexpr std::string_view extensionsField = "Quorvane-Tunnel-Extensions";
// A longer field (all its lines together) announces nothing: the list is a few dozen bytes.
inline constexpr std::size_t maxExtensionsField = 1024;

struct TunnelExtensions {
  bool binaryBodies = false;     // "binary-bodies": bodyBase64 in requests and responses
  bool fieldLists = false;       // "field-lists": headerLists in requests and responses
  bool manualRedirects = false;  // "manual-redirects": a request may ask that redirects pass on
  bool any() const { return binaryBodies || fieldLists || manualRedirects; }
};

// Reads the field's value: tokens separated by commas, in any letter case, with spaces
// or tabs around them; empty elements and unknown tokens are skipped. A value that is
// longer than maxExtensionsField or holds anything but tokens announces nothing.
TunnelExtensions parseExtensions(std::string_view value);

}  // namespace quorvane
