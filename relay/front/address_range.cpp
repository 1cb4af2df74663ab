/*
 * Reads addresses and CIDR ranges from text and tests addresses against them. The list parser
 * splits at commas and leaves each item to the range parser, which leaves the part before the
 * slash to the address parser. Parsed and tested addresses alike pass through plainAddress, so an
 * IPv4 peer matches an IPv4 range even when it is reported as IPv4-mapped IPv6. Prefix work is
 * done on a 16-byte array shared by both families.
 */
#include "relay/front/address_range.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace quorvane::relay {
namespace {

namespace ip = boost::asio::ip;

// The longest address text: an IPv6 address ending in dotted IPv4
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255").
constexpr std::size_t addressTextMaximum = 45;

using AddressBytes = std::array<unsigned char, 16>;

// The address's bits, IPv4 in the first four bytes.
AddressBytes bitsOf(const ip::address& address) {
  AddressBytes bits{};
  if (address.is_v4()) {
    auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bits.begin());
  } else {
    bits = address.to_v6().to_bytes();
  }
  return bits;
}

// Whether `a` and `b` agree in their first `length` bits.
bool samePrefix(const AddressBytes& a, const AddressBytes& b, unsigned length) {
  // For a /20, two whole bytes are compared, then the top four bits of the third under the mask
  // 0xF0. Returning when no bits are left over also keeps a /128 from reading a seventeenth byte.
  std::size_t whole = length / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
  unsigned rest = length % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

ip::address withPrefixOnly(const ip::address& address, unsigned length) {
  AddressBytes bits = bitsOf(address);
  for (std::size_t bit = length; bit < bits.size() * 8; ++bit)
    bits[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
  if (address.is_v4()) return ip::address_v4(ip::address_v4::bytes_type{bits[0], bits[1], bits[2], bits[3]});
  return ip::address_v6(bits);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<ip::address> parseAddress(std::string_view text) {
  const Error invalid{"not an IP address"};
  text = trimmed(text);
  if (text.empty() || text.size() > addressTextMaximum) return invalid;
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
  if (!plain) return invalid;
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(text), error);
  if (error) return invalid;
  return plainAddress(address);
}

Result<AddressRange> parseAddressRange(std::string_view text) {
  std::size_t slash = text.find('/');
  Result<ip::address> address = parseAddress(text.substr(0, slash));
  if (!address) return Error{address.error()};
  unsigned widest = address->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return AddressRange{*address, widest};
  std::string_view digits = text.substr(slash + 1);
  // At most three digits reach std::stoul, so it can neither throw nor overflow.
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error{"not a prefix length"};
  auto length = static_cast<unsigned>(std::stoul(std::string(digits)));
  if (length > widest) return Error{"a prefix length past " + std::to_string(widest)};
  return AddressRange{withPrefixOnly(*address, length), length};
}

Result<std::vector<AddressRange>> parseAddressRanges(std::string_view text) {
  std::vector<AddressRange> ranges;
  // An empty text, or a comma at the end, leaves an empty item, which fails as a bad range does.
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view item = trimmed(text.substr(0, comma));
    Result<AddressRange> range = parseAddressRange(item);
    if (!range) return Error{"\"" + std::string(item) + "\" is not an IP address or CIDR range"};
    ranges.push_back(*range);
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

ip::address plainAddress(const ip::address& address) {
  // The family is asked first because to_v6 throws for an IPv4 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool inRange(const AddressRange& range, const ip::address& address) {
  ip::address plain = plainAddress(address);
  if (plain.is_v4() != range.network.is_v4()) return false;
  return samePrefix(bitsOf(range.network), bitsOf(plain), range.prefixLength);
}

bool inAnyRange(const std::vector<AddressRange>& ranges, const ip::address& address) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) { return inRange(range, address); });
}

}  // namespace quorvane::relay
