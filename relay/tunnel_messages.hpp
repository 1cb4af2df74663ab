#pragma once
// The JSON messages the relay exchanges with its clients: "request" and "ping" go
// out, "response" comes back.
#include <string>
#include <string_view>

#include "cli/result.hpp"
#include "relay/endpoints.hpp"

namespace quorvane::relay {

struct tunnelRequest {
  std::string requestId;
  std::string method;
  std::string path;
  fieldList queryParams;
  fieldList headers;
  std::string body;  // left out of the message when empty
};

struct clientResponse {
  std::string requestId;
  unsigned status = 0;
  fieldList headers;
  std::string body;
};

inline constexpr std::string_view pingMessage = "{\"type\":\"ping\"}";

std::string encodeRequest(const tunnelRequest& request);

// Reads a client's message as a "response". Anything else is an error saying why;
// `requestId` is filled whenever the message carried a readable one, so that a caller
// whose response came malformed can be told at once.
Result<clientResponse> decodeResponse(std::string_view text, std::string& requestId);

}  // namespace quorvane::relay
