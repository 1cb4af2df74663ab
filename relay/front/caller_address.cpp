/*
 * Finds the address to log for a request. The socket's peer is the answer unless it lies in a
 * trusted range; only then are the X-Forwarded-For values gathered and walked from the right, and
 * the peer stays the answer when that walk yields nothing.
 */
#include "relay/front/caller_address.hpp"

#include <algorithm>
#include <array>

namespace quorvane::relay {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

}  // namespace

std::optional<ip::address> forwardedCaller(std::span<const std::string_view> forwardedFor,
                                           const std::vector<AddressRange>& trusted) {
  std::size_t hops = 0;
  for (std::size_t field = forwardedFor.size(); field-- > 0;) {
    std::string_view rest = forwardedFor[field];
    for (;;) {
      // The count runs across all fields and is checked before parsing, so a 33rd entry ends the
      // walk unread.
      if (++hops > forwardedHopsMaximum) return std::nullopt;
      std::size_t comma = rest.rfind(',');
      Result<ip::address> entry = parseAddress(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry) return std::nullopt;
      if (!inAnyRange(trusted, *entry)) return *entry;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return std::nullopt;
}

CallerAddress callerAddressOf(const std::vector<AddressRange>& trusted, const RelayStream& stream,
                              const http::fields& head) {
  CallerAddress caller{.peer = stream.peer()};
  boost::system::error_code error;
  ip::tcp::endpoint peer = stream.socket().remote_endpoint(error);
  if (error) {
    caller.address = caller.peer;
    return caller;
  }
  ip::address peerAddress = plainAddress(peer.address());
  caller.address = peerAddress.to_string();
  if (!inAnyRange(trusted, peerAddress)) return caller;
  // Each field holds an entry at least: the last forwardedHopsMaximum fields hold every
  // entry that may be read.
  std::array<std::string_view, forwardedHopsMaximum> latest;
  // The array is a ring: of 40 fields, the last 8 overwrite slots 0 to 7, and the second loop
  // starts at field 8 to restore their order.
  std::size_t fieldCount = 0;
  auto fields = head.equal_range("X-Forwarded-For");
  for (auto field = fields.first; field != fields.second; ++field)
    latest[fieldCount++ % latest.size()] = field->value();
  std::vector<std::string_view> forwardedFor;
  for (std::size_t i = fieldCount - std::min(fieldCount, latest.size()); i < fieldCount; ++i)
    forwardedFor.push_back(latest[i % latest.size()]);
  if (std::optional<ip::address> forwarded = forwardedCaller(forwardedFor, trusted)) {
    caller.address = forwarded->to_string();
    caller.forwarded = true;
  }
  return caller;
}

}  // namespace quorvane::relay
