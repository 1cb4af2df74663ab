#pragma once
// Who sent a request, for the log: the connection's peer, or, when that peer is a
// trusted front proxy (--trusted-proxy), the caller its X-Forwarded-For names.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "relay/front/address_range.hpp"
#include "relay/front/relay_stream.hpp"

namespace quorvane::relay {

// How many X-Forwarded-For entries are read from the right at most: a longer chain of
// trusted proxies is not believed.
inline constexpr std::size_t forwardedHopsMaximum = 32;

// The caller behind a chain of trusted proxies, the standard way: X-Forwarded-For's
// values (in the order of their fields) are read from the right, trusted addresses are
// skipped, and the first untrusted one is the caller. None (the peer is the caller)
// when an entry read is malformed, when every one is trusted, and past
// forwardedHopsMaximum entries.
std::optional<boost::asio::ip::address> forwardedCaller(std::span<const std::string_view> forwardedFor,
                                                        const std::vector<AddressRange>& trusted);

struct CallerAddress {
  std::string address;     // the caller's address, without a port
  std::string peer;        // the connection's peer, ADDRESS:PORT ([ADDRESS]:PORT for IPv6)
  bool forwarded = false;  // `address` is X-Forwarded-For's, not the peer's
};

// X-Forwarded-For is read only when the connection's peer is one of `trusted`.
CallerAddress callerAddressOf(const std::vector<AddressRange>& trusted, const RelayStream& stream,
                              const boost::beast::http::fields& head);

}  // namespace quorvane::relay
