#include "cli/tunnel/websocket.hpp"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "cli/net/random.hpp"

namespace quorvane {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using net::asTuple;
using net::Done;

namespace {

// Writes are gathered into batches of about this size: small replies share one
// system call, and a control frame never waits behind more than one batch.
constexpr std::size_t batchSize = 256 * 1024;
// The rest of a message up to this size is copied into the batch, beside other small
// ones; a larger one is written from where it lies.
constexpr std::size_t copiedRest = 16 * 1024;
// A large message gives the memory of its written part back in steps of this size.
constexpr std::size_t releaseStep = 4 * 1024 * 1024;
constexpr auto controlWriteLimit = std::chrono::seconds(1);
// The kernel keeps at most about this much written but unsent data: a pong that has
// to follow a long reply over a slow connection then waits for little to drain.
constexpr int notSentLowWater = 32 * 1024;

std::string base64(const void* data, std::size_t size) {
  namespace base64 = boost::beast::detail::base64;
  std::string out(base64::encoded_size(size), '\0');
  out.resize(base64::encode(out.data(), data, size));
  return out;
}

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

bool containsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (boost::beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

ws::OutgoingMessage textMessage(std::string payload) {
  ws::MessageBuilder frames(ws::Opcode::text, payload.size());
  frames.append(payload.data(), payload.size());
  std::string().swap(payload);
  return std::move(frames).finish();
}

bool endOfStream(const net::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct WebSocket::Outbound {
  Outbound(ws::OutgoingMessage message, asio::steady_timer* wake) : message(std::move(message)), wake(wake) {}

  ws::OutgoingMessage message;
  asio::steady_timer* wake;
  std::size_t offset = 0;     // the wire bytes before it are in a batch already
  std::size_t nextFrame = 0;  // the first frame not in a batch yet
  std::size_t released = 0;   // the wire bytes before it are given back to the system
  bool done = false;
  std::optional<std::string> error;

  void finish(std::optional<std::string> failure) {
    done = true;
    error = std::move(failure);
    wake->cancel();
  }
};

WebSocket::WebSocket(net::Stream stream) : stream_(std::move(stream)), flushWake_(stream_.socket().get_executor()) {
  int lowWater = notSentLowWater;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
}

asio::awaitable<Result<Done>> WebSocket::handshake(const std::string& hostHeader, const std::string& target,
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

  // Frames the service sent right behind its answer belong to the frame reader.
  auto leftover = buffer.data();
  if (leftover.size() > 0) {
    auto space = reader_.prepare(leftover.size());
    std::memcpy(space.data(), leftover.data(), leftover.size());
    reader_.commit(leftover.size());
  }
  co_return Done{};
}

asio::awaitable<WebSocket::ReadResult> WebSocket::readMessage() {
  for (;;) {
    ws::ReadEvent event = reader_.next();
    switch (event.kind) {
      case ws::ReadEvent::Kind::needMore: {
        auto space = reader_.prepare();
        auto [ec, received] = co_await stream_.readSome(asio::buffer(space.data(), space.size()));
        if (ec) {
          if (controlWriteTimedOut())
            co_return ReadResult{std::nullopt,
                                 "websocket: a control frame could not be written within 1 second; connection closed"};
          if (endOfStream(ec)) co_return ReadResult{std::nullopt, ws::closeErrorText(1006, "unexpected EOF")};
          co_return ReadResult{std::nullopt, "read: " + net::describe(ec)};
        }
        reader_.commit(received);
        break;
      }
      case ws::ReadEvent::Kind::message: co_return ReadResult{std::move(event.payload), {}, false};
      case ws::ReadEvent::Kind::ping: queueControl(ws::Opcode::pong, std::string(event.payload.view())); break;
      case ws::ReadEvent::Kind::pong: break;
      case ws::ReadEvent::Kind::close: {
        // Answered with the same status and no reason; a close without a status
        // gets an empty close. Not answered when the client closed first.
        if (!closing_)
          queueControl(ws::Opcode::close, ws::closePayload(event.closeCode == 1005 ? 0 : event.closeCode, ""));
        if (event.closeCode == 1000) co_return ReadResult{std::nullopt, "", true};
        co_return ReadResult{std::nullopt, ws::closeErrorText(event.closeCode, event.payload)};
      }
      case ws::ReadEvent::Kind::protocolError:
        if (!closing_) queueControl(ws::Opcode::close, ws::closePayload(1002, event.error));
        co_return ReadResult{std::nullopt, "websocket: " + event.error};
    }
  }
}

void WebSocket::queueControl(ws::Opcode op, std::string payload) {
  if (payload.size() > 125) payload.resize(125);
  std::string frame;
  ws::appendFrame(frame, op, true, payload);
  if (op == ws::Opcode::pong) {
    pendingPong_ = std::move(frame);  // replaces the answer to an older ping
  } else {
    control_.push_back(std::move(frame));
  }
  if (op == ws::Opcode::close) closing_ = true;
  startWriter();
}

asio::awaitable<Result<Done>> WebSocket::writeText(std::string payload) {
  ws::OutgoingMessage message = textMessage(std::move(payload));
  co_return co_await writeMessage(std::move(message));
}

asio::awaitable<Result<Done>> WebSocket::writeMessage(ws::OutgoingMessage message) {
  if (!broken_.empty()) co_return Error{broken_};
  if (closing_) co_return Error{"websocket: close sent"};
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Outbound item(std::move(message), &wake);
  messages_.push_back(&item);
  startWriter();
  while (!item.done) co_await wake.async_wait(asTuple);
  if (item.error) co_return Error{*item.error};
  co_return Done{};
}

asio::awaitable<Result<Done>> WebSocket::writeClose(std::uint16_t status) {
  if (!broken_.empty()) co_return Error{broken_};
  if (closing_) co_return Error{"websocket: close sent"};
  closing_ = true;
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Outbound item({}, &wake);
  std::string frame;
  ws::appendFrame(frame, ws::Opcode::close, true, ws::closePayload(status, ""));
  ownClose_ = std::move(frame);
  ownCloseWaiter_ = &item;
  startWriter();
  while (!item.done) co_await wake.async_wait(asTuple);
  if (item.error) co_return Error{*item.error};
  co_return Done{};
}

void WebSocket::startWriter() {
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(
      stream_.socket().get_executor(), [self = shared_from_this()] { return self->writerLoop(); }, asio::detached);
}

void WebSocket::failQueued(const std::string& error) {
  while (!messages_.empty()) {
    messages_.front()->finish(error);
    messages_.pop_front();
  }
  if (ownCloseWaiter_) {
    ownCloseWaiter_->finish(error);
    ownCloseWaiter_ = nullptr;
    ownClose_.reset();
  }
  control_.clear();
  pendingPong_.reset();
  disarmControlLimit();
}

asio::awaitable<void> WebSocket::writerLoop() {
  std::vector<Outbound*> finished;
  for (;;) {
    if (!broken_.empty()) {
      failQueued(broken_);
      break;
    }
    batch_.clear();
    pieces_.clear();
    batchPongs_.clear();
    frameEnds_.clear();
    finished.clear();
    takePendingPong();
    while (!control_.empty()) {
      batch_ += control_.front();
      frameEnds_.push_back(batch_.size());
      control_.pop_front();
    }
    std::size_t controlEnd = batch_.size();  // the control frames lead the batch
    // The client's own close waits for the replies queued before it: they were
    // ready before the user asked to stop, and nothing may follow a close. Replies
    // finished later are refused at once (writeMessage), so the queue only drains.
    Outbound* closeWaiter = nullptr;
    if (ownClose_ && messages_.empty()) {
      batch_ += *ownClose_;
      frameEnds_.push_back(batch_.size());
      ownClose_.reset();
      closeWaiter = ownCloseWaiter_;
      ownCloseWaiter_ = nullptr;
      controlEnd = batch_.size();
    }
    // After a close has gone (or goes now), data frames may not follow it.
    if (closing_ && !ownClose_ && !ownCloseWaiter_) {
      while (!messages_.empty()) {
        finished.push_back(messages_.front());
        messages_.front()->error = "websocket: close sent";
        messages_.pop_front();
      }
    }
    if (!batch_.empty()) pieces_.push_back({batch_.data(), batch_.size()});
    while (!messages_.empty() && batchBytes() < batchSize) {
      Outbound* message = messages_.front();
      if (!addToBatch(*message)) break;
      finished.push_back(message);
      messages_.pop_front();
    }
    if (pieces_.empty()) {
      for (Outbound* message : finished) message->finish(message->error);
      break;
    }

    auto ec = co_await writeBatch(controlEnd);
    if (ec) {
      broken_ = controlWriteTimedOut() ? "write: a control frame could not be written within 1 second"
                                       : "write: " + net::describe(ec);
      for (Outbound* message : finished) message->finish(broken_);
      if (closeWaiter) closeWaiter->finish(broken_);
      // A message cut off between two frames can't be finished on this connection.
      if (!messages_.empty() && messages_.front()->offset > 0) {
        messages_.front()->finish(broken_);
        messages_.pop_front();
      }
      continue;
    }
    for (Outbound* message : finished) message->finish(message->error);
    if (closeWaiter) closeWaiter->finish(std::nullopt);
    if (!messages_.empty()) {
      Outbound* partly = messages_.front();
      if (partly->offset >= partly->released + releaseStep) {
        partly->message.releaseWritten(partly->released, partly->offset);
        partly->released = partly->offset;
      }
    }
    wakeFlushWaiters();
  }
  if (batch_.capacity() > 2 * batchSize) std::string().swap(batch_);
  pieces_.clear();
  batchPongs_.clear();
  writing_ = false;
  wakeFlushWaiters();
}

bool WebSocket::addToBatch(Outbound& message) {
  const std::string_view wire = message.message.wire();
  const std::vector<std::size_t>& ends = message.message.frameEnds();
  const std::size_t from = message.offset;
  if (wire.size() - from <= copiedRest) {
    // Copied bytes go into batch_, which must be the last piece so far.
    if (!pieces_.empty() && pieces_.back().data != batch_.data()) return false;
    const std::size_t base = batch_.size();
    for (; message.nextFrame < ends.size(); ++message.nextFrame)
      frameEnds_.push_back(base + ends[message.nextFrame] - from);
    batch_.append(wire.substr(from));
    if (pieces_.empty()) {
      pieces_.push_back({batch_.data(), batch_.size()});
    } else {
      pieces_.back() = {batch_.data(), batch_.size()};
    }
    message.offset = wire.size();
    return true;
  }
  // A slice of whole frames, about the rest of a batch (at least one frame).
  const std::size_t base = batchBytes();
  const std::size_t wanted = std::max(batchSize - std::min(base, batchSize), batchSize / 4);
  std::size_t end = from;
  do {
    end = ends[message.nextFrame++];
    frameEnds_.push_back(base + end - from);
  } while (end < wire.size() && end - from < wanted);
  pieces_.push_back({wire.data() + from, end - from});
  message.offset = end;
  return end == wire.size();
}

std::size_t WebSocket::batchBytes() const {
  std::size_t total = 0;
  for (const Piece& piece : pieces_) total += piece.size;
  return total;
}

void WebSocket::takePendingPong() {
  if (!pendingPong_) return;
  batch_ += *pendingPong_;
  frameEnds_.push_back(batch_.size());
  pendingPong_.reset();
}

void WebSocket::insertIntoBatch(std::size_t at, std::string frame) {
  batchPongs_.push_back(std::move(frame));
  const Piece inserted{batchPongs_.back().data(), batchPongs_.back().size()};
  std::size_t start = 0;
  auto piece = pieces_.begin();
  while (piece != pieces_.end() && start + piece->size <= at) {
    start += piece->size;
    ++piece;
  }
  if (piece != pieces_.end() && at > start) {
    // Split the piece at the boundary.
    const Piece before{piece->data, at - start};
    *piece = {piece->data + before.size, piece->size - before.size};
    piece = pieces_.insert(piece, before) + 1;
  }
  pieces_.insert(piece, inserted);
}

asio::awaitable<net::error_code> WebSocket::writeBatch(std::size_t controlUpTo) {
  // Each control frame must be written within a second of joining the batch; data
  // frames have no limit. A pong that arrives while the batch is being written goes
  // in at the next frame boundary instead of waiting for the whole batch.
  std::size_t controlEnd = 0;
  auto watchControlUpTo = [&](std::size_t end) {
    controlEnd = end;
    armControlLimit();
  };
  if (controlUpTo != 0) watchControlUpTo(controlUpTo);
  std::size_t total = batchBytes();
  std::size_t written = 0;
  std::vector<asio::const_buffer> gather;
  net::error_code ec;
  while (written < total) {
    // (Never after a close: nothing may follow it.)
    if (pendingPong_ && !closing_) {
      std::size_t boundary = *std::lower_bound(frameEnds_.begin(), frameEnds_.end(), written);
      if (written == 0) boundary = 0;
      std::string pong = std::move(*pendingPong_);
      pendingPong_.reset();
      const std::size_t pongSize = pong.size();
      insertIntoBatch(boundary, std::move(pong));
      total += pongSize;
      auto later = std::upper_bound(frameEnds_.begin(), frameEnds_.end(), boundary);
      for (auto end = later; end != frameEnds_.end(); ++end) *end += pongSize;
      frameEnds_.insert(later, boundary + pongSize);
      // Control frames still ahead of the boundary moved back by the pong.
      std::size_t movedControlEnd = controlEnd > boundary ? controlEnd + pongSize : controlEnd;
      watchControlUpTo(std::max(movedControlEnd, boundary + pongSize));
    }
    gather.clear();
    std::size_t skip = written;
    for (const Piece& piece : pieces_) {
      if (skip >= piece.size) {
        skip -= piece.size;
        continue;
      }
      gather.emplace_back(piece.data + skip, piece.size - skip);
      skip = 0;
    }
    auto [writeError, count] = co_await stream_.writeSome(gather);
    written += count;
    if (written >= controlEnd) disarmControlLimit();
    if (writeError) {
      ec = writeError;
      break;
    }
  }
  disarmControlLimit();
  co_return ec;
}

void WebSocket::armControlLimit() {
  if (controlLimit_) return;
  controlLimit_.emplace(stream_.socket().get_executor(), controlWriteLimit);
  controlLimit_->watch(stream_.socket());
}

void WebSocket::disarmControlLimit() {
  if (!controlLimit_) return;
  controlLimit_->unwatch();
  if (controlLimit_->expired()) controlTimedOut_ = true;
  controlLimit_.reset();
}

bool WebSocket::controlWriteTimedOut() const {
  // The reader may see the closed socket before the writer has disarmed the limit.
  return controlTimedOut_ || (controlLimit_ && controlLimit_->expired());
}

void WebSocket::wakeFlushWaiters() { flushWake_.cancel(); }

asio::awaitable<void> WebSocket::flushControl() {
  auto until = std::chrono::steady_clock::now() + controlWriteLimit + std::chrono::milliseconds(100);
  while ((!control_.empty() || pendingPong_ || writing_) && std::chrono::steady_clock::now() < until) {
    flushWake_.expires_at(until);
    co_await flushWake_.async_wait(asTuple);
  }
}

void WebSocket::close() { stream_.close(); }

}  // namespace quorvane
