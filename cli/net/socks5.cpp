/*
 * Opens a SOCKS5 tunnel over a socket already connected to the proxy. Pure functions build each
 * request and parse each answer as byte strings, and openSocks5Tunnel runs them in protocol order:
 * greeting, method choice, optional password exchange, connect request, reply. Every step waits
 * for the one before it and the first failure ends the handshake with an error. Reads ask for
 * exact byte counts, so nothing of the tunnelled stream is consumed.
 */
#include "cli/net/socks5.hpp"

#include <arpa/inet.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/host_port.hpp"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

constexpr char version = 5;
constexpr unsigned char noAuthentication = 0, userPassword = 2, noAcceptableMethod = 0xff;
constexpr unsigned char addressIpv4 = 1, addressName = 3, addressIpv6 = 4;

// Plain char may be signed, in which case 0xff would read as -1 and never equal the unsigned
// constants.
unsigned char byteAt(std::string_view bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

std::string replyText(unsigned code) {
  switch (code) {
    case 1: return "socks5: general failure of the proxy";
    case 2: return "socks5: connection not allowed by the proxy's rules";
    case 3: return "socks5: network unreachable (reported by the proxy)";
    case 4: return "socks5: host unreachable (reported by the proxy)";
    case 5: return "socks5: connection refused (reported by the proxy)";
    case 6: return "socks5: TTL expired (reported by the proxy)";
    case 7: return "socks5: command not supported by the proxy";
    case 8: return "socks5: address type not supported by the proxy";
    default: return "socks5: unknown reply code " + std::to_string(code);
  }
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Takes the bytes by reference. A temporary argument, such as the greeting, lives until the end of
// the awaiting expression, which covers the whole write.
asio::awaitable<Status> send(asio::ip::tcp::socket& socket, const std::string& bytes, std::string_view what) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes), asTuple);
  if (error) co_return Error{"socks5: sending the " + std::string(what) + ": " + lowerFirst(error.message())};
  co_return Status{};
}

// Reads exactly `count` more bytes onto `into`: the tunnelled stream that follows
// the last reply must stay unread.
asio::awaitable<Status> receive(asio::ip::tcp::socket& socket, std::string& into, std::size_t count,
                                std::string_view what) {
  // Appends after what is already there, so a reply can be read in two steps into one string. If
  // the read fails, the added bytes hold no usable data, and callers stop there.
  std::size_t start = into.size();
  into.resize(start + count);
  auto [error, read] = co_await asio::async_read(socket, asio::buffer(into.data() + start, count), asTuple);
  if (error == asio::error::eof)
    co_return Error{"socks5: the proxy closed the connection before its " + std::string(what)};
  if (error) co_return Error{"socks5: reading the " + std::string(what) + ": " + lowerFirst(error.message())};
  co_return Status{};
}

}  // namespace

std::string socksGreeting(bool offerPassword) {
  std::string greeting{version};
  if (offerPassword) {
    // The count byte must agree with the number of methods that follow: 05 02 00 02 with a
    // password, 05 01 00 without.
    greeting += '\x02';
    greeting += static_cast<char>(noAuthentication);
    greeting += static_cast<char>(userPassword);
  } else {
    greeting += '\x01';
    greeting += static_cast<char>(noAuthentication);
  }
  return greeting;
}

// Accepts only a method that was offered. A proxy that picks user/password unasked is refused,
// because no credentials were prepared for it.
Result<bool> parseSocksMethodChoice(std::string_view answer, bool offeredPassword) {
  if (answer.size() < 2 || answer[0] != version) return Error{"socks5: malformed answer from the proxy"};
  unsigned method = byteAt(answer, 1);
  if (method == noAuthentication) return false;
  if (method == userPassword && offeredPassword) return true;
  if (method == noAcceptableMethod)
    return Error{offeredPassword ? "socks5: the proxy accepts none of the offered authentication methods"
                                 : "socks5: the proxy requires authentication"};
  return Error{"socks5: the proxy chose an authentication method that was not offered (" + std::to_string(method) +
               ")"};
}

Result<std::string> socksPasswordRequest(std::string_view user, std::string_view password) {
  // Each length travels in a single byte, so 256 would wrap to 0 and shift the meaning of
  // everything after it. An empty password is allowed and is sent as a zero length.
  if (user.empty() || user.size() > 255) return Error{"socks5: the user name must have 1 to 255 bytes"};
  if (password.size() > 255) return Error{"socks5: the password must have at most 255 bytes"};
  // This is the version of the password exchange, which is separate from the SOCKS version 5.
  std::string request{'\x01'};
  request += static_cast<char>(user.size());
  request += user;
  request += static_cast<char>(password.size());
  request += password;
  return request;
}

Status parseSocksPasswordReply(std::string_view answer) {
  // RFC 1929 says version 1; some proxies answer with the SOCKS version instead.
  if (answer.size() < 2 || (answer[0] != 1 && answer[0] != version))
    return Error{"socks5: malformed answer from the proxy"};
  if (answer[1] != 0) return Error{"socks5: authentication failed"};
  return Status{};
}

// Literals are sent as 4 or 16 raw bytes and anything else as a length-prefixed name. The brackets
// must go first, or "[::1]" would fail inet_pton and be sent as a name.
Result<std::string> socksConnectRequest(std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto portValue = parsePort(port);
  if (!portValue) return Error{"socks5: invalid port " + std::string(port)};

  // The brace list gives a three-byte string. A string literal with the same bytes would stop at
  // the zero.
  std::string request{version, '\x01', '\x00'};  // CONNECT, reserved
  std::string terminated(host);
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, terminated.c_str(), address.data()) == 1) {
    request += static_cast<char>(addressIpv4);
    request.append(reinterpret_cast<const char*>(address.data()), 4);
  } else if (inet_pton(AF_INET6, terminated.c_str(), address.data()) == 1) {
    request += static_cast<char>(addressIpv6);
    request.append(reinterpret_cast<const char*>(address.data()), 16);
  } else {
    if (host.empty() || host.size() > 255) return Error{"socks5: the host name must have 1 to 255 bytes"};
    request += static_cast<char>(addressName);
    request += static_cast<char>(host.size());
    request += host;
  }
  // The port goes high byte first: 443 is sent as 01 BB.
  request += static_cast<char>(*portValue >> 8);
  request += static_cast<char>(*portValue & 0xff);
  return request;
}

Result<std::size_t> parseSocksReply(std::string_view reply) {
  // Five bytes are required because the fifth is the name's length when the address type is a
  // name; for IP addresses it is already the first address byte.
  if (reply.size() < 5 || reply[0] != version) return Error{"socks5: malformed reply from the proxy"};
  // The refusal is reported before the address type is looked at, so an odd address in a failed
  // reply doesn't hide the reason.
  if (reply[1] != 0) return Error{replyText(byteAt(reply, 1))};
  switch (byteAt(reply, 3)) {
    case addressIpv4: return std::size_t{4 + 4 + 2};
    case addressIpv6: return std::size_t{4 + 16 + 2};
    // Four head bytes, the length byte, the name and two port bytes: a 9-byte name makes 4 + 1 + 2
    // + 9 = 16.
    case addressName: return std::size_t{4 + 1 + 2} + byteAt(reply, 4);
    default:
      return Error{"socks5: malformed reply from the proxy (address type " + std::to_string(byteAt(reply, 3)) + ")"};
  }
}

asio::awaitable<Status> openSocks5Tunnel(asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                         std::string_view host, std::string_view port) {
  // Everything that can be refused before talking to the proxy is checked first.
  auto connect = socksConnectRequest(host, port);
  if (!connect) co_return Error{connect.error()};
  // A user is what triggers the password offer. The password request is built even though the
  // proxy may choose no authentication, so an oversized user name fails before anything is sent.
  bool offerPassword = proxy.user.has_value();
  std::string passwordRequest;
  if (offerPassword) {
    auto request = socksPasswordRequest(*proxy.user, proxy.password.value_or(""));
    if (!request) co_return Error{request.error()};
    passwordRequest = std::move(*request);
  }

  if (auto sent = co_await send(socket, socksGreeting(offerPassword), "greeting"); !sent) co_return sent;
  std::string answer;
  if (auto got = co_await receive(socket, answer, 2, "method choice"); !got) co_return got;
  auto usePassword = parseSocksMethodChoice(answer, offerPassword);
  if (!usePassword) co_return Error{usePassword.error()};

  if (*usePassword) {
    if (auto sent = co_await send(socket, passwordRequest, "authentication"); !sent) co_return sent;
    // The receive helper appends, so the old answer must be cleared or the parser would read the
    // method choice again.
    answer.clear();
    if (auto got = co_await receive(socket, answer, 2, "authentication answer"); !got) co_return got;
    if (auto accepted = parseSocksPasswordReply(answer); !accepted) co_return accepted;
  }

  if (auto sent = co_await send(socket, *connect, "connect request"); !sent) co_return sent;
  answer.clear();
  if (auto got = co_await receive(socket, answer, 5, "connect reply"); !got) co_return got;
  auto length = parseSocksReply(answer);
  if (!length) co_return Error{length.error()};
  // The shortest reply is 7 bytes, so the subtraction can't wrap. An IPv4 reply is 10 bytes, which
  // leaves 5 to read. The bound address is read only to remove it from the stream and is not used.
  if (auto got = co_await receive(socket, answer, *length - answer.size(), "connect reply"); !got) co_return got;
  co_return Status{};
}

}  // namespace quorvane::net
