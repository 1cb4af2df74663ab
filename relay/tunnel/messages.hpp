#pragma once
// The JSON messages the relay exchanges with its clients: "request" and "ping" go
// out, "response" comes back.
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
  std::string body;  // left out of the message when empty
};

struct ClientResponse {
  std::string requestId;
  unsigned status = 0;
  FieldList headers;
  std::string body;
};

inline constexpr std::string_view pingMessage = "{\"type\":\"ping\"}";

// `size`, when known, is the message's length from encodedSize.
std::string encodeRequest(const TunnelRequest& request, std::size_t size = 0);

// The exact length of encodeRequest(request), found without building the message, so
// that the memory it will take can be granted (or refused) first.
std::size_t encodedSize(const TunnelRequest& request);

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
