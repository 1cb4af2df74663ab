#include "relay/front/caller_answer.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "core/http_fields.hpp"
#include "relay/front/limits.hpp"
#include "relay/front/request_rules.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// How long a refusal of a request whose framing is in doubt may take to write.
constexpr auto refusalWriteLimit = std::chrono::seconds(10);
// After such a refusal, what the caller still sends is read and dropped for at most
// this long, and while it pauses for no longer than this.
constexpr auto lingerLimit = std::chrono::seconds(30);
constexpr auto lingerPause = std::chrono::seconds(5);

// Fields a client may not set: the relay frames its own messages to the caller,
// and a name or value that would break the header block is dropped.
bool acceptable(std::string_view name, std::string_view value) {
  static const std::string_view framing[] = {
      "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te", "trailer",
      "upgrade"};
  std::string lower = net::asciiLower(name);
  if (std::find(std::begin(framing), std::end(framing), lower) != std::end(framing)) return false;
  return net::isToken(name) && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view classReason(unsigned status) {
  static constexpr std::string_view names[] = {"Informational", "Success", "Redirection", "Client Error",
                                               "Server Error"};
  return status >= 100 && status < 600 ? names[status / 100 - 1] : "Unknown";
}

// Reads and drops what the caller still sends, until it stops, pauses too long, or the
// lingering time is up. Shutdown, and a lack of descriptors, may cut this short.
asio::awaitable<void> drain(Connections& connections, RelayStream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  auto deadline = std::chrono::steady_clock::now() + lingerLimit;
  std::vector<char> discard(16 * 1024);
  connections.idle.emplace(&stream, std::chrono::steady_clock::now());
  while (std::chrono::steady_clock::now() < deadline && !connections.shuttingDown) {
    auto left = deadline - std::chrono::steady_clock::now();
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(lingerPause, left));
    auto [readError, size] = co_await stream.async_read_some(asio::buffer(discard), awaitTuple);
    if (readError) break;
  }
  connections.idle.erase(&stream);
}

}  // namespace

Status checkSendable(const Reply& answer) {
  std::size_t headBytes = 0;
  for (const auto& [name, value] : answer.headers) headBytes += name.size() + value.size() + 4;
  if (headBytes > headLimit)
    return Error{"its header fields take " + std::to_string(headBytes) + " bytes, more than " +
                 std::to_string(headLimit)};
  return {};
}

CallerResponse toHttp(Reply answer, const CallerRequest& caller) {
  if (auto sendable = checkSendable(answer); !sendable)
    answer = errorReply(502, "bad response from the client: " + sendable.error());
  CallerResponse out;
  out.version(caller.version());
  out.result(answer.status);
  // A status without a registered reason gets the name of its class rather than
  // Beast's placeholder.
  if (http::obsolete_reason(http::int_to_status(answer.status)) == "<unknown-status>")
    out.reason(classReason(answer.status));
  out.set(http::field::server, "quorvane-relay");
  std::vector<std::string> named;
  for (const auto& [name, value] : answer.headers)
    if (net::asciiLower(name) == "connection")
      for (auto& option : connectionOptions(value)) named.push_back(std::move(option));
  std::optional<std::string> declaredLength;
  // A name's first field replaces the relay's own (Server); the fields a response
  // lists after it (every Set-Cookie of a login) each go on a line of their own.
  std::vector<std::string> written;
  for (auto& [name, value] : answer.headers) {
    std::string lower = net::asciiLower(name);
    if (lower == "content-length") declaredLength = value;
    if (std::find(named.begin(), named.end(), lower) != named.end() || !acceptable(name, value)) continue;
    if (std::find(written.begin(), written.end(), lower) == written.end()) {
      out.set(name, value);
      written.push_back(std::move(lower));
    } else {
      out.insert(name, value);
    }
  }
  SharedBytes body = sharedBodyOf(answer);
  bool bodiless = answer.status == 204 || answer.status == 304;
  if (bodiless) return out;
  if (caller.method() == http::verb::head) {
    // No body goes out, but the length says what a GET would have brought.
    std::uint64_t length = body->size();
    if (declaredLength)
      std::from_chars(declaredLength->data(), declaredLength->data() + declaredLength->size(), length);
    out.content_length(length);
    return out;
  }
  out.content_length(body->size());
  out.body() = std::move(body);
  return out;
}

asio::awaitable<void> refuse(Connections& connections, RelayStream& stream, const CallerRequest& caller, Reply answer,
                             AfterRefusal after) {
  CallerResponse out = toHttp(std::move(answer), caller);
  out.keep_alive(false);
  bool draining = after == AfterRefusal::drainThenClose;
  stream.expires_after(draining ? std::chrono::steady_clock::duration(refusalWriteLimit) : transferLimit);
  auto [writeError, written] = co_await http::async_write(stream, out, awaitTuple);
  if (writeError || !draining) co_return;
  co_await drain(connections, stream);
}

}  // namespace quorvane::relay
