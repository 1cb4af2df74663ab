/*
 * Keeps the list of subscribers for each endpoint and queues published events for them. publish
 * and endSubscriptions do not remove a subscriber: they mark or fill it and cancel its timer, and
 * its serveEvents loop then writes or stops and unsubscribes. Nothing here locks, so calls on one
 * hub must not overlap.
 */
#include "relay/inspector/event_stream.hpp"

#include <algorithm>

#include "relay/inspector/exchange_json.hpp"

namespace quorvane::relay {

std::shared_ptr<EventSubscriber> subscribe(EventHub& hub, std::string_view endpointId,
                                           const boost::asio::any_io_executor& executor) {
  // Checked before the map is touched, so a full hub gains no empty entry. A list made below
  // starts at size 0 and passes the second check.
  if (hub.count >= subscribersTotal) return nullptr;
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end())
    found = hub.byEndpoint.emplace(std::string(endpointId), std::vector<std::shared_ptr<EventSubscriber>>{}).first;
  if (found->second.size() >= subscribersPerEndpoint) return nullptr;
  auto subscriber = std::make_shared<EventSubscriber>(executor);
  found->second.push_back(subscriber);
  ++hub.count;
  return subscriber;
}

// A second call for the same subscriber changes nothing: count drops only when an entry is really
// erased.
void unsubscribe(EventHub& hub, std::string_view endpointId, const EventSubscriber* subscriber) {
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end()) return;
  auto& list = found->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& each) { return each.get() == subscriber; });
  if (at == list.end()) return;
  list.erase(at);
  --hub.count;
  if (list.empty()) hub.byEndpoint.erase(found);
}

// `data` must be a single line, because a line break would end the data field early.
void publish(EventHub& hub, std::string_view endpointId, std::string_view name, std::string_view data) {
  auto found = hub.byEndpoint.find(endpointId);
  if (found == hub.byEndpoint.end()) return;
  std::string event = "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  for (const auto& subscriber : found->second) {
    if (subscriber->ended) continue;
    // The limit is 1048576 bytes: with 1048000 queued, a 600-byte event would make 1048600, so the
    // subscriber is dropped.
    if (subscriber->queuedBytes + event.size() > queuedEventBytes) {
      // Not reading: drop it rather than hold ever more for it.
      subscriber->ended = true;
      subscriber->queue.clear();
      subscriber->queuedBytes = 0;
      if (subscriber->abortWrite) subscriber->abortWrite();
    } else {
      subscriber->queue.push_back(event);
      subscriber->queuedBytes += event.size();
    }
    // Cancelling ends the wait with an error, which serveEvents takes as a sign to look at the
    // queue and not to send a keep-alive.
    subscriber->wake.cancel();
  }
}

void endSubscriptions(EventHub& hub) {
  for (auto& [endpointId, list] : hub.byEndpoint) {
    for (const auto& subscriber : list) {
      subscriber->ended = true;
      subscriber->wake.cancel();
    }
  }
}

std::string eventStreamStart(bool connected) {
  std::string start =
      "HTTP/1.1 200 OK\r\nServer: quorvane-relay\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  start += "event: client\ndata: " + clientEventJson(connected) + "\n\n";
  return start;
}

}  // namespace quorvane::relay
