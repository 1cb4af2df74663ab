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
#include <boost/beast/core/error.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "relay/front/connections.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/settings.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

// Certificate chains and keys are a few KiB; anything far larger is another file.
constexpr std::size_t pemFileLimit = 1 << 20;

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

std::string handshakeFailure(const boost::system::error_code& error, const Settings& config) {
  if (error.category() == asio::error::get_ssl_category() && ERR_GET_REASON(error.value()) == SSL_R_HTTP_REQUEST)
    return "plain HTTP on the TLS port";
  if (error == boost::beast::error::timeout)
    return "no handshake within the header timeout of " + std::to_string(config.headerTimeout.count()) + " ms";
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    return "the caller closed the connection";
  return error.message();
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
                                  RelayStream& stream) {
  std::string peer = stream.peer();
  // Shutdown, and a lack of descriptors, may close a connection still shaking hands.
  connections.idle.emplace(&stream, std::chrono::steady_clock::now());
  stream.expires_after(settings.headerTimeout);
  auto [error] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  connections.idle.erase(&stream);
  if (!error) co_return Status{};
  std::string failure = "tls handshake with " + peer + " failed: " + handshakeFailure(error, settings);
  if (!connections.shuttingDown) logThrottled(tls.failures, failure);
  stream.close();
  co_return Error{std::move(failure)};
}

}  // namespace quorvane::relay
