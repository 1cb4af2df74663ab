#pragma once
// Each endpoint's exchanges in full, for the inspector: what the relay sent to the
// client and what came back. The store is bounded in exchanges per endpoint and in
// bytes, per endpoint and in total; the oldest exchanges go first. A body larger than
// an endpoint may hold is kept cut, and the record says how large it was. Exchange
// numbers count up per endpoint and are never reused while the relay runs, also after
// old exchanges are dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_buffer.hpp"

namespace quorvane::relay {

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct HistoryLimits {
  std::size_t recordsPerEndpoint = 100;
  std::size_t bytesPerEndpoint = std::size_t{64} << 20;
  std::size_t bytesTotal = std::size_t{256} << 20;
};

// A body as stored: its first bytes (all of them unless it was cut) and its length.
// The bytes are shared, so that the answer being written to a caller and its record
// hold one copy.
struct StoredBody {
  SharedBytes data;
  std::uint64_t size = 0;

  std::string_view bytes() const { return viewOf(data); }
  std::uint64_t stored() const { return data ? data->size() : 0; }
  bool complete() const { return stored() == size; }
};

struct ExchangeRecord {
  std::uint64_t number = 0;    // given by addExchange
  std::uint64_t replayOf = 0;  // the exchange this one sends again; 0 for none
  std::chrono::system_clock::time_point time;
  std::chrono::milliseconds duration{0};
  // The request as the client got it: the path the local server sees, the raw query
  // (without "?"), the forwarded fields.
  std::string method;
  std::string path;
  std::string query;
  FieldList requestHeaders;
  StoredBody requestBody;
  unsigned status = 0;
  bool responded = false;  // the status, fields and body are the client's response
  FieldList responseHeaders;
  StoredBody responseBody;
  std::string error;           // why the relay answered itself (502, 504, ...); empty otherwise
  std::string extensions;      // the tunnel extensions the exchange went with; empty for none
  std::uint64_t sequence = 0;  // order among all endpoints' exchanges
};

struct EndpointHistory {
  std::deque<ExchangeRecord> records;  // newest first
  std::size_t bytes = 0;
  std::uint64_t lastNumber = 0;
};

// One store for the whole relay, so that its bounds hold in total. Every event loop
// uses it: `guard` is held by whoever reads or changes it, never across a wait.
struct RequestHistory {
  mutable std::mutex guard;
  HistoryLimits limits;  // set before the loops start, read without `guard`
  std::map<std::string, EndpointHistory, std::less<>> endpoints;
  // Each endpoint's oldest exchange by its sequence: the first entry is the oldest of all.
  std::map<std::uint64_t, std::string> oldest;
  std::size_t bytes = 0;
  std::uint64_t sequence = 0;
  // The highest number an endpoint had when its last exchange was dropped: an endpoint
  // that comes back counts on from here, so no number is given twice.
  std::uint64_t droppedNumbers = 0;
};

// What a record costs the store: its strings, its stored bodies and a fixed share for
// the bookkeeping.
std::size_t recordBytes(const ExchangeRecord& record);

// Cuts the record's bodies so that the whole record costs at most `limit`. The bodies
// share what is left after the rest of the record: a small body stays whole when the
// other one alone is over its half.
void fitBodies(ExchangeRecord& record, std::size_t limit);

// What one record of `endpointId` may cost at most: fitBodies cuts it to this.
std::size_t recordRoom(const HistoryLimits& limits, std::string_view endpointId);

// Drops the oldest exchanges until a record of `size` fits beside the rest, so that a
// large exchange's cut copies never stack on the ones it replaces.
void makeRoom(RequestHistory& history, std::string_view endpointId, std::size_t size);

// The number the next exchange of `endpointId` will get.
std::uint64_t nextNumber(const RequestHistory& history, std::string_view endpointId);

// Stores the exchange under the next number (returned), cut to fit, and drops the
// oldest exchanges until the store is within its bounds again. An exchange whose
// request and response fields alone are over a bound is not stored; its number is
// still used up.
std::uint64_t addExchange(RequestHistory& history, std::string_view endpointId, ExchangeRecord record);

// The endpoint's exchanges, newest first, or null when it has none.
const std::deque<ExchangeRecord>* recordsOf(const RequestHistory& history, std::string_view endpointId);

// A copy of one exchange (its bodies shared), taken under the store's lock; none when
// it is not (or no longer) stored.
std::optional<ExchangeRecord> copyExchange(const RequestHistory& history, std::string_view endpointId,
                                           std::uint64_t number);

// One exchange of the endpoint, or null when it is not (or no longer) stored.
const ExchangeRecord* findExchange(const RequestHistory& history, std::string_view endpointId, std::uint64_t number);

}  // namespace quorvane::relay
