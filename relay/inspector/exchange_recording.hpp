#pragma once
// Every exchange that went through a tunnel (a caller's or a replay) is stored in the
// endpoint's history and announced to the endpoint's live subscribers.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "relay/front/reply.hpp"
#include "relay/inspector/event_stream.hpp"
#include "relay/state/history.hpp"
#include "relay/tunnel/forwarding.hpp"

namespace quorvane::relay {

// When an exchange began, for its record.
struct ExchangeStart {
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

// The record of `sent` answered by `answer`, whose body is `answer.sharedBody` (see
// sharedBodyOf): the record shares it.
ExchangeRecord makeRecord(SentRequest sent, const Reply& answer, const ExchangeStart& start, std::uint64_t replayOf);

// Stores the record and publishes its summary; returns its number.
std::uint64_t recordExchange(RequestHistory& history, EventHub& events, std::string_view endpointId,
                             ExchangeRecord record);

// Tells the endpoint's subscribers that its client came or went.
void announceClient(EventHub& events, std::string_view endpointId, bool connected);

}  // namespace quorvane::relay
