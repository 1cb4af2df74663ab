#pragma once
// The SOCKS5 handshake (RFC 1928) with user/password authentication (RFC 1929). The
// target's host name goes to the proxy as a name, so the proxy resolves it.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "cli/net/proxy.hpp"
#include "core/result.hpp"

namespace quorvane::net {

// The method offer: "no authentication", plus "user/password" when the proxy
// address has a user.
std::string socksGreeting(bool offerPassword);

// The proxy's two-byte method choice. True when it chose user/password.
Result<bool> parseSocksMethodChoice(std::string_view answer, bool offeredPassword);

// RFC 1929 request; the user must have 1 to 255 bytes, the password at most 255.
Result<std::string> socksPasswordRequest(std::string_view user, std::string_view password);

// The two-byte answer to it; any status but 0 is "socks5: authentication failed".
Status parseSocksPasswordReply(std::string_view answer);

// CONNECT to an IPv4 or IPv6 literal, or else to the host name (up to 255 bytes).
Result<std::string> socksConnectRequest(std::string_view host, std::string_view port);

// Reads the head of a CONNECT reply (at least its first 5 bytes) and returns the
// length of the whole reply, which ends with the address the proxy bound; or the
// proxy's refusal, one text per reply code.
Result<std::size_t> parseSocksReply(std::string_view reply);

boost::asio::awaitable<Status> openSocks5Tunnel(boost::asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                                std::string_view host, std::string_view port);

}  // namespace quorvane::net
