#pragma once
// The JSON messages the relay exchanges with its clients: "request" and "ping" go
// out, "response" and "extensions" come back. The members of an extension appear only
// where the client has accepted it (see extensions.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_buffer.hpp"
#include "core/result.hpp"
#include "relay/state/history.hpp"
#include "relay/tunnel/extensions.hpp"

namespace quorvane::relay {

struct TunnelRequest {
  std::string requestId;
  std::string method;
  std::string path;
  FieldList queryParams;
  FieldList headers;  // a name may repeat: the plain format carries its first value
  // Left out of the message when null or empty. Shared: the history keeps the same bytes.
  SharedBytes body;
  bool manualRedirects = false;  // ask that the local server's redirects reach the caller
};

struct ClientResponse {
  std::string requestId;
  unsigned status = 0;
  FieldList headers;  // with "headerLists", a name may repeat
  ByteBuffer body;
};

inline constexpr std::string_view pingMessage = "{\"type\":\"ping\"}";

// Writes a request's message a piece at a time, so that it goes out frame by frame and
// is never whole in memory: escaping a body can make it six times its size.
class RequestWriter {
 public:
  // `request` must outlive the writer; `inUse` are the extensions the client accepted.
  RequestWriter(const TunnelRequest& request, const TunnelExtensions& inUse);
  // Appends the next piece of the message to `out`, until `out` holds at least `least`
  // bytes or the message ends. Returns true once the message is complete.
  bool next(std::string& out, std::size_t least);

 private:
  void writeHead(std::string& out) const;

  const TunnelRequest& request_;
  TunnelExtensions inUse_;
  bool base64_ = false;  // the body goes as "bodyBase64"
  std::size_t bodyWritten_ = 0;
  bool started_ = false;
  bool done_ = false;
};

// The whole message at once.
std::string encodeRequest(const TunnelRequest& request, const TunnelExtensions& inUse = {});

// The bytes a request's message takes before escaping: what it counts in a queue.
std::uint64_t unescapedSize(const TunnelRequest& request);

// The "requestId" of a message of which only the start is at hand (the first bytes of
// one too large to keep): read from the top-level members that the start holds whole.
std::optional<std::string> requestIdFromStart(std::string_view start);

// A client's message: a "response" (or an error saying why it is none), or the
// "extensions" it accepts. `requestId` is the message's whenever it carried a readable
// one, also beside an error, so that a caller whose response came malformed can be
// told at once. The members of the extensions in `inUse` are read; others are ignored.
struct DecodedMessage {
  std::string requestId;
  Result<ClientResponse> response;
  std::optional<TunnelExtensions> accepted;  // set for an "extensions" message
};
// The message's storage becomes the response's body, decoded where it lies: `text` is
// used up whatever the message.
DecodedMessage decodeClientMessage(ByteBuffer& text, const TunnelExtensions& inUse);

}  // namespace quorvane::relay
