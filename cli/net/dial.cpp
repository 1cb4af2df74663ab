/*
 * Opens a connection in stages: TCP to the target or its proxy, a tunnel request through the proxy
 * where one is needed, then a TLS handshake for secure schemes. Failures come back as Error values
 * whose text names the step, so a caller can pass them on as they are. One Deadline spans the
 * stages: each step has it watch its socket or resolver, waits, then unwatches before that object
 * is moved or destroyed, because the Deadline keeps only a raw pointer. The expired flag is
 * checked before the step's own error, which after an expiry would merely report the cancelled
 * operation. Connects that run out of descriptors share one handler and one waiter count across
 * the process.
 */
#include "cli/net/dial.hpp"

#include <array>
#include <cctype>
#include <tuple>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/host_port.hpp"

namespace quorvane::net {

// Lower-cases the first letter so that the message reads on after a prefix: "Connection refused"
// becomes "connection refused". The cast to unsigned char matters because tolower is undefined for
// negative char values.
std::string describe(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isSecureScheme(std::string_view scheme) { return scheme == "wss" || scheme == "https"; }

const std::shared_ptr<asio::ssl::context>& tlsContext() {
  static const std::shared_ptr<asio::ssl::context> context = [] {
    auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    // A failure to load the trust store is not reported here; without roots the peer can't be
    // verified, so the handshake fails instead.
    made->set_default_verify_paths(ignored);
    made->set_verify_mode(asio::ssl::verify_peer);
    return made;
  }();
  return context;
}

namespace {

std::string endpointText(std::string_view host, std::string_view port) { return joinHostPort(host, port); }

std::string timeoutText(std::string_view step) { return std::string(step) + ": i/o timeout"; }

// The DNS names and addresses in a certificate's subject alternative names, joined
// with ", ".
std::string certificateNames(X509* certificate) {
  // Stays empty for a missing certificate or one without alternative names; startTls words its
  // error differently in that case.
  std::string out;
  if (!certificate) return out;
  // The call returns a decoded copy that belongs to the caller, hence the free at the end.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // ASN.1 strings carry their own length, so the text is copied by length and not up to a zero
      // byte.
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        text = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
      } else if (ASN1_STRING_length(ip) == 16) {
        asio::ip::address_v6::bytes_type v6;
        std::copy(bytes, bytes + 16, v6.begin());
        text = asio::ip::address_v6(v6).to_string();
      }
    }
    // Still empty for other kinds of names, such as e-mail addresses, and for addresses that are
    // neither 4 nor 16 bytes long.
    if (text.empty()) continue;
    // Names from a peer go into a log line: control bytes are left out.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (!out.empty()) out += ", ";
    out += text;
  }
  GENERAL_NAMES_free(names);
  return out;
}

constexpr auto descriptorRetryPause = std::chrono::milliseconds(20);

std::function<void()> descriptorShortageHandler;
// Counts coroutines that are inside the retry pause of connectTcp, not those whose connect is
// under way.
int descriptorWaiters = 0;

// Covers both the process's own limit and the system-wide one.
bool isOutOfDescriptors(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

namespace {

// A name lookup, in a coroutine of its own: its state (the resolver, the answers)
// takes room only while a name is being looked up, not in every local connection.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookUp(std::string host, std::string port, Deadline& deadline) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  deadline.watch(resolver);
  auto resolved = co_await resolver.async_resolve(host, port, asTuple);
  // The resolver is a local of this coroutine, so the deadline must let go of it before the
  // return.
  deadline.unwatch();
  if (deadline.expired()) co_return Error{timeoutText("dial tcp: lookup " + host)};
  if (std::get<0>(resolved)) co_return Error{"dial tcp: lookup " + host + ": " + describe(std::get<0>(resolved))};
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : std::get<1>(resolved)) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// The addresses of a host that needs no lookup: localhost and address literals.
std::optional<std::vector<tcp::endpoint>> knownEndpoints(std::string_view host, unsigned short port) {
  if (host == "localhost")
    return std::vector<tcp::endpoint>{{asio::ip::make_address_v6("::1"), port},
                                      {asio::ip::make_address_v4("127.0.0.1"), port}};
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  // Not a literal, so the caller has to look the name up.
  if (ec) return std::nullopt;
  return std::vector<tcp::endpoint>{{address, port}};
}

}  // namespace

void setDescriptorShortageHandler(std::function<void()> handler) { descriptorShortageHandler = std::move(handler); }

bool waitingForDescriptors() { return descriptorWaiters > 0; }

// Tries the addresses in order and returns the first that connects. A refused address leads on to
// the next, and the last refusal is what gets reported; an expired deadline ends the whole
// attempt.
asio::awaitable<Result<tcp::socket>> connectTcp(std::string_view host, std::string_view port, Deadline& deadline) {
  Result<std::uint16_t> portNumber = parsePort(port);
  if (!portNumber) co_return Error{"dial tcp: address " + endpointText(host, port) + ": invalid port"};
  auto endpoints = knownEndpoints(host, *portNumber);
  if (!endpoints) {
    std::string hostName(host);  // named: no temporaries in a co_await expression (g++ 12)
    std::string portName(port);
    auto found = co_await lookUp(hostName, portName, deadline);
    if (!found) co_return Error{found.error()};
    endpoints = std::move(*found);
  }

  // Survives as the error only when the list of addresses is empty.
  std::string lastError = "dial tcp " + endpointText(host, port) + ": no address";
  for (const auto& endpoint : *endpoints) {
    // A fresh socket for each address, since one whose connect has failed can't be relied on for
    // another.
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code connectError;
    for (;;) {
      deadline.watch(socket);
      std::tie(connectError) = co_await socket.async_connect(endpoint, asTuple);
      deadline.unwatch();
      // Out of descriptors: a burst of requests holds them all for the moment. One
      // frees up as soon as any exchange ends, so wait for that (within the limit)
      // instead of failing a request that a healthy server would answer.
      if (deadline.expired() || !isOutOfDescriptors(connectError)) break;
      if (descriptorShortageHandler) descriptorShortageHandler();
      asio::steady_timer pause(co_await asio::this_coro::executor, descriptorRetryPause);
      ++descriptorWaiters;
      co_await pause.async_wait(asTuple);
      --descriptorWaiters;
      // Nothing is watched during the pause, so an expiry then only sets the flag, and is noticed
      // here once the pause ends.
      if (deadline.expired()) break;
    }
    if (deadline.expired())
      co_return Error{
          timeoutText("dial tcp " + endpointText(endpoint.address().to_string(), std::to_string(endpoint.port())))};
    if (!connectError) {
      error_code ignored;
      // Small writes go out at once instead of being held back to be merged; a failure here leaves
      // a usable connection.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    lastError = "dial tcp " + endpointText(endpoint.address().to_string(), std::to_string(endpoint.port())) + ": " +
                describe(connectError);
  }
  co_return Error{lastError};
}

asio::awaitable<Result<Stream>> startTls(tcp::socket socket, const std::string& host, Deadline& deadline) {
  const auto& tls = tlsContext();
  TlsStream stream(std::move(socket), *tls);
  error_code ec;
  // Parsed only to learn whether the host is an address literal, which decides on SNI and on the
  // kind of name check.
  asio::ip::make_address(host, ec);
  bool isAddress = !ec;
  // SNI carries names only, never address literals.
  if (!isAddress && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Error{"tls: can't set the server name " + host};
  stream.set_verify_mode(asio::ssl::verify_peer);
  // The name is checked against the certificate's subject alternative names only
  // (RFC 9525); a name found only in the subject's common name does not count.
  X509_VERIFY_PARAM* checks = SSL_get0_param(stream.native_handle());
  // A wildcard must fill its whole label: "*" can stand for "www", but "w*" can't.
  X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (isAddress ? !X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str())
                : !X509_VERIFY_PARAM_set1_host(checks, host.c_str(), host.size()))
    co_return Error{"tls: can't check the server name " + host};
  // The names the server's certificate does carry, for the error when none fits.
  auto namesOffered = std::make_shared<std::string>();
  // Passes OpenSSL's verdict through unchanged and only records names. The callback shares
  // ownership of the string because it stays with the stream, which outlives this coroutine when
  // the handshake succeeds.
  stream.set_verify_callback([namesOffered](bool preverified, asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    int error = X509_STORE_CTX_get_error(store);
    if (!preverified && (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH))
      *namesOffered = certificateNames(X509_STORE_CTX_get_current_cert(store));
    return preverified;
  });
  deadline.watch(stream.next_layer());
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, asTuple);
  deadline.unwatch();
  if (deadline.expired()) co_return Error{timeoutText("tls handshake with " + host)};
  if (handshakeError) {
    std::string reason = describe(handshakeError);
    // The verification result tells why a certificate was rejected, where the handshake error only
    // says that it was.
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      reason =
          namesOffered->empty()
              ? "certificate names no host in its subject alternative names (its common name does not count), not " +
                    host
              : "certificate is valid for " + *namesOffered + ", not " + host;
    } else if (verify != X509_V_OK) {
      reason = X509_verify_cert_error_string(verify);
    }
    co_return Error{"tls: handshake with " + host + ": " + reason};
  }
  co_return Stream(std::move(stream), tls);
}

asio::awaitable<Result<Connection>> dial(const DialTarget& target, Deadline& deadline) {
  auto proxy = proxyFor(target.scheme, target.host, target.port);
  if (!proxy) co_return Error{proxy.error()};

  std::optional<tcp::socket> socket;
  if (*proxy) {
    const ProxyEndpoint& via = **proxy;
    auto toProxy = co_await connectTcp(via.host, via.port, deadline);
    if (!toProxy) co_return Error{"proxy " + via.display + ": " + toProxy.error()};
    // Only "http" takes this way out; "ws" goes on to ask for a tunnel although it is just as
    // unencrypted.
    if (via.kind == ProxyEndpoint::Kind::http && target.scheme == "http")
      co_return Connection{Stream(std::move(*toProxy)), via};
    // openProxyTunnel isn't given the deadline, so the socket is watched around the whole
    // exchange.
    deadline.watch(*toProxy);
    auto tunnel = co_await openProxyTunnel(*toProxy, via, target.host, target.port);
    deadline.unwatch();
    if (deadline.expired()) co_return Error{timeoutText("proxy " + via.display)};
    if (!tunnel) co_return Error{tunnel.error()};
    socket.emplace(std::move(*toProxy));
  } else {
    auto direct = co_await connectTcp(target.host, target.port, deadline);
    if (!direct) co_return Error{direct.error()};
    socket.emplace(std::move(*direct));
  }

  if (!isSecureScheme(target.scheme)) co_return Connection{Stream(std::move(*socket)), std::nullopt};
  // The handshake names the target and not the proxy, so through a tunnel it is still the target's
  // certificate that is checked.
  auto secured = co_await startTls(std::move(*socket), target.host, deadline);
  if (!secured) co_return Error{secured.error()};
  co_return Connection{std::move(*secured), std::nullopt};
}

}  // namespace quorvane::net
