#pragma once
// The JSON messages the relay exchanges with its clients: "request" and "ping" go
// out, "response" comes back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "relay/state/history.hpp"

namespace quorvane::relay {

struct TunnelRequest {
  std::string requestId;
  std::string method;
  std::string path;
  FieldList queryParams;
  FieldList headers;
  // Left out of the message when null or empty. Shared: the history keeps the same bytes.
  std::shared_ptr<const std::string> body;
};

struct ClientResponse {
  std::string requestId;
  unsigned status = 0;
  FieldList headers;
  std::string body;
};

inline constexpr std::string_view pingMessage = "{\"type\":\"ping\"}";

// Writes a request's message a piece at a time, so that it goes out frame by frame and
// is never whole in memory: escaping a body can make it six times its size.
class RequestWriter {
 public:
  // `request` must outlive the writer.
  explicit RequestWriter(const TunnelRequest& request);
  // Appends the next piece of the message to `out`, until `out` holds at least `least`
  // bytes or the message ends. Returns true once the message is complete.
  bool next(std::string& out, std::size_t least);

 private:
  const TunnelRequest& request_;
  std::size_t bodyWritten_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The whole message at once.
std::string encodeRequest(const TunnelRequest& request);

// The bytes a request's message takes before escaping: what it counts in a queue.
std::uint64_t unescapedSize(const TunnelRequest& request);

// The "requestId" of a message of which only the start is at hand (the first bytes of
// one too large to keep): read from the top-level members that the start holds whole.
std::optional<std::string> requestIdFromStart(std::string_view start);

// A client's message read as a "response": the response, or an error saying why it is
// none. `requestId` is the message's whenever it carried a readable one, also beside
// an error, so that a caller whose response came malformed can be told at once.
struct DecodedResponse {
  std::string requestId;
  Result<ClientResponse> response;
};
DecodedResponse decodeResponse(std::string_view text);

}  // namespace quorvane::relay
