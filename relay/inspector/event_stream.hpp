#pragma once
// The inspector's live stream (Server-Sent Events): each subscriber of an endpoint
// gets its new exchanges and its client's arrivals and departures. Subscribers are
// bounded per endpoint and in total, and so is what waits to be written to each: one
// that does not read is dropped (a browser's EventSource reconnects by itself).
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace quorvane::relay {

inline constexpr std::size_t subscribersPerEndpoint = 32;
inline constexpr std::size_t subscribersTotal = 1024;
inline constexpr std::size_t queuedEventBytes = std::size_t{1} << 20;
inline constexpr auto keepAliveInterval = std::chrono::seconds(15);
inline constexpr auto eventWriteLimit = std::chrono::seconds(30);

struct EventSubscriber {
  explicit EventSubscriber(const boost::asio::any_io_executor& executor) : wake(executor) {}
  std::deque<std::string> queue;  // events not yet written
  std::size_t queuedBytes = 0;
  bool ended = false;  // dropped for not reading, or the relay shuts down
  boost::asio::steady_timer wake;
  // Ends a write in progress by closing the connection.
  std::function<void()> abortWrite;
};

struct EventHub {
  std::map<std::string, std::vector<std::shared_ptr<EventSubscriber>>, std::less<>> byEndpoint;
  std::size_t count = 0;
};

// A new subscriber of `endpointId`, or null when the bounds are reached.
std::shared_ptr<EventSubscriber> subscribe(EventHub& hub, std::string_view endpointId,
                                           const boost::asio::any_io_executor& executor);
void unsubscribe(EventHub& hub, std::string_view endpointId, const EventSubscriber* subscriber);

// Queues "event: <name>\ndata: <data>\n\n" for every subscriber of the endpoint.
void publish(EventHub& hub, std::string_view endpointId, std::string_view name, std::string_view data);

// Ends every subscription after what it has queued (the relay shuts down).
void endSubscriptions(EventHub& hub);

// The answer's head and the events that open it: the client's state at once.
std::string eventStreamStart(bool connected);

// Writes `pending` (the stream's start), then the events of one subscriber until it is
// dropped, its connection fails or the relay shuts down; a comment line keeps an idle
// connection alive. The connection is closed afterwards (the stream has no length).
template <class Stream>
boost::asio::awaitable<void> serveEvents(EventHub& hub, Stream& stream, const std::string& endpointId,
                                         const std::shared_ptr<EventSubscriber>& subscriber, std::string& pending) {
  namespace asio = boost::asio;
  constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);
  auto& lowest = boost::beast::get_lowest_layer(stream);
  subscriber->abortWrite = [&lowest] { lowest.close(); };
  while (true) {
    if (!pending.empty()) {
      lowest.expires_after(eventWriteLimit);
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(pending), awaitTuple);
      if (error) break;
      pending.clear();
      if (pending.capacity() > queuedEventBytes) std::string().swap(pending);
      continue;
    }
    if (subscriber->ended) break;
    if (!subscriber->queue.empty()) {
      for (auto& event : subscriber->queue) pending += event;
      subscriber->queue.clear();
      subscriber->queuedBytes = 0;
      continue;
    }
    lowest.expires_never();
    subscriber->wake.expires_after(keepAliveInterval);
    auto [waitError] = co_await subscriber->wake.async_wait(awaitTuple);
    if (!waitError) pending = ": keep-alive\n\n";
  }
  subscriber->abortWrite = nullptr;
  unsubscribe(hub, endpointId, subscriber.get());
}

}  // namespace quorvane::relay
