#pragma once
// The inspector's live stream (Server-Sent Events): each subscriber of an endpoint
// gets its new exchanges and its client's arrivals and departures. Subscribers are
// bounded per endpoint and in total, and so is what waits to be written to each, which
// also counts against the memory limit: one that does not read, or finds no room, is
// dropped (the inspector's page reconnects by itself). A subscriber that goes away is
// removed at once: its connection is read while events are written. Exchanges are
// published on whichever event loop they end, so the hub is shared: its lock covers the
// subscribers and their queues, and a subscriber is woken on its own loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/front/relay_stream.hpp"
#include "relay/state/budget.hpp"

namespace quorvane::relay {

inline constexpr std::size_t subscribersPerEndpoint = 32;
inline constexpr std::size_t subscribersTotal = 1024;
inline constexpr std::size_t queuedEventBytes = std::size_t{1} << 20;
inline constexpr auto keepAliveInterval = std::chrono::seconds(15);
inline constexpr auto eventWriteLimit = std::chrono::seconds(30);

// Live streams may take at most this part of the memory limit, so that silent
// subscribers can't leave callers without room.
inline constexpr std::uint64_t eventShareOfMemory = 2;  // a half

struct EventSubscriber {
  EventSubscriber(const boost::asio::any_io_executor& executor, MemoryBudget& budget, MemoryBudget& events)
      : executor(executor), held(budget), heldOfEvents(events), wake(executor), readerEnded(executor) {}
  const boost::asio::any_io_executor executor;  // the subscriber's loop
  // Under the hub's lock:
  std::deque<std::string> queue;  // events not yet written
  std::size_t queuedBytes = 0;
  // The queue, and what of it is being written, in the memory limit and in the part of
  // it the live streams may take.
  BudgetShare held;
  BudgetShare heldOfEvents;
  bool ended = false;  // dropped, gone away, or the relay shuts down
  // On the subscriber's loop only:
  boost::asio::steady_timer wake;
  // Ends a write in progress by closing the connection.
  std::function<void()> abortWrite;
  // The read that notices the subscriber going away.
  bool reading = false;
  boost::asio::steady_timer readerEnded;
};

struct EventHub {
  explicit EventHub(MemoryBudget& budget) : budget(budget) {}
  mutable std::mutex guard;
  MemoryBudget& budget;  // the memory limit: what waits for subscribers counts against it
  MemoryBudget events;   // the part of it that live streams may take; its limit is set before any use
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
// dropped, goes away, its connection fails or the relay shuts down; a comment line
// keeps an idle connection alive. The subscription is gone when this returns, and the
// connection is not to be used for another request (the stream has no length).
boost::asio::awaitable<void> serveEvents(EventHub& hub, RelayStream& stream, const std::string& endpointId,
                                         const std::shared_ptr<EventSubscriber>& subscriber, std::string& pending);

}  // namespace quorvane::relay
