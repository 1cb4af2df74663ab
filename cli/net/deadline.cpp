#include "cli/net/deadline.hpp"

namespace quorvane::net {

Deadline::Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>()), timer_(executor, limit) {
  // The handler holds the state, not the Deadline: an expiry already queued when
  // the Deadline goes away must find "finished" instead of a dangling object.
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || state->finished) return;
    state->expired = true;
    boost::system::error_code ignored;
    if (state->resolver) state->resolver->cancel();
    if (state->socket) state->socket->close(ignored);
  });
}

Deadline::~Deadline() {
  state_->finished = true;
  timer_.cancel();
}

void Deadline::watch(boost::asio::ip::tcp::socket& socket) {
  state_->socket = &socket;
  state_->resolver = nullptr;
}

void Deadline::watch(boost::asio::ip::tcp::resolver& resolver) {
  state_->resolver = &resolver;
  state_->socket = nullptr;
}

void Deadline::unwatch() {
  state_->socket = nullptr;
  state_->resolver = nullptr;
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace quorvane::net
