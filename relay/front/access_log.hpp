#pragma once
// The log's line for each forwarded request and for each owner's look at or use of a
// stored exchange, in the text and the JSON styles (core/log.hpp). Endpoints are named
// by their ingest ids: the endpoint id is its owner's secret. The JSON members are
// documented in the README ("Logs") and the manual page; log pipelines rely on them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/front/caller_address.hpp"

namespace quorvane::relay {

struct ForwardedRequest {
  std::string_view ingestId;
  std::string_view method;
  std::string_view path;  // with "?query" when it has one, as the local server sees it
  unsigned status = 0;
  std::chrono::milliseconds took{0};
  std::uint64_t bytesIn = 0;   // the caller's body
  std::uint64_t bytesOut = 0;  // the answer's body
  CallerAddress caller;
  std::optional<std::string_view> userAgent;
  bool callerClosed = false;
  std::string_view error;  // why the relay answered itself; empty for the client's answer
};

// "demo POST /hook → 200 (3 ms, 15 bytes in, 2 out) from 127.0.0.1:40312 "curl/7.88.1""
void logForwarded(const ForwardedRequest& request);

enum class OwnerAction { view, viewPage, downloadRequestBody, downloadResponseBody, replay };

struct OwnerActionDone {
  OwnerAction action;
  std::string_view ingestId;
  std::uint64_t exchange = 0;
  unsigned status = 0;
  CallerAddress caller;
  std::optional<std::string_view> userAgent;
};

// "demo replayed exchange 4 for 127.0.0.1:40312 → 200"
void logOwnerAction(const OwnerActionDone& done);

}  // namespace quorvane::relay
