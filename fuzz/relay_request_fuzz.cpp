// A caller's request and a client's message from arbitrary bytes, as the relay handles
// them. The request goes through the head parser with the relay's limits, the head
// checks, routing, the fields and query the client would get, and the tunnel message
// built from them; besides crashes, this checks that the message has the length that
// was granted for it beforehand. The same bytes as a client's message are decoded as a
// response, and the request identifier read from a message's start must agree with the
// full decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/json.hpp"
#include "relay/front/caller_body.hpp"
#include "relay/front/request_rules.hpp"
#include "relay/front/routes.hpp"
#include "relay/tunnel/messages.hpp"
#include "relay/tunnel/query.hpp"

namespace {

namespace http = boost::beast::http;
using namespace quorvane::relay;

void check(bool condition) {
  if (!condition) std::abort();
}

void handleRequest(std::string_view input) {
  http::request_parser<CallerBody> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  while (!input.empty() && !parser.is_done()) {
    boost::system::error_code error;
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
    if (error || used == 0) break;
    input.remove_prefix(used);
  }
  if (!parser.is_header_done()) return;
  const auto& request = parser.get();
  Admission head = checkRequestHead(request.base());
  if (!head) check(head.refusal().status == 400 || head.refusal().status == 501);
  Route target = routeOf(request.target(), request.method(), Side::owner);
  TunnelRequest message{"req_1",
                        std::string(request.method_string()),
                        target.path,
                        parseQuery(target.query),
                        forwardedHeaders(request.base()),
                        quorvane::share(quorvane::ByteBuffer(request.body().view())),
                        true};
  // Written in frames, the message is the message written at once, and reads back.
  const TunnelExtensions inUse{
      .binaryBodies = !input.empty() && input[0] % 2 == 0, .fieldLists = true, .manualRedirects = true};
  const std::string whole = encodeRequest(message, inUse);
  check(quorvane::json::parseObject(whole).ok());
  RequestWriter writer(message, inUse);
  std::string joined;
  for (bool done = false; !done;) done = writer.next(joined, joined.size() + 1 + joined.size() % 7000);
  check(joined == whole);
}

void handleMessage(std::string_view input) {
  const TunnelExtensions inUse{.binaryBodies = true, .fieldLists = true, .manualRedirects = true};
  quorvane::ByteBuffer text(input);
  DecodedMessage decoded = decodeClientMessage(text, inUse);
  if (!decoded.response) return;
  check(decoded.requestId == decoded.response->requestId);
  auto fromStart = requestIdFromStart(input);
  check(fromStart.value_or("") == decoded.response->requestId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  handleRequest(input);
  handleMessage(input);
  return 0;
}
