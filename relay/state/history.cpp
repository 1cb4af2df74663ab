#include "relay/state/history.hpp"

#include <algorithm>

namespace quorvane::relay {
namespace {

// The map nodes, deque slots, string headers and shared counts behind one record or
// endpoint.
constexpr std::size_t recordOverhead = 256;
constexpr std::size_t endpointOverhead = 256;

std::size_t endpointBytes(std::string_view endpointId) { return endpointId.size() + endpointOverhead; }

std::size_t fieldBytes(const FieldList& fields) {
  std::size_t total = 0;
  for (const auto& [name, value] : fields) total += name.size() + value.size() + 2 * sizeof(std::string);
  return total;
}

// Everything but the bodies.
std::size_t fieldsBytes(const ExchangeRecord& record) {
  return record.method.size() + record.path.size() + record.query.size() + record.error.size() +
         fieldBytes(record.requestHeaders) + fieldBytes(record.responseHeaders) + recordOverhead;
}

void cut(StoredBody& body, std::size_t limit) {
  if (body.stored() <= limit) return;
  body.data = share(ByteBuffer(body.bytes().substr(0, limit)));
}

// Needs an endpoint with at least one record. When its last one goes, the endpoint goes too, and
// found and references into it are invalid afterwards.
void dropOldestRecord(RequestHistory& history, std::map<std::string, EndpointHistory, std::less<>>::iterator found) {
  auto& endpoint = found->second;
  history.oldest.erase(endpoint.records.back().sequence);
  std::size_t size = recordBytes(endpoint.records.back());
  endpoint.records.pop_back();
  endpoint.bytes -= size;
  history.bytes -= size;
  if (!endpoint.records.empty()) {
    history.oldest.emplace(endpoint.records.back().sequence, found->first);
    return;
  }
  history.droppedNumbers = std::max(history.droppedNumbers, endpoint.lastNumber);
  history.bytes -= endpointBytes(found->first);
  history.endpoints.erase(found);
}

}  // namespace

std::size_t recordBytes(const ExchangeRecord& record) {
  return fieldsBytes(record) + record.requestBody.stored() + record.responseBody.stored();
}

void fitBodies(ExchangeRecord& record, std::size_t limit) {
  std::size_t fields = fieldsBytes(record);
  std::size_t room = limit > fields ? limit - fields : 0;
  std::size_t request = record.requestBody.stored();
  std::size_t response = record.responseBody.stored();
  if (request + response <= room) return;
  // With 600 bytes of room, bodies of 100 and 900 end as 100 and 500, while 450 and 350 both end
  // as 300.
  std::size_t half = room / 2;
  if (request <= half) {
    cut(record.responseBody, room - request);
  } else if (response <= half) {
    cut(record.requestBody, room - response);
  } else {
    cut(record.requestBody, half);
    cut(record.responseBody, room - half);
  }
}

std::size_t recordRoom(const HistoryLimits& limits, std::string_view endpointId) {
  std::size_t room = std::min(limits.bytesPerEndpoint, limits.bytesTotal);
  return room > endpointBytes(endpointId) ? room - endpointBytes(endpointId) : 0;
}

void makeRoom(RequestHistory& history, std::string_view endpointId, std::size_t size) {
  const HistoryLimits& limits = history.limits;
  auto found = history.endpoints.find(endpointId);
  if (found != history.endpoints.end()) {
    while (!found->second.records.empty() &&
           (found->second.records.size() >= limits.recordsPerEndpoint ||
            found->second.bytes + size + endpointBytes(endpointId) > limits.bytesPerEndpoint)) {
      bool last = found->second.records.size() == 1;
      dropOldestRecord(history, found);
      if (last) break;  // the endpoint went with its last record
    }
  }
  while (!history.oldest.empty() && history.bytes + size > limits.bytesTotal) {
    auto oldest = history.endpoints.find(history.oldest.begin()->second);
    dropOldestRecord(history, oldest);
  }
}

std::uint64_t nextNumber(const RequestHistory& history, std::string_view endpointId) {
  auto found = history.endpoints.find(endpointId);
  return (found == history.endpoints.end() ? history.droppedNumbers : found->second.lastNumber) + 1;
}

std::uint64_t addExchange(RequestHistory& history, std::string_view endpointId, ExchangeRecord record) {
  const auto& limits = history.limits;
  auto found = history.endpoints.find(endpointId);
  if (found == history.endpoints.end()) {
    found = history.endpoints.emplace(std::string(endpointId), EndpointHistory{}).first;
    found->second.lastNumber = history.droppedNumbers;
    history.bytes += endpointBytes(endpointId);
  }
  auto& endpoint = found->second;
  record.number = ++endpoint.lastNumber;
  record.sequence = ++history.sequence;
  std::size_t room = recordRoom(limits, endpointId);
  fitBodies(record, room);
  std::size_t size = recordBytes(record);
  std::uint64_t number = record.number;
  if (size > room || limits.recordsPerEndpoint == 0) {
    if (endpoint.records.empty()) {
      history.droppedNumbers = std::max(history.droppedNumbers, endpoint.lastNumber);
      history.bytes -= endpointBytes(endpointId);
      history.endpoints.erase(found);
    }
    return number;
  }

  if (endpoint.records.empty()) history.oldest.emplace(record.sequence, found->first);
  endpoint.records.push_front(std::move(record));
  endpoint.bytes += size;
  history.bytes += size;
  while (endpoint.records.size() > limits.recordsPerEndpoint ||
         endpoint.bytes + endpointBytes(endpointId) > limits.bytesPerEndpoint)
    dropOldestRecord(history, found);
  // Over the total: the oldest exchanges of all endpoints go first. The one just added
  // fits alone, so it is never among them.
  while (history.bytes > limits.bytesTotal) {
    auto oldest = history.endpoints.find(history.oldest.begin()->second);
    dropOldestRecord(history, oldest);
  }
  return number;
}

const std::deque<ExchangeRecord>* recordsOf(const RequestHistory& history, std::string_view endpointId) {
  auto found = history.endpoints.find(endpointId);
  return found == history.endpoints.end() ? nullptr : &found->second.records;
}

const ExchangeRecord* findExchange(const RequestHistory& history, std::string_view endpointId, std::uint64_t number) {
  const auto* records = recordsOf(history, endpointId);
  if (records == nullptr) return nullptr;
  // Newest first: the numbers go down.
  auto at = std::lower_bound(records->begin(), records->end(), number,
                             [](const ExchangeRecord& record, std::uint64_t wanted) { return record.number > wanted; });
  // Numbers used up by unstored exchanges leave gaps: with 9 and 7 stored, a search for 8 stops at
  // 7, hence the comparison.
  return at != records->end() && at->number == number ? &*at : nullptr;
}

std::optional<ExchangeRecord> copyExchange(const RequestHistory& history, std::string_view endpointId,
                                           std::uint64_t number) {
  std::lock_guard held(history.guard);
  const ExchangeRecord* record = findExchange(history, endpointId, number);
  if (record == nullptr) return std::nullopt;
  return *record;
}

}  // namespace quorvane::relay
