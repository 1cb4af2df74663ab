#pragma once
// What each request of a scenario carries and what its answer must be. Every body
// starts with its request's index in ten digits, so a reply given to the wrong
// request is caught, not just a reply with the wrong length.
#include <cstddef>
#include <string>
#include <string_view>

#include "bench/driver/scenarios.hpp"
#include "bench/driver/wire_json.hpp"

namespace quorvane::bench {

inline constexpr std::string_view smallAnswer = "ok";

// The body text shared by every request of a scenario, and its JSON-escaped form.
struct Payload {
  std::string text;
  std::string escaped;
};

// Lines of 64 bytes of plain text with quotes, < > & and a line feed each, so both
// sides have some escaping to do, as with real HTML or JSON bodies.
Payload makePayload(std::size_t bytes);

// The request's index as the ten digits that open its body.
std::string stamp(std::size_t index);

// The headers both modes send with every request.
const StringPairs& requestHeaders(const Scenario& s);

// The query both modes send (the delay of delayed answers, the size of large ones).
StringPairs requestQuery(const Scenario& s);

// The request body of request `index` ("" for requests without one).
std::string requestBody(const Scenario& s, const Payload& body, std::size_t index);

// The tunnel "request" message for request `index`; its body points into `body`.
EncodedRequest tunnelRequest(const Scenario& s, const Payload& body, std::size_t index);

// Whether a decoded answer body is the one request `index` must get back.
bool answerMatches(const Scenario& s, const Payload& body, std::size_t index, std::string_view answer);

// The same test on raw JSON string content; false only means "not written exactly
// as expected", and the caller then decodes and tries answerMatches.
bool escapedAnswerMatches(const Scenario& s, const Payload& body, std::size_t index, std::string_view raw);

// The raw body every reply of the scenario should carry, the stamp being its variable prefix.
ExpectedRawBody expectedRawBody(const Scenario& s, const Payload& body);

// For a body found as expectedRawBody() says: whether its variable prefix is request `index`'s.
bool variablePrefixMatches(const Scenario& s, std::size_t index, std::string_view raw);

}  // namespace quorvane::bench
