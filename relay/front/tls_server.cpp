#include "relay/front/tls_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/connections.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/settings.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Certificate chains and keys are a few KiB; anything far larger is another file.
constexpr std::size_t pemFileLimit = 1 << 20;

// What a handshake in progress holds, counted against the header memory: OpenSSL's
// state and record buffer and Asio's input, output and BIO buffers come to about 93 KiB
// once the first bytes of a ClientHello have arrived.
constexpr std::uint64_t handshakeMemory = 96 * 1024;

// Answering plain HTTP on the TLS port: the write and the drain after it.
constexpr auto plainAnswerLimit = std::chrono::seconds(1);
constexpr std::size_t plainDrainLimit = 64 * 1024;

// How long an orderly close waits for the peer's close_notify (many never send one
// and close the connection instead).
constexpr auto closeNotifyLimit = std::chrono::seconds(1);

std::string named(std::string_view flag, const std::string& path) {
  return std::string(flag) + " \"" + printable(path) + "\"";
}

// The reason of OpenSSL's first queued error (or `otherwise`), and the queue emptied.
std::string openSslReason(std::string otherwise) {
  unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : otherwise;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memoryBio(const std::string& text) {
  return {BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free};
}

bool holdsCertificate(const std::string& text) {
  Bio bio = memoryBio(text);
  std::unique_ptr<X509, decltype(&X509_free)> first(
      bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  ERR_clear_error();
  return first != nullptr;
}

// The whole of a regular file of at most pemFileLimit bytes. Opening does not wait
// (a FIFO would), and what is not a regular file is refused.
Result<std::string> readPemFile(std::string_view flag, const std::string& path) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return Error{named(flag, path) + ": " + std::generic_category().message(errno)};
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return Error{named(flag, path) + ": " + std::generic_category().message(errno)};
  if (!S_ISREG(info.st_mode)) return Error{named(flag, path) + ": not a regular file"};
  std::string text;
  char piece[16 * 1024];
  for (;;) {
    ssize_t size = ::read(descriptor, piece, sizeof piece);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return Error{named(flag, path) + ": " + std::generic_category().message(errno)};
    if (size == 0) break;
    text.append(piece, static_cast<std::size_t>(size));
    if (text.size() > pemFileLimit) return Error{named(flag, path) + ": larger than 1 MiB, not a PEM file"};
  }
  return text;
}

// A key that needs a passphrase gets none, rather than a prompt on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

bool isPlainHttp(const boost::system::error_code& error) {
  if (error.category() != asio::error::get_ssl_category()) return false;
  int reason = ERR_GET_REASON(error.value());
  return reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST;
}

std::string handshakeFailure(const boost::system::error_code& error, const Settings& config) {
  if (isPlainHttp(error)) return "plain HTTP on the TLS port";
  if (error == boost::beast::error::timeout)
    return "no handshake within the header timeout of " + std::to_string(config.headerTimeout.count()) + " ms";
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    return "the caller closed the connection";
  return error.message();
}

// A caller who speaks plain HTTP to the TLS port sees why, as from other servers,
// rather than an empty reply. What else it sends is drained for a moment, so that
// closing does not reset the connection before the answer is read.
asio::awaitable<void> answerPlainHttp(RelayStream& stream) {
  static const std::string body = R"({"error":"plain HTTP sent to the relay's TLS port: use https"})";
  static const std::string answer =
      "HTTP/1.1 400 Bad Request\r\nServer: quorvane-relay\r\nContent-Type: application/json\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto& tcp = stream.tcp();
  tcp.expires_after(plainAnswerLimit);
  auto [writeError, written] = co_await asio::async_write(tcp, asio::buffer(answer), awaitTuple);
  if (writeError) co_return;
  boost::system::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  char discard[4096];
  for (std::size_t drained = 0; drained < plainDrainLimit;) {
    auto [readError, size] = co_await tcp.async_read_some(asio::buffer(discard), awaitTuple);
    if (readError) break;
    drained += size;
  }
}

}  // namespace

Result<std::unique_ptr<TlsServer>> loadTls(const std::string& certFile, const std::string& keyFile) {
  auto certificate = readPemFile("--tls-cert", certFile);
  if (!certificate) return Error{certificate.error()};
  auto key = readPemFile("--tls-key", keyFile);
  if (!key) return Error{key.error()};

  auto server = std::make_unique<TlsServer>();
  SSL_CTX* context = server->context.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A connection waiting for its next request keeps no record buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  if (!holdsCertificate(*certificate))
    return Error{named("--tls-cert", certFile) + ": no certificate in it (want PEM: -----BEGIN CERTIFICATE-----)"};
  boost::system::error_code error;
  server->context.use_certificate_chain(asio::buffer(*certificate), error);
  if (error) return Error{named("--tls-cert", certFile) + ": " + openSslReason(error.message())};

  Bio keyText = memoryBio(*key);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(
      keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, noPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
  ERR_clear_error();
  if (!privateKey && key->find("ENCRYPTED") != std::string::npos)
    return Error{named("--tls-key", keyFile) + ": the key needs a passphrase: give the relay one without"};
  if (!privateKey)
    return Error{named("--tls-key", keyFile) + ": no private key in it (want PEM: -----BEGIN PRIVATE KEY-----)"};
  if (X509_check_private_key(SSL_CTX_get0_certificate(context), privateKey.get()) != 1) {
    ERR_clear_error();
    return Error{named("--tls-key", keyFile) + " is not the key of the certificate in " +
                 named("--tls-cert", certFile)};
  }
  if (SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1)
    return Error{named("--tls-key", keyFile) + ": " + openSslReason("the key was not accepted")};
  return server;
}

asio::awaitable<Status> acceptTls(TlsServer& tls, const Settings& settings, Connections& connections,
                                  MemoryBudget& headerBytes, RelayStream& stream) {
  std::string peer = stream.peer();
  BudgetShare handshakeHeld(headerBytes);
  if (!handshakeHeld.resize(handshakeMemory)) {
    std::string refusal = "tls handshake with " + peer + " refused: the relay is busy: too many handshakes in progress";
    ++tls.failedHandshakes;
    if (!connections.shuttingDown) logThrottled(tls.failures, refusal);
    stream.close();
    co_return Error{std::move(refusal)};
  }
  // Shutdown, and a lack of descriptors, may close a connection still shaking hands.
  connections.idle.emplace(&stream, std::chrono::steady_clock::now());
  stream.expires_after(settings.headerTimeout);
  auto [error] = co_await stream.async_handshake(awaitTuple);
  connections.idle.erase(&stream);
  if (!error) co_return Status{};
  std::string failure = "tls handshake with " + peer + " failed: " + handshakeFailure(error, settings);
  ++tls.failedHandshakes;
  if (!connections.shuttingDown) logThrottled(tls.failures, failure);
  if (isPlainHttp(error) && !connections.shuttingDown) co_await answerPlainHttp(stream);
  stream.close();
  co_return Error{std::move(failure)};
}

asio::awaitable<void> closeTls(RelayStream& stream) {
  stream.expires_after(closeNotifyLimit);
  co_await stream.shutdownTls(awaitTuple);
}

}  // namespace quorvane::relay
