#include "relay/front/operator_answers.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::relay {
namespace {

std::uint64_t uptimeSeconds(const RelayMetrics& metrics) {
  auto since = std::chrono::steady_clock::now() - metrics.started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::size_t connectedClients(const RelayState& relay) { return connectedEndpoints(relay.tunnels, 0).second; }

// One metric family: its help line, its type and its samples.
class MetricsText {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP quorvane_relay_" + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE quorvane_relay_" + std::string(name) + " " + std::string(type) + "\n";
  }
  void sample(std::string_view name, std::uint64_t value, std::string_view labels = {}) {
    text_ += "quorvane_relay_" + std::string(name);
    if (!labels.empty()) text_ += "{" + std::string(labels) + "}";
    text_ += " " + std::to_string(value) + "\n";
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

Reply healthReply(const RelayState& relay) {
  std::string body = "{\"ok\":true,\"version\":\"" QUORVANE_VERSION "\",\"uptimeSeconds\":" +
                     std::to_string(uptimeSeconds(relay.metrics)) +
                     ",\"clientsConnected\":" + std::to_string(connectedClients(relay)) + "}";
  return Reply{.status = 200,
               .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
               .body = std::move(body)};
}

Reply metricsReply(const RelayState& relay) {
  const RelayMetrics& metrics = relay.metrics;
  std::size_t historyBytes = 0;
  {
    std::lock_guard held(relay.history.guard);
    historyBytes = relay.history.bytes;
  }
  std::size_t subscribers = 0;
  {
    std::lock_guard held(relay.events.guard);
    subscribers = relay.events.count;
  }
  MetricsText out;
  out.family("clients_connected", "gauge", "Clients with a tunnel open.");
  out.sample("clients_connected", connectedClients(relay));
  out.family("requests_total", "counter", "Forwarded requests answered, by the class of their status.");
  static constexpr std::string_view classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (std::size_t i = 0; i < metrics.requestsByClass.size(); ++i)
    out.sample("requests_total", metrics.requestsByClass[i], "class=\"" + std::string(classes[i]) + "\"");
  out.family("errors_total", "counter", "Forwarded requests the relay answered itself, by reason.");
  for (std::size_t i = 0; i < errorReasons; ++i)
    out.sample("errors_total", metrics.errorsByReason[i],
               "reason=\"" + std::string(reasonLabel(static_cast<ErrorReason>(i))) + "\"");
  out.family("body_bytes_received_total", "counter", "Bytes of the bodies of forwarded requests.");
  out.sample("body_bytes_received_total", metrics.bodyBytesIn);
  out.family("body_bytes_sent_total", "counter", "Bytes of the bodies of the answers to forwarded requests.");
  out.sample("body_bytes_sent_total", metrics.bodyBytesOut);
  out.family("requests_waiting", "gauge", "Forwarded requests waiting for their answer.");
  out.sample("requests_waiting", static_cast<std::uint64_t>(std::max<std::int64_t>(0, metrics.waiting)));
  out.family("memory_in_use_bytes", "gauge", "Bodies and messages in flight, counted against the memory limit.");
  out.sample("memory_in_use_bytes", relay.bodies.used);
  out.family("memory_limit_bytes", "gauge", "The memory limit for bodies and messages in flight.");
  out.sample("memory_limit_bytes", relay.bodies.limit);
  out.family("history_bytes", "gauge", "What the inspector's history holds.");
  out.sample("history_bytes", historyBytes);
  out.family("live_subscribers", "gauge", "Open live streams of the inspector.");
  out.sample("live_subscribers", subscribers);
  out.family("tls_handshake_failures_total", "counter", "TLS handshakes that failed, ran out of time or were refused.");
  out.sample("tls_handshake_failures_total", relay.tls ? relay.tls->failedHandshakes.load() : 0);
  out.family("uptime_seconds", "gauge", "Seconds since the relay started.");
  out.sample("uptime_seconds", uptimeSeconds(metrics));
  return Reply{.status = 200,
               .headers = {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}, {"Cache-Control", "no-store"}},
               .body = out.take()};
}

}  // namespace quorvane::relay
