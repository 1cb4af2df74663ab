/*
 * Decides from environment variables whether a connection goes through a proxy, and starts the
 * handshake that fits the proxy chosen. proxyFor runs its checks in a fixed order: URL scheme, CGI
 * refusal, loopback, the no-proxy list, then the two proxy variables. Hosts are compared in one
 * normal form, as parsed addresses when they are literals and as lower-case names otherwise.
 * parseProxyValue keeps text that isn't an address (success without a value) apart from an address
 * with an unknown scheme (an error), and proxyFor relies on that difference to go on or to stop.
 */
#include "cli/net/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "cli/net/http_connect.hpp"
#include "cli/net/socks5.hpp"
#include "core/host_port.hpp"
#include "core/http_fields.hpp"

namespace quorvane::net {
namespace {

constexpr auto npos = std::string_view::npos;
constexpr std::string_view cgiRefusal =
    "proxy: refusing to use HTTP_PROXY from a CGI environment (REQUEST_METHOD is set)";

std::string_view trimBlanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme.front())) return false;
  for (char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Both families share one 16-byte array. An IPv4 address fills the first 4 bytes and the other 12
// stay zero, which the defaulted == needs because it compares the family and all 16 bytes.
struct IpAddress {
  int family = AF_INET;
  std::array<unsigned char, 16> bytes{};
  unsigned bits() const { return family == AF_INET ? 32 : 128; }
  bool operator==(const IpAddress&) const = default;
};

// Tries IPv4, then IPv6, after removing one pair of brackets. inet_pton needs a terminated string,
// hence the copy. A name fails both attempts, and callers use that empty result to tell names from
// literals.
std::optional<IpAddress> parseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = AF_INET6;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    unsigned mask = 0x80u >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// A host name as compared: lower case, without brackets or a final dot.
std::string normalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return asciiLower(host);
}

bool isLoopback(std::string_view host) {
  std::string name = normalHost(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  auto address = parseAddress(name);
  if (!address) return false;
  if (address->family == AF_INET) return address->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> v4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address->bytes == v6Loopback) return true;
  return std::equal(v4Mapped.begin(), v4Mapped.end(), address->bytes.begin()) && address->bytes[12] == 127;
}

// One NO_PROXY entry against a normalised host (and its address, if it is a literal).
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<IpAddress>& hostAddress,
                  const Result<std::uint16_t>& port) {
  // A bare IPv6 address or range has more than one colon, so it is taken without a port.
  Result<HostPort> split = splitHostPort(entry);
  if (!split) return false;
  std::string_view pattern = split->host;
  // A port narrows the entry, and ports are compared as numbers. An entry whose port can't be
  // parsed matches nothing; if the connection's own port can't be parsed, only entries without a
  // port can match.
  if (split->hasPort) {
    Result<std::uint16_t> entryPort = parsePort(split->port);
    if (!entryPort || !port || *entryPort != *port) return false;
  }
  if (pattern.empty()) return false;

  if (auto slash = pattern.find('/'); slash != npos) {
    auto network = parseAddress(pattern.substr(0, slash));
    auto lengthText = pattern.substr(slash + 1);
    unsigned length = 0;
    auto [end, error] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    // The whole text after the slash must be a number, so "8x" is rejected by the `end` test. The
    // upper limit also keeps samePrefix inside the address.
    if (!network || lengthText.empty() || error != std::errc{} || end != lengthText.data() + lengthText.size() ||
        length > network->bits())
      return false;
    return hostAddress && hostAddress->family == network->family && samePrefix(*hostAddress, *network, length);
  }
  if (auto address = parseAddress(pattern)) return hostAddress && *hostAddress == *address;
  if (hostAddress) return false;  // names never match address literals

  if (pattern.starts_with("*."))
    pattern.remove_prefix(2);
  else if (pattern.starts_with("."))
    pattern.remove_prefix(1);
  if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  if (host == pattern) return true;
  // The byte before the suffix must be a dot. For "example.com", the host "a.example.com" matches,
  // while "notexample.com" has a "t" there and doesn't.
  return host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.';
}

// Treats an empty variable as unset. The REQUEST_METHOD test calls the lookup directly instead,
// because there an empty value counts as set.
std::optional<std::string> nonEmpty(const EnvironmentLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::optional<ProxyEndpoint>> parseProxyValue(std::string_view value) {
  // Converts to a successful result holding no value, so the caller moves on to its next variable
  // instead of failing.
  const std::optional<ProxyEndpoint> unparsable;
  value = trimBlanks(value);
  std::string scheme = "http";
  if (auto separator = value.find("://"); separator != npos) {
    if (!validScheme(value.substr(0, separator))) return unparsable;
    scheme = asciiLower(value.substr(0, separator));
    value.remove_prefix(separator + 3);
  }
  // The authority is cut before the user information is looked for, so a "/", "?" or "#" in a
  // password ends it early unless percent-encoded.
  auto authority = value.substr(0, value.find_first_of("/?#"));

  ProxyEndpoint proxy;
  // The last "@" ends the user information, so a password may contain a raw "@".
  if (auto at = authority.rfind('@'); at != npos) {
    // "ann@host" gives a user without a password, "ann:@host" an empty password, and "@host"
    // neither. The first colon separates the two, so later colons belong to the password.
    auto userInformation = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!userInformation.empty()) {
      auto colon = userInformation.find(':');
      proxy.user = percentDecode(userInformation.substr(0, colon));
      if (!proxy.user) return unparsable;
      if (colon != npos) {
        proxy.password = percentDecode(userInformation.substr(colon + 1));
        if (!proxy.password) return unparsable;
      }
    }
  }

  Result<HostPort> split = splitHostPort(authority);
  if (!split) return unparsable;
  proxy.host = std::string(split->host);
  if (split->bracketed) {
    auto address = parseAddress(proxy.host);
    if (!address || address->family != AF_INET6) return unparsable;
  } else if (!validHostName(proxy.host)) {
    return unparsable;
  }
  const std::string_view portText = split->port;
  if (!portText.empty() && !parsePort(portText)) return unparsable;

  // The scheme is judged last, so an unknown one is an error only when the rest is a well-formed
  // address. An empty port, as in "host:", takes the scheme's default.
  if (scheme == "http") {
    proxy.kind = ProxyEndpoint::Kind::http;
    proxy.port = portText.empty() ? "80" : std::string(portText);
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = ProxyEndpoint::Kind::socks5;
    proxy.port = portText.empty() ? "1080" : std::string(portText);
  } else {
    return Error{"proxy: unknown scheme: " + scheme};
  }
  // The dereference relies on the port being either one that parsed above or one of the two
  // defaults.
  proxy.port = std::to_string(*parsePort(proxy.port));  // "08080" shows as 8080

  proxy.display = scheme + "://";
  if (proxy.user) proxy.display += *proxy.user + (proxy.password ? ":xxxxx@" : "@");
  proxy.display += joinHostPort(proxy.host, proxy.port);
  return std::optional<ProxyEndpoint>(std::move(proxy));
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  // The host is normalised and parsed once, before the loop, and each entry is lower-cased to
  // match it.
  std::string name = normalHost(host);
  auto address = parseAddress(name);
  const Result<std::uint16_t> portValue = parsePort(port);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = asciiLower(trimBlanks(noProxy.substr(0, comma)));
    // The list advances before any `continue`, so blank entries, as in "a,,b", are skipped and the
    // loop still ends.
    noProxy = comma == npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, name, address, portValue)) return true;
  }
  return false;
}

Result<std::optional<ProxyEndpoint>> proxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                                              const EnvironmentLookup& lookup) {
  const std::optional<ProxyEndpoint> direct;
  std::string kind = asciiLower(scheme);
  bool secure = kind == "wss" || kind == "https";
  bool plain = kind == "ws" || kind == "http";
  // Other schemes go direct without any variable being read.
  if (!secure && !plain) return direct;

  // Checked before any bypass: in a CGI program every plain connection must fail
  // rather than quietly go direct for some hosts and through the injected proxy for others.
  if (plain && lookup("REQUEST_METHOD") && nonEmpty(lookup, "HTTP_PROXY")) return Error{std::string(cgiRefusal)};

  if (isLoopback(host)) return direct;
  auto noProxy = nonEmpty(lookup, "NO_PROXY");
  // The lower-case list is a fallback, not an addition: it is read only when NO_PROXY is unset or
  // empty.
  if (!noProxy) noProxy = nonEmpty(lookup, "no_proxy");
  if (noProxy && noProxyMatches(*noProxy, host, port)) return direct;

  std::string_view upper = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  std::string_view lower = secure ? "https_proxy" : "http_proxy";
  for (std::string_view name : {upper, lower}) {
    auto value = nonEmpty(lookup, name);
    if (!value) continue;
    auto proxy = parseProxyValue(*value);
    // An unknown scheme in the upper-case variable ends the search with an error, even if the
    // lower-case one holds a usable proxy. Only an empty or unparsable value leads to the next
    // name.
    if (!proxy) return Error{proxy.error()};
    if (*proxy) return std::move(*proxy);
  }
  return direct;
}

// The socket must already be connected to the proxy. The awaitable holds references and views, so
// the socket, endpoint, host and port must outlive it.
boost::asio::awaitable<Status> openProxyTunnel(boost::asio::ip::tcp::socket& socket, const ProxyEndpoint& proxy,
                                               std::string_view host, std::string_view port) {
  if (proxy.kind == ProxyEndpoint::Kind::socks5) co_return co_await openSocks5Tunnel(socket, proxy, host, port);
  co_return co_await openConnectTunnel(socket, proxy, host, port);
}

}  // namespace quorvane::net
