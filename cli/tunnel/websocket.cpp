#include "cli/tunnel/websocket.hpp"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cli/net/random.hpp"
#include "core/log.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using net::asTuple;

namespace {

// A pong not begun within this time of its ping is given up; the connection stays.
constexpr auto controlWriteLimit = std::chrono::seconds(1);
// A connection that takes not one byte for this long, with data waiting, is dead: a
// service that is merely slow or pausing takes something well within it.
constexpr auto stalledWriteLimit = std::chrono::seconds(30);
const std::string stalledText = "nothing could be written for 30 seconds";
// The kernel keeps at most about this much written but unsent data: a pong that has
// to follow a long reply over a slow connection then waits for little to drain.
constexpr int notSentLowWater = 32 * 1024;

std::string base64(const void* data, std::size_t size) {
  namespace base64 = boost::beast::detail::base64;
  // Sized for the padded form: 16 bytes give 24 characters, and a 20-byte digest gives 28.
  std::string out(base64::encoded_size(size), '\0');
  out.resize(base64::encode(out.data(), data, size));
  return out;
}

// Hashes the key as the text that was sent, not the 16 bytes it encodes, so the result can be
// compared directly with the header in the answer.
std::string acceptKeyFor(const std::string& key) {
  namespace sha1 = boost::beast::detail;
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1::sha1_context context;
  sha1::init(context);
  sha1::update(context, input.data(), input.size());
  unsigned char digest[sha1::sha1_context::digest_size];
  sha1::finish(context, digest);
  return base64(digest, sizeof digest);
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" contains "upgrade",
// while "upgrades" does not.
bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::beast::iequals(item, token)) return true;
    // The last item has no comma after it. Going on would add 1 to npos, which wraps to 0, so
    // nothing would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ws::OutgoingMessage textMessage(std::string payload) {
  ws::MessageBuilder frames(ws::Opcode::text, payload.size());
  frames.append(payload.data(), payload.size());
  // The payload now has its copy in the frames; swapping with a temporary frees the original's
  // memory, which clear() need not do.
  std::string().swap(payload);
  return std::move(frames).finish();
}

// With TLS, a peer that drops the connection without a closing alert shows up as stream_truncated,
// so it is treated like a plain end of stream.
bool endOfStream(const net::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whether the kernel takes more bytes now (below TCP_NOTSENT_LOWAT of unsent data),
// or a write would fail at once: the write then reports why.
bool writableNow(net::tcp::socket& socket) {
  pollfd probe{socket.native_handle(), POLLOUT, 0};
  return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

// Ties a queued write to the timer its caller sleeps on. Both live in the caller's coroutine
// frame, so the caller must not return before the item is done.
struct WebSocket::Outbound : ws::PendingWrite {
  Outbound(ws::OutgoingMessage message, asio::steady_timer* wake) : PendingWrite(std::move(message)), wake(wake) {}
  asio::steady_timer* wake;
};

WebSocket::WebSocket(net::Stream stream)
    : stream_(std::move(stream)),
      flushWake_(stream_.socket().get_executor()),
      writerWake_(stream_.socket().get_executor()) {
  int lowWater = notSentLowWater;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

namespace {

// What the upgrade answer announces, all of the field's lines read as one list. Past
// the bound nothing counts: an answer of many lines announces nothing rather than
// being read without end.
TunnelExtensions announcedExtensions(const http::response<http::empty_body>& response) {
  std::string list;
  auto [first, last] = response.equal_range(extensionsField);
  for (auto field = first; field != last; ++field) {
    const auto value = field->value();
    if (list.size() + value.size() + 1 > maxExtensionsField) return {};
    if (!list.empty()) list += ',';
    list.append(value.data(), value.size());
  }
  return parseExtensions(list);
}

}  // namespace

asio::awaitable<Status> WebSocket::handshake(const std::string& hostHeader, const std::string& target,
                                             net::Deadline& deadline) {
  std::array<unsigned char, 16> nonce{};
  net::fillRandom(nonce.data(), nonce.size());
  std::string key = base64(nonce.data(), nonce.size());

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, hostHeader);
  request.set(http::field::user_agent, "quorvane/" QUORVANE_VERSION);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Below 64 KiB, so that no single field can reach the size the HTTP layer's field
  // storage refuses by throwing; a 101 answer needs a few hundred bytes.
  parser.header_limit(60 * 1024);
  deadline.watch(stream_.socket());
  auto ec = co_await stream_.visit([&](auto& stream) -> asio::awaitable<net::error_code> {
    auto [writeError, written] = co_await http::async_write(stream, request, asTuple);
    if (writeError) co_return writeError;
    auto [readError, read] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    co_return readError;
  });
  deadline.unwatch();
  if (deadline.expired()) co_return Error{"websocket: handshake: i/o timeout"};
  if (ec) {
    if (endOfStream(ec) || ec == http::error::end_of_stream) co_return Error{"websocket: bad handshake"};
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category())
      co_return Error{"websocket: bad handshake"};
    co_return Error{"websocket: handshake: " + net::describe(ec)};
  }

  const auto& response = parser.get();
  bool accepted = response.result_int() == 101 && containsToken(response[http::field::upgrade], "websocket") &&
                  containsToken(response[http::field::connection], "upgrade") &&
                  response[http::field::sec_websocket_accept] == acceptKeyFor(key);
  if (!accepted) co_return Error{"websocket: bad handshake"};
  // Nothing was offered, so an extension or subprotocol in the answer is one the
  // client does not speak.
  if (response.count(http::field::sec_websocket_extensions) != 0)
    co_return Error{"websocket: the service accepted an extension that was not offered"};
  if (response.count(http::field::sec_websocket_protocol) != 0)
    co_return Error{"websocket: the service chose a subprotocol that was not offered"};
  extensions_ = announcedExtensions(response);

  // Frames the service sent right behind its answer belong to the frame reader.
  auto leftover = buffer.data();
  if (leftover.size() > 0) {
    auto space = reader_.prepare(leftover.size());
    std::memcpy(space.data(), leftover.data(), leftover.size());
    reader_.commit(leftover.size());
  }
  co_return Status{};
}

asio::awaitable<Result<std::optional<ByteBuffer>>> WebSocket::readMessage() {
  for (;;) {
    ws::ReadEvent event = reader_.next();
    switch (event.kind) {
      case ws::ReadEvent::Kind::needMore: {
        auto space = reader_.prepare();
        auto [ec, received] = co_await stream_.readSome(asio::buffer(space.data(), space.size()));
        if (ec) {
          if (stalled_) co_return Error{"websocket: " + stalledText + "; connection closed"};
          if (endOfStream(ec)) co_return Error{ws::closeErrorText(1006, "unexpected EOF")};
          co_return Error{"read: " + net::describe(ec)};
        }
        reader_.commit(received);
        break;
      }
      case ws::ReadEvent::Kind::message: co_return std::optional<ByteBuffer>(std::move(event.payload));
      case ws::ReadEvent::Kind::ping: queueControl(ws::Opcode::pong, std::string(event.payload.view())); break;
      case ws::ReadEvent::Kind::pong: break;
      case ws::ReadEvent::Kind::close: {
        // Answered with the same status and no reason; a close without a status
        // gets an empty close. Not answered when the client closed first.
        if (!plan_.closing())
          queueControl(ws::Opcode::close, ws::closePayload(event.closeCode == 1005 ? 0 : event.closeCode, ""));
        if (event.closeCode == 1000) co_return std::optional<ByteBuffer>();
        co_return Error{ws::closeErrorText(event.closeCode, event.payload)};
      }
      case ws::ReadEvent::Kind::protocolError:
        if (!plan_.closing()) queueControl(ws::Opcode::close, ws::closePayload(1002, event.error));
        co_return Error{"websocket: " + event.error};
    }
  }
}

void WebSocket::queueControl(ws::Opcode op, std::string payload) {
  if (payload.size() > 125) payload.resize(125);
  std::string frame;
  ws::appendFrame(frame, op, true, payload);
  if (op == ws::Opcode::pong) {
    plan_.queuePong(std::move(frame));
    pongDue_ = std::chrono::steady_clock::now() + controlWriteLimit;
    writerWake_.cancel();  // a writer waiting for the socket heeds the pong's limit
  } else {
    plan_.queueCloseAnswer(std::move(frame));
  }
  startWriter();
}

asio::awaitable<Status> WebSocket::writeText(std::string payload) {
  ws::OutgoingMessage message = textMessage(std::move(payload));
  co_return co_await writeMessage(std::move(message));
}

// Returns once the message is written or has failed. The plan refers to the item in this
// coroutine's frame until then, so the wait loops on done and not on a single wake-up.
asio::awaitable<Status> WebSocket::writeMessage(ws::OutgoingMessage message) {
  if (plan_.broken()) co_return Error{plan_.brokenError()};
  if (plan_.closing()) co_return Error{"websocket: close sent"};
  // Set to the furthest time point, so in practice it completes only when wakeFinished() cancels
  // it.
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Outbound item(std::move(message), &wake);
  plan_.queueMessage(item);
  startWriter();
  while (!item.done) co_await wake.async_wait(asTuple);
  co_return std::move(item.status);
}

asio::awaitable<Status> WebSocket::writeClose(std::uint16_t status) {
  if (plan_.broken()) co_return Error{plan_.brokenError()};
  if (plan_.closing()) co_return Error{"websocket: close sent"};
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // The message is empty: the close frame travels separately, and the item only carries the
  // outcome back to this caller.
  Outbound item({}, &wake);
  std::string frame;
  ws::appendFrame(frame, ws::Opcode::close, true, ws::closePayload(status, ""));
  plan_.queueOwnClose(std::move(frame), item);
  startWriter();
  while (!item.done) co_await wake.async_wait(asTuple);
  co_return std::move(item.status);
}

void WebSocket::startWriter() {
  if (writing_) return;
  // Set before the coroutine is spawned, so a second call made before it first runs does not start
  // another writer and interleave frames. The captured shared pointer keeps the socket object
  // alive until the loop ends.
  writing_ = true;
  asio::co_spawn(
      stream_.socket().get_executor(), [self = shared_from_this()] { return self->writerLoop(); }, logUnexpected);
}

asio::awaitable<void> WebSocket::writerLoop() {
  while (plan_.startBatch()) {
    Status written = co_await writeBatch();
    if (!written) {
      plan_.fail(written.error());
      wakeFinished();
      break;
    }
    plan_.finishBatch();
    wakeFinished();
    wakeFlushWaiters();
  }
  wakeFinished();  // messages refused by a close
  writing_ = false;
  wakeFlushWaiters();
}

asio::awaitable<Status> WebSocket::writeBatch() {
  using namespace asio::experimental::awaitable_operators;
  auto progress = std::chrono::steady_clock::now();
  while (!plan_.batchWritten()) {
    // A pong is placed only when the socket takes bytes, so one that can't go out in
    // time is dropped before any of it is written, never cut.
    while (!writableNow(stream_.socket())) {
      const auto now = std::chrono::steady_clock::now();
      if (now - progress >= stalledWriteLimit) {
        stalled_ = true;
        stream_.close();  // ends the reader's wait as well
        co_return Error{"write: " + stalledText};
      }
      if (plan_.pongUnsent() && now >= pongDue_) plan_.giveUpPong();
      if (plan_.batchWritten()) co_return Status{};
      auto until = progress + stalledWriteLimit;
      if (plan_.pongUnsent()) until = std::min(until, pongDue_);
      writerWake_.expires_at(until);
      auto woken = co_await (stream_.socket().async_wait(net::tcp::socket::wait_write, asTuple) ||
                             writerWake_.async_wait(asTuple));
      if (woken.index() == 0 && std::get<0>(std::get<0>(woken)))
        co_return Error{"write: " + net::describe(std::get<0>(std::get<0>(woken)))};
    }
    const auto& gather = plan_.nextWrite();
    // Over TLS a write may still wait for the socket after it began.
    net::Deadline stall(stream_.socket().get_executor(), stalledWriteLimit);
    stall.watch(stream_.socket());
    auto [ec, count] = co_await stream_.writeSome(gather);
    stall.unwatch();
    plan_.written(count);
    if (stall.expired()) {
      stalled_ = true;
      co_return Error{"write: " + stalledText};
    }
    if (ec) co_return Error{"write: " + net::describe(ec)};
    if (count > 0) progress = std::chrono::steady_clock::now();
  }
  co_return Status{};
}

void WebSocket::wakeFinished() {
  // The cast holds because writeMessage() and writeClose() queue only Outbound items.
  plan_.wakeFinished([](ws::PendingWrite& write) { static_cast<Outbound&>(write).wake->cancel(); });
}

void WebSocket::wakeFlushWaiters() { flushWake_.cancel(); }

asio::awaitable<void> WebSocket::flushControl() {
  // The 100 ms beyond the control limit let that limit expire first, at 1 second, so the writer
  // can end and wake this wait before it gives up at 1.1 seconds.
  auto until = std::chrono::steady_clock::now() + controlWriteLimit + std::chrono::milliseconds(100);
  while ((plan_.controlQueued() || writing_) && std::chrono::steady_clock::now() < until) {
    // Setting the expiry cancels other waits on this shared timer; each waiter then tests the
    // condition again and, if needed, sleeps on.
    flushWake_.expires_at(until);
    co_await flushWake_.async_wait(asTuple);
  }
}

void WebSocket::close() { stream_.close(); }

}  // namespace quorvane
