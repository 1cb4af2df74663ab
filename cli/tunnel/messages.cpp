#include "cli/tunnel/messages.hpp"

namespace quorvane {

Result<tunnelMessage> readMessage(std::string_view) { return Error{"not implemented"}; }
Result<incomingRequest> decodeRequest(const tunnelMessage&) { return Error{"not implemented"}; }
std::string encodeResponse(const outgoingResponse&) { return {}; }
std::string errorBody(std::string_view errorText) {
  std::string body = "{\"error\":";
  json::appendString(body, errorText);
  body += '}';
  return body;
}

}  // namespace quorvane
