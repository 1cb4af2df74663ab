#pragma once
// A time limit over a sequence of network steps. When it runs out it cancels the
// name lookup and closes the socket that the current step waits on, so the pending
// operation ends with an error; the caller then reports the limit.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvane::net {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The socket or lookup that the limit ends; replaces the one watched before.
  void watch(boost::asio::ip::tcp::socket& socket);
  void watch(boost::asio::ip::tcp::resolver& resolver);
  void unwatch();
  bool expired() const;
  std::chrono::steady_clock::time_point expiry() const { return timer_.expiry(); }

 private:
  struct State {
    boost::asio::ip::tcp::socket* socket = nullptr;
    boost::asio::ip::tcp::resolver* resolver = nullptr;
    bool expired = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace quorvane::net
