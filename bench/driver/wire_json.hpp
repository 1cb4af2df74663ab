#pragma once
// The JSON the load service speaks: it writes "request" messages and reads the
// client's "response" messages. Written independently of the client's own JSON code
// so that a fault there cannot hide itself by being checked with itself.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::bench {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Appends `text` as JSON string content (without the quotes), escaping the way a
// typical service does: \" \\ \n \r \t, other control bytes as \u00xx, and < > &.
void appendEscaped(std::string& out, std::string_view text);

struct RequestMessage {
  std::string_view requestId;
  std::string_view method;
  std::string_view path;
  const StringPairs* queryParams = nullptr;
  const StringPairs* headers = nullptr;
  // The body as already-escaped JSON string content: `bodyStart` (copied into the
  // message) followed by `sharedBody` (referenced, not copied). No body member when
  // `hasBody` is false.
  bool hasBody = false;
  std::string_view bodyStart;
  std::string_view sharedBody;
};

// A message as the pieces sent one after another, so that a large body shared by
// many requests is never copied per request. `sharedBody` points into the caller's
// string, which must outlive the message.
struct EncodedRequest {
  std::string head;  // everything before `sharedBody`
  std::string_view sharedBody;
  std::string_view tail;  // everything after it

  std::array<std::string_view, 3> pieces() const { return {head, sharedBody, tail}; }
};

// {"type":"request","requestId":..,"method":..,"path":..,"queryParams":{..},"headers":{..},"body":..}
EncodedRequest encodeRequest(const RequestMessage& request);

// A reply as read from the wire. String members are kept as their raw content
// between the quotes (still escaped), so a large body can be compared without a copy.
struct TunnelReply {
  std::string type;
  std::string requestId;
  std::optional<long> status;
  std::optional<std::string_view> rawBody;
  // rawBody is the expected content, but for its first variablePrefix bytes.
  bool bodyAsExpected = false;
};

// The raw JSON string content a reply's body is expected to have, apart from its
// first `variablePrefix` bytes: plain characters (no quote, no backslash) that differ
// from request to request. `escaped` must be whole string content.
struct ExpectedRawBody {
  std::string_view escaped;
  std::size_t variablePrefix = 0;
};

// Reads one "response" message. Returns the reason when the text is not a JSON
// object or a member the load service needs has the wrong JSON type. A body that is
// as `expected` says is found by one comparison instead of a scan for its end.
std::optional<TunnelReply> parseReply(std::string_view message, std::string& error,
                                      const ExpectedRawBody* expected = nullptr);

// Decodes raw JSON string content (between the quotes): every escape, with
// surrogate pairs joined. Returns nothing for an invalid escape.
std::optional<std::string> decodeString(std::string_view raw);

}  // namespace quorvane::bench
