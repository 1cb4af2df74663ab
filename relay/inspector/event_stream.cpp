#include "relay/inspector/event_stream.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"
#include "relay/inspector/exchange_json.hpp"

namespace quorvane::relay {
namespace {

namespace asio = boost::asio;

constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable);

// Has the subscriber look at its queue again, on its own loop.
void wakeUp(const std::shared_ptr<EventSubscriber>& subscriber) {
  asio::post(subscriber->executor, [subscriber] { subscriber->wake.cancel(); });
}

// Ends the subscription: whatever wait or write it is in stops. Under the hub's lock.
void endSubscriber(const std::shared_ptr<EventSubscriber>& subscriber) {
  subscriber->ended = true;
  subscriber->queue.clear();
  subscriber->queuedBytes = 0;
  asio::post(subscriber->executor, [subscriber] {
    subscriber->wake.cancel();
    if (subscriber->abortWrite) subscriber->abortWrite();
  });
}

// Counts `bytes` more (or fewer) for the subscriber in both budgets, or nothing when
// either has no room. Under the hub's lock.
bool resizeHeld(EventSubscriber& subscriber, std::uint64_t bytes) {
  std::uint64_t before = subscriber.held.bytes();
  if (!subscriber.held.resize(bytes)) return false;
  if (subscriber.heldOfEvents.resize(bytes)) return true;
  subscriber.held.resize(before);
  return false;
}

// A subscriber sends nothing after its request: the end of its connection, or an
// error, means it has gone away, and its slot and queue are given back at once rather
// than at the next failed write.
asio::awaitable<void> watchDeparture(EventHub& hub, RelayStream& stream, std::shared_ptr<EventSubscriber> subscriber) {
  struct Finished {
    EventSubscriber& subscriber;
    ~Finished() {
      subscriber.reading = false;
      subscriber.readerEnded.cancel();
    }
  } finished{*subscriber};
  char discard[512];
  for (;;) {
    {
      std::lock_guard held(hub.guard);
      if (subscriber->ended) break;
    }
    auto [error, size] = co_await stream.async_read_some(asio::buffer(discard), awaitTuple);
    if (error) {
      std::lock_guard held(hub.guard);
      if (!subscriber->ended) endSubscriber(subscriber);
      break;
    }
  }
}

}  // namespace

std::shared_ptr<EventSubscriber> subscribe(EventHub& hub, std::string_view endpointId,
                                           const boost::asio::any_io_executor& executor) {
  std::lock_guard held(hub.guard);
  if (hub.count >= subscribersTotal) return nullptr;
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end())
    found = hub.byEndpoint.emplace(std::string(endpointId), std::vector<std::shared_ptr<EventSubscriber>>{}).first;
  if (found->second.size() >= subscribersPerEndpoint) return nullptr;
  auto subscriber = std::make_shared<EventSubscriber>(executor, hub.budget, hub.events);
  found->second.push_back(subscriber);
  ++hub.count;
  return subscriber;
}

void unsubscribe(EventHub& hub, std::string_view endpointId, const EventSubscriber* subscriber) {
  std::lock_guard held(hub.guard);
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end()) return;
  auto& list = found->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.get() == subscriber; });
  if (at == list.end()) return;
  list.erase(at);
  --hub.count;
  if (list.empty()) hub.byEndpoint.erase(found);
}

void publish(EventHub& hub, std::string_view endpointId, std::string_view name, std::string_view data) {
  std::lock_guard held(hub.guard);
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end()) return;
  std::string event = "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  for (const auto& subscriber : found->second) {
    if (subscriber->ended) continue;
    // Not reading, or no room left in the memory limit: drop it rather than hold ever
    // more for it.
    if (subscriber->queuedBytes + event.size() > queuedEventBytes ||
        !resizeHeld(*subscriber, subscriber->held.bytes() + event.size())) {
      endSubscriber(subscriber);
      continue;
    }
    subscriber->queue.push_back(event);
    subscriber->queuedBytes += event.size();
    wakeUp(subscriber);
  }
}

void endSubscriptions(EventHub& hub) {
  std::lock_guard held(hub.guard);
  for (auto& [endpointId, list] : hub.byEndpoint) {
    for (const auto& subscriber : list) {
      subscriber->ended = true;
      wakeUp(subscriber);
    }
  }
}

std::string eventStreamStart(bool connected) {
  // A front proxy passes each event on at once: nginx holds a response back unless told
  // not to (X-Accel-Buffering), and no-cache is what caching intermediaries look for.
  std::string start =
      "HTTP/1.1 200 OK\r\nServer: quorvane-relay\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store\r\nX-Accel-Buffering: no\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  start += "event: client\ndata: " + clientEventJson(connected) + "\n\n";
  return start;
}

asio::awaitable<void> serveEvents(EventHub& hub, RelayStream& stream, const std::string& endpointId,
                                  const std::shared_ptr<EventSubscriber>& subscriber, std::string& pending) {
  subscriber->abortWrite = [&stream] { stream.close(); };
  subscriber->reading = true;
  asio::co_spawn(stream.get_executor(), watchDeparture(hub, stream, subscriber),
                 [](std::exception_ptr failure) { logException("live stream reader ended by an error", failure); });
  std::uint64_t pendingHeld = 0;  // what of `pending` counts in the subscriber's share
  while (true) {
    if (!pending.empty()) {
      stream.expires_after(eventWriteLimit);
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(pending), awaitTuple);
      if (error) break;
      pending.clear();
      if (pending.capacity() > queuedEventBytes) std::string().swap(pending);
      std::lock_guard held(hub.guard);
      resizeHeld(*subscriber, subscriber->held.bytes() - pendingHeld);
      pendingHeld = 0;
      continue;
    }
    {
      std::lock_guard held(hub.guard);
      if (subscriber->ended) break;
      if (!subscriber->queue.empty()) {
        for (auto& event : subscriber->queue) pending += event;
        pendingHeld += subscriber->queuedBytes;
        subscriber->queue.clear();
        subscriber->queuedBytes = 0;
        continue;
      }
    }
    // Whoever queues an event next posts a wake-up to this loop, which runs only once
    // this wait has begun.
    stream.expires_never();
    subscriber->wake.expires_after(keepAliveInterval);
    auto [waitError] = co_await subscriber->wake.async_wait(awaitTuple);
    if (!waitError) pending = ": keep-alive\n\n";
  }
  subscriber->abortWrite = nullptr;
  unsubscribe(hub, endpointId, subscriber.get());
  {
    std::lock_guard held(hub.guard);
    subscriber->held.release();
    subscriber->heldOfEvents.release();
    subscriber->ended = true;
  }
  // The reader holds the stream: it ends before the stream may go, whether it is reading
  // now or has yet to begin.
  boost::system::error_code ignored;
  if (subscriber->reading) stream.socket().cancel(ignored);
  while (subscriber->reading) {
    subscriber->readerEnded.expires_at(asio::steady_timer::time_point::max());
    co_await subscriber->readerEnded.async_wait(awaitTuple);
  }
}

}  // namespace quorvane::relay
