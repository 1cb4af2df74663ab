#include "relay/inspector/exchange_recording.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/http_fields.hpp"
#include "relay/inspector/exchange_json.hpp"

namespace quorvane::relay {
namespace {

// What the plain format carries of repeated fields: each name's first value.
FieldList firstValues(FieldList fields) {
  std::unordered_set<std::string> seen;
  std::erase_if(fields, [&](const auto& field) { return !seen.insert(net::asciiLower(field.first)).second; });
  return fields;
}

}  // namespace

ExchangeRecord makeRecord(SentRequest sent, const Reply& answer, const ExchangeStart& start, std::uint64_t replayOf) {
  ExchangeRecord record;
  record.replayOf = replayOf;
  record.time = start.time;
  record.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start.clock);
  record.method = std::move(sent.method);
  record.path = std::move(sent.path);
  record.query = std::move(sent.query);
  record.extensions = extensionNames(answer.extensions);
  // The record shows the fields as the client got them.
  record.requestHeaders = answer.extensions.fieldLists ? std::move(sent.headers) : firstValues(std::move(sent.headers));
  record.requestBody = StoredBody{std::move(sent.body), sent.bodySize};
  record.status = answer.status;
  record.error = answer.error;
  record.responded = answer.error.empty();
  if (record.responded) {
    record.responseHeaders = answer.headers;
    record.responseBody = StoredBody{answer.sharedBody, viewOf(answer.sharedBody).size()};
  }
  return record;
}

std::uint64_t recordExchange(RequestHistory& history, EventHub& events, std::string_view endpointId,
                             ExchangeRecord record) {
  std::string summary;
  std::uint64_t number = 0;
  // Room first, then the cut outside the lock: cutting copies what is kept of a large
  // body, every loop waits for the lock, and the exchanges it replaces are gone by then.
  std::size_t room = recordRoom(history.limits, endpointId);
  {
    std::lock_guard held(history.guard);
    makeRoom(history, endpointId, std::min(recordBytes(record), room));
  }
  fitBodies(record, room);
  {
    std::lock_guard held(history.guard);
    record.number = nextNumber(history, endpointId);
    summary = summaryJson(endpointId, record);
    number = addExchange(history, endpointId, std::move(record));
  }
  publish(events, endpointId, "exchange", summary);
  return number;
}

void announceClient(EventHub& events, std::string_view endpointId, bool connected) {
  publish(events, endpointId, "client", clientEventJson(connected));
}

}  // namespace quorvane::relay
