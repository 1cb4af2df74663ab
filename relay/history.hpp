#pragma once
// Each endpoint's recent requests, for its inspect page. The store is bounded in
// records per endpoint and in bytes, per endpoint and in total: a new record pushes
// out the endpoint's oldest ones, and when the total is over, the records of the
// endpoints used longest ago go first. Long values are cut when a record is made.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace quorvane::relay {

struct HistoryLimits {
  std::size_t recordsPerEndpoint = 100;
  std::size_t bytesPerEndpoint = std::size_t{1} << 20;
  std::size_t bytesTotal = std::size_t{32} << 20;
  std::size_t valueBytes = 2048;  // longer methods and paths are cut to this
};

// One line of an endpoint's inspect page.
struct RequestRecord {
  std::chrono::system_clock::time_point time;
  std::string method;
  std::string path;  // as the local server sees it, query included
  unsigned status = 0;
  std::chrono::milliseconds duration{0};
};

struct EndpointHistory {
  std::deque<RequestRecord> records;  // newest first
  std::size_t bytes = 0;
  std::uint64_t lastUse = 0;
};

struct RequestHistory {
  HistoryLimits limits;
  std::map<std::string, EndpointHistory, std::less<>> endpoints;
  std::map<std::uint64_t, std::string> byLastUse;  // oldest first
  std::size_t bytes = 0;
  std::uint64_t uses = 0;
};

// `text` cut to `limit` bytes (at a UTF-8 character boundary), marked with "…".
std::string truncated(std::string_view text, std::size_t limit);

// What a record costs the store: its strings and a fixed share for the bookkeeping.
std::size_t recordBytes(const RequestRecord& record);

void addRecord(RequestHistory& history, std::string_view endpointId, RequestRecord record);

// The endpoint's records, newest first, or null when it has none.
const std::deque<RequestRecord>* recordsOf(const RequestHistory& history, std::string_view endpointId);

}  // namespace quorvane::relay
