#pragma once
// The tunnel service's reading of the client's frames (RFC 6455, masked), straight
// from the TCP socket: a quarter megabyte per receive whatever the frame size, every
// frame in it parsed, its payload unmasked a word at a time into the message. A
// service stack that reads frame by frame through layers of asynchronous operations
// spends several times the client's own cost per reply, and in the tunnel runs that
// cost shares a core with the local server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvane::bench {

class ReplyReader {
 public:
  // `expectedMessage` sizes the message storage up front (it grows beyond it).
  ReplyReader(boost::asio::ip::tcp::socket& socket, std::size_t expectedMessage);

  struct Read {
    std::string_view message;  // a whole data message, valid until the next call
    std::string ended;         // why reading ended; empty when a message was read
  };
  // The next data message. A ping is answered with a pong; the client's close is
  // answered with its status and ends reading ("closed by the client"). Nothing else
  // may write on the socket while an answer is written: the run asks the client to
  // close only between two requests.
  boost::asio::awaitable<Read> next();

 private:
  enum class Step { more, message, control, fault };
  // Parses from the bytes received so far.
  Step parse();
  Step fail(std::string why) {
    fault_ = std::move(why);
    return Step::fault;
  }
  boost::asio::awaitable<std::string> answerControl();
  void growMessage(std::size_t needed);

  boost::asio::ip::tcp::socket& socket_;
  std::unique_ptr<char[]> input_;
  std::size_t inputStart_ = 0;  // received, not yet parsed: input_[inputStart_, inputEnd_)
  std::size_t inputEnd_ = 0;
  std::unique_ptr<char[]> message_;
  std::size_t messageSize_ = 0;
  std::size_t messageCapacity_ = 0;
  bool inMessage_ = false;
  // Between a data frame's header and the end of its payload.
  bool inPayload_ = false;
  bool finalFrame_ = false;
  std::uint64_t payloadLeft_ = 0;
  unsigned char key_[4] = {};
  std::size_t keyOffset_ = 0;  // payload bytes of the frame unmasked so far, modulo 4
  // The control frame just parsed.
  unsigned char controlOpcode_ = 0;
  std::string controlPayload_;
  std::string fault_;
};

}  // namespace quorvane::bench
