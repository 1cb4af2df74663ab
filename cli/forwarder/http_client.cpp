#include "cli/forwarder/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include "cli/forwarder/gzip.hpp"
#include "cli/huge_pages.hpp"
#include "cli/net/dial.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::asTuple;

namespace {

constexpr int maxRedirects = 10;
// Idle connections kept per host; enough for the concurrency a busy tunnel reaches,
// without holding thousands of sockets after a burst.
constexpr std::size_t maxIdlePerHost = 512;

// The token characters of HTTP field names and methods, as a table: this runs for
// every header of every request.
constexpr std::array<bool, 256> tokenCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenChar(unsigned char c) { return tokenCharacters[c]; }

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

std::string basicCredentials(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(written));
  return "Basic " + out;
}

std::string secondsText(std::chrono::steady_clock::duration limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalFieldName(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

struct HttpClient::connection {
  net::Stream Stream;
  beast::flat_buffer Buffer;
  std::string Key;
  std::unique_ptr<net::proxyEndpoint> ForwardingProxy;  // rare: kept out of line
};

struct exchangeResult {
  std::optional<localResponse> Response;
  std::string Location;
  std::string Error;
};

namespace {

// The answer as the forwarder reports it: canonical field names with their first
// value, no Transfer-Encoding, a gzip body decoded when the client asked for gzip.
exchangeResult takeAnswer(http::response<http::string_body>& response, bool askedGzip,
                                                  bool head) {
  exchangeResult result;
  localResponse& out = result.Response.emplace();
  out.Status = response.result_int();
  bool gzipped = false;
  for (const auto& field : response) {
    std::string name = canonicalFieldName(field.name_string());
    if (name == "Transfer-Encoding") continue;
    if (name == "Content-Encoding" && askedGzip && beast::iequals(field.value(), "gzip")) gzipped = true;
    out.Headers.emplace(std::move(name), std::string(field.value()));
  }
  if (auto location = response.find(http::field::location); location != response.end())
    result.Location = std::string(location->value());
  out.Body = std::move(response.body());
  if (gzipped && !head) {
    auto plain = gunzip(out.Body);
    if (!plain) return exchangeResult{{}, {}, plain.error()};
    out.Body = std::move(*plain);
    out.Headers.erase("Content-Encoding");
    out.Headers.erase("Content-Length");
  }
  return result;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor executor, std::chrono::steady_clock::duration limit)
    : executor_(std::move(executor)), limit_(limit) {}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<std::unique_ptr<HttpClient::connection>>> HttpClient::acquire(const net::url& target,
                                                                                     net::Deadline& deadline,
                                                                                     bool& reused) {
  std::string key = target.Scheme + "://" + target.Host + ":" + target.Port;
  if (auto found = idle_.find(key); found != idle_.end() && !found->second.empty()) {
    auto idle = std::move(found->second.back());
    found->second.pop_back();
    reused = true;
    co_return std::move(idle);
  }
  reused = false;
  auto proxy = net::proxyFor(target.Scheme, target.Host, target.Port);
  if (!proxy) co_return Error{proxy.error()};
  if (!*proxy && target.Scheme == "http") {
    // The common case, a plain local connection, skips the general dial: with
    // thousands of requests connecting at once, every coroutine frame counts.
    auto socket = co_await net::connectTcp(target.Host, target.Port, deadline);
    if (!socket) co_return Error{socket.error()};
    co_return std::unique_ptr<connection>(
        new connection{net::Stream(std::move(*socket)), beast::flat_buffer(), std::move(key), nullptr});
  }
  net::dialTarget where{target.Scheme, target.Host, target.Port};
  auto dialed = co_await net::dial(where, deadline);
  if (!dialed) co_return Error{dialed.error()};
  co_return std::unique_ptr<connection>(
      new connection{std::move(dialed->stream), beast::flat_buffer(), std::move(key),
                     dialed->forwardingProxy ? std::make_unique<net::proxyEndpoint>(std::move(*dialed->forwardingProxy))
                                             : nullptr});
}

void HttpClient::release(std::unique_ptr<connection> idle) {
  // Connections through a forwarding proxy are not kept: the key names the host,
  // not the proxy, and such redirects are rare.
  if (idle->ForwardingProxy || idle->Buffer.size() != 0) return;
  // A big answer leaves a big read buffer; idle connections keep none of that.
  if (idle->Buffer.capacity() > 16 * 1024) idle->Buffer.shrink_to_fit();
  auto& pool = idle_[idle->Key];
  if (pool.size() < maxIdlePerHost) pool.push_back(std::move(idle));
}

asio::awaitable<exchangeResult> HttpClient::exchange(localRequest& request, bool askGzip,
                                                     net::Deadline& deadline) {
  const std::string timeoutText = "timed out after " + secondsText(limit_) + " seconds";
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto acquired = co_await acquire(request.Url, deadline, reused);
    if (deadline.expired()) co_return exchangeResult{{}, {}, timeoutText};
    if (!acquired) co_return exchangeResult{{}, {}, acquired.error()};
    std::unique_ptr<connection> conn = std::move(*acquired);

    http::request<http::string_body> message;
    message.method_string(request.Method);
    message.target(conn->ForwardingProxy ? request.Url.text() : request.Url.Target);
    message.version(11);
    message.set(http::field::host, request.Url.authority());
    for (const auto& [name, value] : request.Fields) message.set(name, value);
    if (const std::string* agent = findField(request.Fields, "User-Agent"); !agent) {
      message.set(http::field::user_agent, "quorvane/" QUORVANE_VERSION);
    } else if (agent->empty()) {
      message.erase(http::field::user_agent);  // an empty User-Agent means none at all
    }
    if (askGzip) message.set(http::field::accept_encoding, "gzip");
    if (conn->ForwardingProxy && conn->ForwardingProxy->Password)
      message.set(http::field::proxy_authorization,
                  basicCredentials(conn->ForwardingProxy->User.value_or(""), *conn->ForwardingProxy->Password));
    if (!request.Body.empty()) {
      // Lent to the message for the write and taken back for a redirect or a retry.
      message.content_length(request.Body.size());
      message.body() = std::move(request.Body);
    } else if (request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH") {
      message.content_length(0);
    }

    std::optional<http::response_parser<http::string_body>> parser;
    bool gotSome = false;
    deadline.watch(conn->Stream.socket());
    auto ec = co_await conn->Stream.visit([&](auto& stream) -> asio::awaitable<net::error_code> {
      auto [writeError, written] = co_await http::async_write(stream, message, asTuple);
      request.Body = std::move(message.body());
      if (writeError) co_return writeError;
      // Interim 1xx answers (100 Continue, 103 Early Hints) precede the real one.
      for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(std::numeric_limits<std::uint32_t>::max());
        if (request.Method == "HEAD") parser->skip(true);
        auto [headerError, headerRead] = co_await http::async_read_header(stream, conn->Buffer, *parser, asTuple);
        gotSome = gotSome || parser->got_some();
        if (headerError) co_return headerError;
        int status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        // The body's storage is reserved from Content-Length by now and not yet written.
        adviseHugePages(parser->get().body());
        auto [readError, read] = co_await http::async_read(stream, conn->Buffer, *parser, asTuple);
        co_return readError;
      }
    });
    deadline.unwatch();
    if (deadline.expired()) co_return exchangeResult{{}, {}, timeoutText};
    if (ec) {
      bool dropped = ec == http::error::end_of_stream || ec == asio::error::eof ||
                     ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      // An idle connection the server had already closed: nothing reached it.
      if (reused && !gotSome && dropped && attempt == 0) continue;
      if (ec == http::error::end_of_stream) co_return exchangeResult{{}, {}, "server closed the connection without answering"};
      if (ec == http::error::partial_message) {
        bool inBody = parser && parser->is_header_done();
        co_return exchangeResult{{}, {}, inBody ? "unexpected EOF in the response body" : "unexpected EOF in the response header"};
      }
      if (ec.category() == http::make_error_code(http::error::bad_version).category())
        co_return exchangeResult{{}, {}, "malformed HTTP response: " + net::describe(ec)};
      co_return exchangeResult{{}, {}, net::describe(ec)};
    }

    auto& response = parser->get();
    const bool keep = response.keep_alive() && !response.need_eof();
    if (keep) release(std::move(conn));
    co_return takeAnswer(response, askGzip, request.Method == "HEAD");
  }
}

namespace {

// Turns the request into the next one of a redirect chain; the error text when the
// chain must stop. A plain function: the coroutine below keeps its locals small.
std::optional<std::string> followRedirect(localRequest& request, int status, const std::string& location,
                                          int redirectsSoFar, const std::string& originHost,
                                          const std::string& originPort) {
  if (redirectsSoFar == maxRedirects) return "stopped after " + std::to_string(maxRedirects) + " redirects";
  auto next = net::resolveReference(request.Url, location);
  if (!next) return "redirect: " + next.error();
  if (status == 301 || status == 302 || status == 303) {
    if (request.Method != "HEAD") request.Method = "GET";
    request.Body.clear();
    eraseField(request.Fields, "Content-Type");
  }
  request.Url = std::move(*next);
  // Credentials stay with the host they were meant for, for the rest of the chain.
  if (request.Url.Host != originHost || request.Url.Port != originPort) {
    eraseField(request.Fields, "Authorization");
    eraseField(request.Fields, "Cookie");
    eraseField(request.Fields, "Www-Authenticate");
  }
  return std::nullopt;
}

bool asksForGzip(const localRequest& request) {
  return !hasNonEmptyField(request.Fields, "Accept-Encoding") && !hasNonEmptyField(request.Fields, "Range") &&
         request.Method != "HEAD";
}

std::string failureText(const localRequest& request, const std::string& why) {
  return request.Method + " " + request.Url.text() + ": " + why;
}

}  // namespace

asio::awaitable<Result<localResponse>> HttpClient::send(localRequest request) {
  net::Deadline deadline(executor_, limit_);
  const std::string originHost = request.Url.Host;
  const std::string originPort = request.Url.Port;
  for (int redirects = 0;; ++redirects) {
    exchangeResult result = co_await exchange(request, asksForGzip(request), deadline);
    if (!result.Response) co_return Error{failureText(request, result.Error)};
    const int status = result.Response->Status;
    if (!isRedirect(status) || result.Location.empty()) co_return std::move(*result.Response);
    if (auto stop = followRedirect(request, status, result.Location, redirects, originHost, originPort))
      co_return Error{failureText(request, *stop)};
  }
}

}  // namespace quorvane
