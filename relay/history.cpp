#include "relay/history.hpp"

namespace quorvane::relay {
namespace {

// The map nodes, deque slots and string headers behind one record or endpoint.
constexpr std::size_t recordOverhead = 128;
constexpr std::size_t endpointOverhead = 256;

std::size_t endpointBytes(std::string_view endpointId) { return endpointId.size() + endpointOverhead; }

void dropOldestRecord(RequestHistory& history, EndpointHistory& endpoint) {
  std::size_t size = recordBytes(endpoint.records.back());
  endpoint.records.pop_back();
  endpoint.bytes -= size;
  history.bytes -= size;
}

void dropEndpoint(RequestHistory& history, std::map<std::string, EndpointHistory, std::less<>>::iterator found) {
  history.bytes -= found->second.bytes + endpointBytes(found->first);
  history.byLastUse.erase(found->second.lastUse);
  history.endpoints.erase(found);
}

}  // namespace

std::string truncated(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::size_t recordBytes(const RequestRecord& record) {
  return record.method.size() + record.path.size() + recordOverhead;
}

void addRecord(RequestHistory& history, std::string_view endpointId, RequestRecord record) {
  const auto& limits = history.limits;
  record.method = truncated(record.method, limits.valueBytes);
  record.path = truncated(record.path, limits.valueBytes);
  std::size_t size = recordBytes(record);
  if (size + endpointBytes(endpointId) > limits.bytesPerEndpoint ||
      size + endpointBytes(endpointId) > limits.bytesTotal)
    return;

  auto found = history.endpoints.find(endpointId);
  if (found == history.endpoints.end()) {
    found = history.endpoints.emplace(std::string(endpointId), EndpointHistory{}).first;
    history.bytes += endpointBytes(endpointId);
  } else {
    history.byLastUse.erase(found->second.lastUse);
  }
  auto& endpoint = found->second;
  endpoint.lastUse = ++history.uses;
  history.byLastUse.emplace(endpoint.lastUse, found->first);

  endpoint.records.push_front(std::move(record));
  endpoint.bytes += size;
  history.bytes += size;
  while (endpoint.records.size() > limits.recordsPerEndpoint || endpoint.bytes > limits.bytesPerEndpoint)
    dropOldestRecord(history, endpoint);
  // Over the total: the endpoints used longest ago give way, never the one just used.
  while (history.bytes > limits.bytesTotal) {
    auto oldest = history.endpoints.find(history.byLastUse.begin()->second);
    if (oldest == found) {
      dropOldestRecord(history, endpoint);
      continue;
    }
    dropEndpoint(history, oldest);
  }
}

const std::deque<RequestRecord>* recordsOf(const RequestHistory& history, std::string_view endpointId) {
  auto found = history.endpoints.find(endpointId);
  return found == history.endpoints.end() ? nullptr : &found->second.records;
}

}  // namespace quorvane::relay
