#pragma once
// Runs an action once a time limit has passed, unless cancelled first. Every
// scenario step that waits on a peer is bounded by one of these.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvane::bench {

class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry)
      : timer_(executor, limit), armed_(std::make_shared<bool>(true)) {
    // The flag, not the error code, decides: a cancel that comes after the timer has
    // fired but before its handler runs must still win.
    timer_.async_wait([armed = armed_, action = std::move(onExpiry)](const boost::system::error_code&) {
      if (*armed) {
        *armed = false;
        action();
      }
    });
  }
  ~Watchdog() { cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void cancel() {
    *armed_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;
};

}  // namespace quorvane::bench
