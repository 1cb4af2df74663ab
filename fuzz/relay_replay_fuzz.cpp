// The body of a replay request from arbitrary bytes, as the relay reads it. Besides
// crashes, this checks that what is accepted holds to the rules a forwarded request
// keeps (a token method, a path from "/" without spaces or control bytes, field values
// without CR, LF or NUL), and that the exchange built from it renders as a JSON object
// the relay's own reader accepts, copy as curl included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_fields.hpp"
#include "core/json.hpp"
#include "relay/inspector/exchange_json.hpp"
#include "relay/inspector/replay_request.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::relay;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto changes = parseReplayChanges(input);
  if (!changes) return 0;
  ExchangeRecord record;
  record.number = 1;
  record.method = changes->method.value_or("GET");
  record.path = changes->path.value_or("/");
  record.query = changes->query.value_or("");
  record.requestHeaders = changes->headers.value_or(FieldList{});
  auto body = share(ByteBuffer(changes->body.value_or("")));
  record.requestBody = StoredBody{body, body->size()};
  check(net::isToken(record.method));
  check(record.path.starts_with('/'));
  for (unsigned char c : record.path + record.query) check(c > 0x20 && c != 0x7F && c != '#');
  for (const auto& [name, value] : record.requestHeaders) {
    check(net::isToken(name));
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  std::string rendered = exchangeJson("id", record, "http://relay.test/id");
  check(json::parseObject(rendered).ok());
  return 0;
}
