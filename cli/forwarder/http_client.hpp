#pragma once
// The run's HTTP client, shared by every forward task: one overall limit of 30
// seconds per exchange, idle connections kept and reused per host, redirects
// followed, gzip asked for and decoded when the caller did not choose an encoding.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/forwarder/connection_pool.hpp"
#include "cli/forwarder/reply_budget.hpp"
#include "cli/net/deadline.hpp"
#include "cli/net/url.hpp"
#include "cli/tunnel/messages.hpp"
#include "core/result.hpp"

namespace quorvane {

struct LocalRequest {
  std::string method;  // a valid token
  net::Url url;
  // Field names in canonical form, values free of CR, LF and NUL; a name comes more
  // than once only from a field list, its lines together in their order. Host,
  // Content-Length, Transfer-Encoding and Trailer are the client's own.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;             // empty: no body
  bool followRedirects = true;  // false: a redirect is the answer
  bool keepFieldLists = false;  // the answer lists every value of a repeated field
};

struct LocalResponse {
  int status = 0;
  FieldMap headers;        // canonical names, the first value of each
  FieldLists headerLists;  // when asked for: every value of the names that come more than once
  ByteBuffer body;
  ReplyBudget::Charge charge;  // the body's share of the reply budget, until the reply is sent
};

class AnswerParser;

class HttpClient {
 public:
  // Without a budget, answers are read without waiting for room.
  explicit HttpClient(boost::asio::any_io_executor executor,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(30),
                      std::shared_ptr<ReplyBudget> budget = nullptr);
  ~HttpClient();

  // Follows redirects by changing `request`, which must stay alive until the send ends.
  boost::asio::awaitable<Result<LocalResponse>> send(LocalRequest& request);

 private:
  struct PooledConnection;
  struct LocalAnswer;
  boost::asio::awaitable<Result<LocalAnswer>> exchange(LocalRequest& request, bool askGzip, net::Deadline& deadline);
  boost::asio::awaitable<Result<std::unique_ptr<PooledConnection>>> acquire(const net::Url& target,
                                                                            net::Deadline& deadline);
  void release(std::unique_ptr<PooledConnection> idle);
  boost::asio::awaitable<boost::system::error_code> readAnswer(PooledConnection& connection, AnswerParser& parser,
                                                               std::chrono::steady_clock::time_point until);

  boost::asio::any_io_executor executor_;
  std::chrono::steady_clock::duration limit_;
  std::shared_ptr<ReplyBudget> budget_;
  ConnectionPool<PooledConnection> idle_;
};

}  // namespace quorvane
