#include "relay/front/request_reader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "core/http_fields.hpp"
#include "relay/front/limits.hpp"
#include "relay/front/request_rules.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t headPiece = 16 * 1024;
constexpr std::size_t bodyPiece = 64 * 1024;
// Reads into a body's own storage can be larger: nothing is copied after them.
constexpr std::size_t directPiece = 256 * 1024;

// The answer to a request the parser rejects. A connection that ended or was cut in
// the middle of a request gets none.
Refusal refusalOf(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_target).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message)
    return Refusal{};
  unsigned status = 400;
  if (error == http::error::body_limit) status = 413;
  if (error == http::error::header_limit) status = 431;
  return Refusal{status, "bad request: " + error.message()};
}

// The head's own fields, told apart by identity: a chunked body's trailer fields are
// inserted beside head fields of the same name (a trailer Host right after the head's),
// not after the head, and each field is an element that stays where it is.
std::vector<const void*> fieldsOf(const CallerRequest& request) {
  std::vector<const void*> fields;
  for (const auto& field : request) fields.push_back(&field);
  std::sort(fields.begin(), fields.end());
  return fields;
}

// Trailer fields are not part of the request the client gets.
void dropTrailer(CallerRequest& request, const std::vector<const void*>& headFields) {
  for (auto field = request.begin(); field != request.end();) {
    if (std::binary_search(headFields.begin(), headFields.end(), static_cast<const void*>(&*field)))
      ++field;
    else
      field = request.erase(field);
  }
}

}  // namespace

asio::awaitable<Admission> RequestReader::read(CallerParser& parser, BudgetShare& bodyHeld) {
  Admission head = co_await readHead(parser);
  if (!head) co_return head;
  connections_.idle.erase(&stream_);
  Admission rules = checkRequestHead(parser.get().base());
  if (!rules) co_return rules;

  stream_.expires_after(transferLimit);
  Admission proceed = co_await answerContinue(parser);
  if (!proceed) co_return proceed;
  bool chunked = parser.chunked();
  std::vector<const void*> headFields = chunked ? fieldsOf(parser.get()) : std::vector<const void*>{};
  Admission body = co_await readBody(parser, bodyHeld);
  if (!body) co_return body;
  // The body is kept while it is forwarded and in the history: without the room it grew by.
  parser.get().body().shrinkToFit();
  if (chunked) dropTrailer(parser.get(), headFields);
  co_return Admission{};
}

// The head must be complete within the header timeout of its first byte. Each piece
// is counted, and the timeout armed, as the head comes in.
asio::awaitable<Admission> RequestReader::readHead(CallerParser& parser) {
  BudgetShare headHeld(headerBytes_);
  bool started = false;
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code parseError;
      buffer_.consume(parser.put(buffer_.data(), parseError));
      if (parseError && parseError != http::error::need_more) co_return refusalOf(parseError);
      if (parser.is_header_done()) co_return Admission{};
      if (!started) {
        started = true;
        stream_.expires_after(headerTimeout_);
      }
    }
    // Small reads while little has come, as an idle connection should cost little.
    auto space = buffer_.prepare(std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, headPiece));
    auto [error, size] = co_await stream_.async_read_some(space, awaitTuple);
    if (error) co_return Refusal{};
    buffer_.commit(size);
    if (!headHeld.resize(buffer_.size()))
      co_return Refusal{503, "the relay is busy: too many request heads are being read"};
  }
}

asio::awaitable<Admission> RequestReader::answerContinue(CallerParser& parser) {
  auto expect = parser.get()[http::field::expect];
  if (parser.is_done() || net::asciiLower(expect) != "100-continue") co_return Admission{};
  if (beforeContinue_) {
    Admission served = beforeContinue_(parser.get().base());
    if (!served) co_return served;
  }
  http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
  auto [writeError, written] = co_await http::async_write(stream_, proceed, awaitTuple);
  if (writeError) co_return Refusal{};
  co_return Admission{};
}

// The body is read a piece at a time too: what the parser leaves unparsed is a chunk
// line or the trailer, bounded like a head, and Beast would fail on a trailer field of
// 64 KiB by throwing. A body of known length is read straight into its own storage.
asio::awaitable<Admission> RequestReader::readBody(CallerParser& parser, BudgetShare& bodyHeld) {
  parser.eager(true);
  for (;;) {
    while (buffer_.size() > 0 && !parser.is_done()) {
      boost::system::error_code parseError;
      std::size_t used = parser.put(buffer_.data(), parseError);
      buffer_.consume(used);
      if (parseError == http::error::need_more || (!parseError && used == 0)) break;
      if (parseError) co_return refusalOf(parseError);
    }
    if (parser.is_done()) co_return Admission{};
    if (!bodyHeld.resize(parser.get().body().size() + buffer_.size())) {
      // Given back at once, not once the refusal has been answered: callers on other
      // loops that reach the limit meanwhile would each be refused for this one too.
      bodyHeld.release();
      co_return Refusal{503, "the relay is busy: its memory for requests in flight is used up"};
    }
    if (buffer_.size() == 0 && !parser.chunked() && parser.content_length_remaining().value_or(0) > 0) {
      Admission read = co_await readInPlace(parser);
      if (!read) co_return read;
      continue;
    }
    if (buffer_.size() >= headLimit) co_return Refusal{431, "bad request: chunk line or trailer too large"};
    auto space = buffer_.prepare(std::min<std::size_t>(bodyPiece, headLimit - buffer_.size()));
    auto [error, size] = co_await stream_.async_read_some(space, awaitTuple);
    if (error) co_return Refusal{};
    buffer_.commit(size);
  }
}

// One read of a body of known length into the room after what it holds, which the
// parser then takes in where it lies: the bytes are copied once, by the kernel. The
// room grows with what arrives, never to the announced length.
asio::awaitable<Admission> RequestReader::readInPlace(CallerParser& parser) {
  ByteBuffer& body = parser.get().body();
  std::uint64_t remaining = parser.content_length_remaining().value_or(0);
  std::span<char> room;
  try {
    room = body.room(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, directPiece)));
  } catch (const std::bad_alloc&) {
    room = {};
  }
  if (room.empty()) co_return Refusal{503, "the relay is busy: it is out of memory"};
  auto [error, size] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), awaitTuple);
  if (error) co_return Refusal{};
  boost::system::error_code parseError;
  std::size_t used = parser.put(asio::buffer(room.data(), size), parseError);
  if (parseError && parseError != http::error::need_more) co_return refusalOf(parseError);
  // Whatever the parser left is parsed again from the connection's buffer.
  if (used < size) {
    auto rest = buffer_.prepare(size - used);
    std::memcpy(rest.data(), room.data() + used, size - used);
    buffer_.commit(size - used);
  }
  co_return Admission{};
}

}  // namespace quorvane::relay
