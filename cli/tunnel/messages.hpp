#pragma once
// The messages spoken with the tunnel service: requests in, responses out.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/result.hpp"
#include "cli/tunnel/json.hpp"

namespace quorvane {

using fieldMap = std::map<std::string, std::string>;  // one value per name

struct incomingRequest {
  std::string Type;
  std::string RequestID;
  std::string Method;
  std::string Path;
  fieldMap QueryParams;
  fieldMap Headers;
  std::optional<std::string> Body;
};

struct outgoingResponse {
  std::string Type = "response";
  std::string RequestID;
  int Status = 0;
  fieldMap Headers;
  std::string Body;
};

enum class messageType { request, ping, other };

// A received message sorted by its "type". Members view into the message bytes,
// which must outlive it. readMessage keeps only the members whose names can stand for
// a request key (any letter case), the last of each exact name, in the order first
// met; the rest play no part in any message.
struct tunnelMessage {
  messageType Type = messageType::other;
  std::vector<json::member> Members;
};

// Reads one data message: its first JSON value must be an object (or null); anything
// after it is not looked at. Fails when it does not hold a JSON object, with an error
// text such as "json: unexpected end of input"; a failure here ends the receive loop.
Result<tunnelMessage> readMessage(std::string_view data);

// Decodes a "request" message. Names match the keys by simple case folding; members
// are taken in ascending byte order of their names (so the last-sorting spelling wins,
// and "queryParams"/"headers" spellings merge); absent or null members leave a field
// empty, and an empty "body" means no body. Fails, naming the member and the JSON
// types, when a member has the wrong type; such a request is logged and dropped.
Result<incomingRequest> decodeRequest(const tunnelMessage& message);

// The JSON text of a response, with its trailing line feed.
std::string encodeResponse(const outgoingResponse& response);

// The body of an error reply: {"error":"<text>"}.
std::string errorBody(std::string_view errorText);

}  // namespace quorvane
