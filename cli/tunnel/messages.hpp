#pragma once
// The messages spoken with the tunnel service: requests in, responses out.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tunnel/extensions.hpp"
#include "cli/tunnel/frames.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorvane {

using FieldMap = std::map<std::string, std::string>;  // one value per name
// Every value of a field, in order: the "headerLists" member of field-lists.
using FieldLists = std::map<std::string, std::vector<std::string>>;

struct IncomingRequest {
  std::string type;
  std::string requestId;
  std::string method;
  std::string path;
  FieldMap queryParams;
  FieldMap headers;
  std::optional<std::string> body;
  // Only what the service announced is read: the rest stays empty whatever the message holds.
  FieldLists headerLists;        // field-lists: a name here sends these lines instead of its one value
  bool manualRedirects = false;  // manual-redirects: "redirects":"manual"
  // binary-bodies: a "bodyBase64" that is no canonical base64 leaves `body` empty and
  // says why here; the request is then answered with an error reply.
  Status bodyDecoded;
};

struct OutgoingResponse {
  std::string type = "response";
  std::string requestId;
  int status = 0;
  FieldMap headers;
  FieldLists headerLists;  // field-lists: the names with more than one value; written only when not empty
  ByteBuffer body;
  bool bodyAsBase64 = false;  // binary-bodies: a body that is not valid UTF-8 goes as "bodyBase64"
};

enum class MessageType { request, ping, other };

// A received message sorted by its "type". Members view into the message bytes,
// which must outlive it. readMessage keeps only the members whose names can stand for
// a request key (any letter case), the last of each exact name, in the order first
// met; the rest play no part in any message.
struct TunnelMessage {
  MessageType type = MessageType::other;
  std::vector<json::Member> members;
  // The value of the last member named exactly "body" (rawBody), decoded while the
  // message was read: a body is most of a message, and finding its end apart from
  // decoding it would read it twice.
  std::optional<std::string> body;
  std::string_view rawBody;
};

// Reads one data message: its first JSON value must be an object (or null); anything
// after it is not looked at. Fails when it does not hold a JSON object, with an error
// text such as "json: unexpected end of input"; a failure here ends the receive loop.
Result<TunnelMessage> readMessage(std::string_view data);

// Decodes a "request" message. Names match the keys by simple case folding; members
// are taken in ascending byte order of their names (so the last-sorting spelling wins,
// and "queryParams"/"headers" spellings merge); absent or null members leave a field
// empty, and an empty "body" means no body. Fails, naming the member and the JSON
// types, when a member has the wrong type; such a request is logged and dropped.
// Takes the decoded body out of `message`. The members of extensions are read only
// when `extensions` holds them; otherwise they are ignored like any unknown member.
Result<IncomingRequest> decodeRequest(TunnelMessage& message, const TunnelExtensions& extensions = {});

// The JSON text of a response, with its trailing line feed.
std::string encodeResponse(const OutgoingResponse& response);
// The same text written straight into the frames of a text message. The body's
// memory is given back while it is encoded, so that a large body and its reply are
// never both whole in memory.
ws::OutgoingMessage encodeResponseFrames(OutgoingResponse response);

// The client's first message to a service that announced extensions, naming those it
// will use: {"type":"extensions","accepted":["binary-bodies",...]} with a line feed. A
// service can't otherwise tell a client that reads its announcement from one that
// ignores it; one that announces nothing never gets this message.
std::string encodeAcceptedExtensions(const TunnelExtensions& extensions);

// The body of an error reply: {"error":"<text>"}.
std::string errorBody(std::string_view errorText);

}  // namespace quorvane
