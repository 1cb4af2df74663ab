#include "cli/forwarder/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cli/forwarder/answer_parser.hpp"
#include "cli/net/dial.hpp"
#include "cli/net/proxy.hpp"
#include "core/text.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::asTuple;

namespace {

constexpr int maxRedirects = 10;

const std::string* findField(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [fieldName, value] : fields)
    if (beast::iequals(fieldName, name)) return &value;
  return nullptr;
}

bool hasNonEmptyField(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  const std::string* value = findField(fields, name);
  return value && !value->empty();
}

void eraseField(std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& field) { return beast::iequals(field.first, name); });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string secondsText(std::chrono::steady_clock::duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

struct HttpClient::PooledConnection {
  net::Stream stream;
  beast::flat_buffer buffer;
  std::string key;
  bool reused = false;  // it carried an earlier exchange
};

struct HttpClient::LocalAnswer {
  LocalResponse response;
  std::string location;  // where a redirect points
};

namespace {

// Reads start small, so thousands of small answers in flight hold little, and grow
// while the answer keeps filling them.
constexpr std::size_t firstReadSize = 16 * 1024;
constexpr std::size_t largestReadSize = 256 * 1024;

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  head += value;
  head += "\r\n";
}

// The request line and header. Written here rather than by the HTTP layer's
// serializer, whose cost grows with the square of the number of fields: a request
// may carry a hundred thousand of them. The fields are checked already (token names,
// values without control bytes).
std::string requestHead(const LocalRequest& request, bool askGzip) {
  std::size_t size = request.url.target.size() + 256;
  for (const auto& [name, value] : request.fields) size += name.size() + value.size() + 4;
  std::string head;
  head.reserve(size);
  head += request.method;
  head += ' ';
  head += request.url.target;
  head += " HTTP/1.1\r\n";
  appendField(head, "Host", request.url.authority());
  bool agent = false;
  for (const auto& [name, value] : request.fields) {
    if (askGzip && beast::iequals(name, "Accept-Encoding")) continue;  // the client's own, below
    if (beast::iequals(name, "User-Agent")) {
      agent = true;
      if (value.empty()) continue;  // an empty User-Agent means none at all
    }
    appendField(head, name, value);
  }
  if (!agent) appendField(head, "User-Agent", "quorvane/" QUORVANE_VERSION);
  if (askGzip) appendField(head, "Accept-Encoding", "gzip");
  if (!request.body.empty()) {
    appendField(head, "Content-Length", std::to_string(request.body.size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    appendField(head, "Content-Length", "0");
  }
  head += "\r\n";
  return head;
}

std::string answerErrorText(const net::error_code& ec, const AnswerParser* parser) {
  if (parser && !parser->failure.empty()) return parser->failure;
  if (ec == http::error::end_of_stream) return "server closed the connection without answering";
  if (ec == http::error::partial_message) {
    bool inBody = parser && parser->is_header_done();
    return inBody ? "unexpected EOF in the response body" : "unexpected EOF in the response header";
  }
  if (ec == http::error::body_limit) return "response body larger than " + sizeText(maxAnswerBody);
  if (ec == http::error::header_limit) return "response header larger than " + sizeText(maxAnswerHeader);
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "malformed HTTP response: " + net::describe(ec);
  return net::describe(ec);
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
                       std::shared_ptr<ReplyBudget> budget)
    : executor_(std::move(executor)), limit_(limit), budget_(std::move(budget)) {
  net::setDescriptorShortageHandler([this] { idle_.clear(); });
}

HttpClient::~HttpClient() { net::setDescriptorShortageHandler(nullptr); }

asio::awaitable<Result<std::unique_ptr<HttpClient::PooledConnection>>> HttpClient::acquire(const net::Url& target,
                                                                                           net::Deadline& deadline) {
  std::string key = target.scheme + "://" + target.host + ":" + target.port;
  auto idle = idle_.take(key, [](PooledConnection& connection) { return isQuiet(connection.stream.socket()); });
  if (idle) {
    idle->reused = true;
    co_return std::move(idle);
  }
  // Every target is the local server's own host, which no proxy stands in front of;
  // but in a CGI environment that names HTTP_PROXY every plain connection fails.
  if (auto proxy = net::proxyFor(target.scheme, target.host, target.port); !proxy) co_return Error{proxy.error()};
  if (target.scheme == "http") {
    // The common case, a plain local connection, skips the general dial: with
    // thousands of requests connecting at once, every coroutine frame counts.
    auto socket = co_await net::connectTcp(target.host, target.port, deadline);
    if (!socket) co_return Error{socket.error()};
    co_return std::make_unique<PooledConnection>(
        PooledConnection{net::Stream(std::move(*socket)), beast::flat_buffer(), std::move(key)});
  }
  net::DialTarget where{target.scheme, target.host, target.port};
  auto dialed = co_await net::dial(where, deadline);
  if (!dialed) co_return Error{dialed.error()};
  co_return std::make_unique<PooledConnection>(
      PooledConnection{std::move(dialed->stream), beast::flat_buffer(), std::move(key)});
}

void HttpClient::release(std::unique_ptr<PooledConnection> idle) {
  // Bytes beyond the answer mean the server and the client no longer agree where an
  // answer ends.
  if (idle->buffer.size() != 0) return;
  // Requests are waiting for a descriptor: this one is worth more to them.
  if (net::waitingForDescriptors()) return;
  // Idle connections hold no read buffer: after a burst hundreds of them wait.
  idle->buffer.shrink_to_fit();
  const std::string& key = idle->key;
  idle_.keep(key, std::move(idle));
}

asio::awaitable<net::error_code> HttpClient::readAnswer(PooledConnection& connection, AnswerParser& parser,
                                                        std::chrono::steady_clock::time_point until) {
  std::optional<ReplyBudget::Reader> reader;
  if (budget_) reader.emplace(*budget_);
  ReplyBudget::Charge charge(budget_.get(), ReplyBudget::Charge::Kind::reading);
  std::size_t readSize = firstReadSize;
  for (;;) {
    if (connection.buffer.size() != 0) {
      net::error_code ec;
      std::size_t used = parser.feed(connection.buffer.data(), ec);
      connection.buffer.consume(used);
      charge.hold(parser.body.size());
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_done()) co_return net::error_code{};
      if (!ec && connection.buffer.size() != 0) continue;
    }
    if (reader && reader->mustWait()) {
      // The budget is full: this answer waits in the kernel and at the server.
      if (connection.buffer.size() == 0) connection.buffer.shrink_to_fit();
      co_await reader->waitForRoom(until);
    }
    if (connection.buffer.capacity() == 0 && !connection.stream.secure()) {
      // Waiting for an answer holds no buffer: thousands of forwards may wait at once.
      auto [waitError] = co_await connection.stream.socket().async_wait(net::tcp::socket::wait_read, asTuple);
      if (waitError) co_return waitError;
    }
    auto space = connection.buffer.prepare(readSize);
    auto [ec, received] = co_await connection.stream.readSome(space);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      net::error_code eofError;
      parser.put_eof(eofError);
      co_return eofError;
    }
    if (ec) co_return ec;
    connection.buffer.commit(received);
    if (received == readSize && readSize < largestReadSize) readSize *= 2;
  }
}

asio::awaitable<Result<HttpClient::LocalAnswer>> HttpClient::exchange(LocalRequest& request, bool askGzip,
                                                                      net::Deadline& deadline) {
  const std::string timeoutText = "timed out after " + secondsText(limit_) + " seconds";
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(request.url, deadline);
    if (deadline.expired()) co_return Error{timeoutText};
    if (!acquired) co_return Error{acquired.error()};
    std::unique_ptr<PooledConnection> connection = std::move(*acquired);

    std::string head = requestHead(request, askGzip);
    std::optional<AnswerParser> parser;
    bool gotSome = false;
    deadline.watch(connection->stream.socket());
    std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(request.body)};
    auto [writeError, written] = co_await connection->stream.writeAll(wire);
    // A server may answer before it takes the whole body (a 413) and close: that
    // answer, already received, is the one to pass on.
    net::error_code ec;
    // Interim 1xx answers (100 Continue, 103 Early Hints) precede the real one.
    for (;;) {
      parser.emplace(askGzip, request.keepFieldLists);
      if (request.method == "HEAD") parser->skip(true);
      ec = co_await readAnswer(*connection, *parser, deadline.expiry());
      gotSome = gotSome || parser->got_some();
      if (ec) break;
      if (parser->status >= 200 || parser->status == 101) break;
    }
    deadline.unwatch();
    if (deadline.expired()) co_return Error{timeoutText};
    if (ec && writeError) ec = writeError;
    if (ec) {
      bool dropped = ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      // An idle connection the server had already closed: nothing reached it.
      if (connection->reused && !gotSome && dropped && attempt == 0) continue;
      co_return Error{answerErrorText(ec, &*parser)};
    }
    // The connection now carries another protocol: it is closed, never reused.
    if (parser->status == 101) co_return Error{"answered 101 Switching Protocols, which the tunnel can't carry"};

    // After a failed write the server's view of the request is unknown.
    const bool keep = !writeError && parser->keep_alive() && !parser->need_eof();
    if (keep) release(std::move(connection));
    LocalAnswer result;
    result.location = std::move(parser->location);
    LocalResponse& out = result.response;
    out.status = parser->status;
    out.headers = std::move(parser->headers);
    out.headerLists = std::move(parser->headerLists);
    out.body = std::move(parser->body);
    out.charge = ReplyBudget::Charge(budget_.get(), ReplyBudget::Charge::Kind::reply);
    out.charge.hold(out.body.size());
    co_return result;
  }
}

namespace {

// The local server's own host, by name or loopback address. A redirect elsewhere is
// the caller's to follow from its own network: followed here, it would reach into
// the network of the machine the client runs on.
bool isOwnHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

enum class Redirect { follow, passOn };

// Turns the request into the next one of a redirect chain, says that the redirect is
// the answer, or why the chain must stop. A plain function: the coroutine below keeps
// its locals small.
Result<Redirect> followRedirect(LocalRequest& request, int status, const std::string& location, int redirectsSoFar,
                                const std::string& originHost, const std::string& originPort) {
  auto next = net::resolveReference(request.url, location);
  if (!next) return Error{"redirect: " + next.error()};
  if (!isOwnHost(next->host)) return Redirect::passOn;
  if (redirectsSoFar == maxRedirects) return Error{"stopped after " + std::to_string(maxRedirects) + " redirects"};
  if (status == 301 || status == 302 || status == 303) {
    if (request.method != "HEAD") request.method = "GET";
    request.body.clear();
    eraseField(request.fields, "Content-Type");
  }
  request.url = std::move(*next);
  // Credentials stay with the host they were meant for, for the rest of the chain.
  if (request.url.host != originHost || request.url.port != originPort) {
    eraseField(request.fields, "Authorization");
    eraseField(request.fields, "Cookie");
    eraseField(request.fields, "Www-Authenticate");
  }
  return Redirect::follow;
}

bool asksForGzip(const LocalRequest& request) {
  return !hasNonEmptyField(request.fields, "Accept-Encoding") && !hasNonEmptyField(request.fields, "Range") &&
         request.method != "HEAD";
}

std::string failureText(const LocalRequest& request, const std::string& why) {
  return request.method + " " + request.url.text() + ": " + why;
}

}  // namespace

asio::awaitable<Result<LocalResponse>> HttpClient::send(LocalRequest& request) {
  net::Deadline deadline(executor_, limit_);
  const std::string originHost = request.url.host;
  const std::string originPort = request.url.port;
  for (int redirects = 0;; ++redirects) {
    Result<LocalAnswer> answer = co_await exchange(request, asksForGzip(request), deadline);
    if (!answer) co_return Error{failureText(request, answer.error())};
    const int status = answer->response.status;
    if (!request.followRedirects || !isRedirect(status) || answer->location.empty())
      co_return std::move(answer->response);
    Result<Redirect> followed = followRedirect(request, status, answer->location, redirects, originHost, originPort);
    if (!followed) co_return Error{failureText(request, followed.error())};
    if (*followed == Redirect::passOn) co_return std::move(answer->response);
  }
}

}  // namespace quorvane
