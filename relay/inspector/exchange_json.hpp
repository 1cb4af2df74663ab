#pragma once
// The inspector's JSON: an exchange's summary (list items and live events), an
// exchange in full, an endpoint's list, and the links between them. Every link is
// relative; absolute URLs (`url`, `curl`, `publicUrl`) are the endpoint's ingest URL.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "relay/state/history.hpp"

namespace quorvane::relay {

// A body's `data` shows at most its first shownBodyBytes, and at most bodyPreviewBytes
// of JSON text after escaping (control bytes escape to six each); the rest is in the
// download.
inline constexpr std::size_t shownBodyBytes = std::size_t{1} << 20;
inline constexpr std::size_t bodyPreviewBytes = std::size_t{2} << 20;

// An endpoint id as one path segment of the inspector's routes: every byte but the
// unreserved ones percent-encoded, "%" included, so that decoding gives the id back.
std::string idSegment(std::string_view endpointId);

// "/_relay/api/<id>/exchanges/<n>" and the like.
std::string apiPath(std::string_view endpointId);
std::string exchangeApiPath(std::string_view endpointId, std::uint64_t number);

// The name a downloaded body gets: "<id>-<n>-request.body", with every byte of the id
// that is not a letter, digit, ".", "_" or "-" written as "_".
std::string bodyFileName(std::string_view endpointId, std::uint64_t number, std::string_view side);

// The URL a caller uses to send the record's request: the endpoint's ingest URL
// ("<ingest origin>/<ingest id>"), path, query.
std::string exchangeUrl(std::string_view ingestUrl, const ExchangeRecord& record);

// Where an endpoint is reached: callers send to `ingestUrl`, its client dials
// `clientHost` (the --host value for the owner's side).
struct EndpointAddresses {
  std::string ingestUrl;
  std::string clientHost;
};

std::string summaryJson(std::string_view endpointId, const ExchangeRecord& record);
// An exchange in full. Its size is at most exchangeJsonBound, which the reader takes
// from the memory budget before it builds it.
std::size_t exchangeJsonBound(std::string_view endpointId, const ExchangeRecord& record, std::string_view ingestUrl);
std::string exchangeJson(std::string_view endpointId, const ExchangeRecord& record, std::string_view ingestUrl);
std::string listJson(std::string_view endpointId, bool connected, const EndpointAddresses& addresses,
                     const std::deque<ExchangeRecord>* records);

// The "client" event: {"connected":true}
std::string clientEventJson(bool connected);

}  // namespace quorvane::relay
