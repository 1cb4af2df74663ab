#pragma once
// Reads a connection's requests one at a time, a piece at a time, so that what they
// hold is counted as it arrives: each head against the header memory, each body
// against the memory limit. Beast's read operations would hold a whole head before
// counting any of it, and a chunked body's trailer whole at any size.
#include <chrono>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "relay/front/caller_body.hpp"
#include "relay/front/connections.hpp"
#include "relay/front/refusal.hpp"
#include "relay/front/relay_stream.hpp"
#include "relay/state/budget.hpp"

namespace quorvane::relay {

using CallerParser = boost::beast::http::request_parser<CallerBody>;

// Asked, before "100 Continue", whether the request will be served: a refusal is
// answered at once, and the caller never sends the body it would have waited for.
using ContinueCheck = std::function<Admission(const boost::beast::http::request_header<>& head)>;

class RequestReader {
 public:
  // `headerTimeout`: how long a head may take from its first byte.
  RequestReader(RelayStream& stream, Connections& connections, MemoryBudget& headerBytes,
                std::chrono::milliseconds headerTimeout, ContinueCheck beforeContinue = {})
      : stream_(stream),
        connections_(connections),
        headerBytes_(headerBytes),
        headerTimeout_(headerTimeout),
        beforeContinue_(std::move(beforeContinue)) {}

  // Reads the next request into `parser`, its body counted in `bodyHeld`, and answers
  // "Expect: 100-continue" so that callers such as curl send large bodies at once
  // (unless the check refuses the request first). A refusal with a status is to be
  // answered; one without is a connection that ended.
  boost::asio::awaitable<Admission> read(CallerParser& parser, BudgetShare& bodyHeld);

  // What has arrived past the requests read so far.
  bool empty() const { return buffer_.size() == 0; }
  // A connection waiting for its next request holds no buffer from the last one.
  void shrink() { buffer_.shrink_to_fit(); }

 private:
  boost::asio::awaitable<Admission> readHead(CallerParser& parser);
  boost::asio::awaitable<Admission> answerContinue(CallerParser& parser);
  boost::asio::awaitable<Admission> readBody(CallerParser& parser, BudgetShare& bodyHeld);
  boost::asio::awaitable<Admission> readInPlace(CallerParser& parser);

  RelayStream& stream_;
  Connections& connections_;
  MemoryBudget& headerBytes_;
  std::chrono::milliseconds headerTimeout_;
  ContinueCheck beforeContinue_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace quorvane::relay
