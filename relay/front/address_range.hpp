#pragma once
// Addresses and CIDR ranges given on the command line (the front proxies the relay
// trusts), and whether an address lies in one of them.
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.hpp"

namespace quorvane::relay {

struct AddressRange {
  boost::asio::ip::address network;  // its bits past the prefix are clear
  unsigned prefixLength = 0;         // 32 (IPv4) or 128 (IPv6) for one address
};

// An IPv4 or IPv6 address as text ("192.0.2.7", "2001:db8::1"), with spaces or tabs
// around it as an item of a comma-separated list may have: digits, hex digits, dots
// and colons only, so no scope name is ever looked up. IPv4-mapped IPv6 addresses come
// back as the IPv4 address they stand for.
Result<boost::asio::ip::address> parseAddress(std::string_view text);

// "10.0.0.0/8", "192.0.2.7", "2001:db8::/32" or "::1", spaces around it allowed. Bits set past the prefix are
// cleared: 10.1.2.3/8 is 10.0.0.0/8.
Result<AddressRange> parseAddressRange(std::string_view text);

// A comma-separated list of ranges, none of them empty; the error names the first bad one.
Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text);

// An IPv4-mapped IPv6 address (what a dual-stack listener reports for an IPv4 peer) as
// the IPv4 address it stands for; any other address as it is.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

bool inRange(const AddressRange& range, const boost::asio::ip::address& address);
bool inAnyRange(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& address);

}  // namespace quorvane::relay
