// Feeds arbitrary bytes to the tunnel's JSON reader and writer: reading a message,
// decoding a request (with and without the announced extensions), answering it.
// Whatever comes in, nothing may crash, the writer must produce valid UTF-8 JSON, and
// what it writes must read back unchanged: base64 bodies and field lists included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tunnel/messages.hpp"
#include "core/base64.hpp"
#include "core/byte_buffer.hpp"
#include "core/json.hpp"

namespace {

namespace json = quorvane::json;

// An independent, deliberately plain UTF-8 check (RFC 3629), so the writer's own
// validation is not what judges it.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F;
    } else if (lead >= 0x80) {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// The writer on any bytes: valid UTF-8 that reads back as the text (invalid bytes aside).
void checkWriter(std::string_view text) {
  std::string written;
  json::appendString(written, text);
  require(validUtf8(written), "appendString wrote invalid UTF-8");
  auto back = json::decodeString(written);
  require(back.ok(), "appendString output does not read back");
  require(validUtf8(*back), "decodeString returned invalid UTF-8");
  if (validUtf8(text)) require(*back == text, "valid text did not round-trip");
  auto error = json::parseObject(quorvane::errorBody(text));
  require(error.ok() && error->size() == 1, "errorBody is not a one-member object");
}

// The payload of a message in the client's masked frames, or nullopt when the frames
// are not well formed (a length not in its shortest form, more than 4096 bytes, FIN
// before the end, a first frame that is not text).
std::optional<std::string> unmaskedMessage(std::string_view wire) {
  std::string payload;
  std::size_t at = 0;
  bool first = true;
  while (at < wire.size()) {
    if (wire.size() - at < 6) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(wire.data() + at);
    std::size_t length = header[1] & 0x7F;
    std::size_t headerLength = 6;
    if (length == 126) {
      if (wire.size() - at < 8) return std::nullopt;
      length = (std::size_t{header[2]} << 8) | header[3];
      if (length < 126) return std::nullopt;
      headerLength = 8;
    }
    if (length > 4096 || (header[1] & 0x80) == 0 || (header[0] & 0x0F) != (first ? 0x1 : 0x0)) return std::nullopt;
    if (wire.size() - at - headerLength < length) return std::nullopt;
    const bool fin = (header[0] & 0x80) != 0;
    const unsigned char* key = header + headerLength - 4;
    for (std::size_t i = 0; i < length; ++i) payload += static_cast<char>(header[headerLength + i] ^ key[i % 4]);
    at += headerLength + length;
    if (fin != (at == wire.size())) return std::nullopt;
    first = false;
  }
  return payload;
}

void checkResponse(const quorvane::IncomingRequest& request) {
  quorvane::OutgoingResponse response;
  response.requestId = request.requestId;
  response.status = 200;
  response.headers = request.headers;
  response.headers.insert(request.queryParams.begin(), request.queryParams.end());
  response.body = request.body.value_or(request.method + request.path);

  const std::string text = quorvane::encodeResponse(response);
  require(validUtf8(text), "encodeResponse wrote invalid UTF-8");
  quorvane::OutgoingResponse same;  // the framing consumes its response
  same.requestId = response.requestId;
  same.status = response.status;
  same.headers = response.headers;
  same.body = response.body.view();
  const quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(std::move(same));
  require(unmaskedMessage(framed.wire()) == text, "the framed response differs from the JSON text");
  require(!text.empty() && text.back() == '\n', "response lacks its line feed");
  auto members = json::parseObject(text);
  require(members.ok() && members->size() == 5, "response does not parse as five members");
  require((*members)[3].name == "headers" && (*members)[4].name == "body", "response members out of order");
  require(json::decodeString((*members)[1].value).ok(), "requestId does not decode");
  require(*json::decodeString((*members)[1].value) == response.requestId, "requestId changed");
  require(*json::decodeString((*members)[4].value) == response.body, "body changed");
  quorvane::FieldMap headers;
  auto parsed = json::visitObject((*members)[3].value, [&](std::string name, std::string_view value) {
    headers[name] = *json::decodeString(value);
    return quorvane::Status{};
  });
  require(parsed.ok() && headers == response.headers, "headers changed");
  auto reread = quorvane::readMessage(text);
  require(reread.ok() && reread->type == quorvane::MessageType::other, "response does not read as a message");
}

// The same response with the extensions' members: a body that is not UTF-8 goes as
// base64 and comes back byte for byte, and the field lists read back as written.
void checkExtendedResponse(const quorvane::IncomingRequest& request) {
  quorvane::OutgoingResponse response;
  response.requestId = request.requestId;
  response.status = 200;
  response.headers = request.headers;
  response.headerLists = request.headerLists;
  response.body = request.body.value_or(request.path);
  response.bodyAsBase64 = true;
  const std::string text = quorvane::encodeResponse(response);
  require(validUtf8(text), "an extended response is invalid UTF-8");
  quorvane::OutgoingResponse same;
  same.requestId = response.requestId;
  same.status = response.status;
  same.headers = response.headers;
  same.headerLists = response.headerLists;
  same.body = response.body.view();
  same.bodyAsBase64 = true;
  const quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(std::move(same));
  require(unmaskedMessage(framed.wire()) == text, "the framed extended response differs from its JSON text");
  auto members = json::parseObject(text);
  require(members.ok() && !members->empty(), "an extended response does not parse");
  const std::size_t expected = response.headerLists.empty() ? 5 : 6;
  require(members->size() == expected, "an extended response has the wrong members");
  const auto& body = members->back();
  std::string bytes;
  if (body.name == "bodyBase64") {
    require(!validUtf8(response.body.view()), "a UTF-8 body went as base64");
    auto encoded = json::decodeString(body.value);
    require(encoded.ok(), "bodyBase64 does not decode as a string");
    quorvane::Base64Decoder decoder(bytes);
    for (char c : *encoded) require(decoder.feed(c).ok(), "bodyBase64 is not base64");
    require(decoder.finish().ok(), "bodyBase64 is cut short");
  } else {
    require(body.name == "body" && validUtf8(response.body.view()), "a binary body went as text");
    bytes = *json::decodeString(body.value);
  }
  require(bytes == response.body.view(), "the body changed");
  if (expected == 6) {
    require((*members)[4].name == "headerLists", "headerLists out of place");
    const std::string reread = R"({"type":"request","headerLists":)" + std::string((*members)[4].value) + "}";
    auto message = quorvane::readMessage(reread);
    require(message.ok(), "headerLists does not read back");
    auto back = quorvane::decodeRequest(*message, {false, true, false});
    require(back.ok(), "headerLists does not decode back");
    // Names and values are written as valid UTF-8: compare where they were.
    bool allValid = true;
    for (const auto& [name, values] : response.headerLists) {
      allValid = allValid && validUtf8(name);
      for (const auto& value : values) allValid = allValid && validUtf8(value);
    }
    if (allValid) require(back->headerLists == response.headerLists, "headerLists changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkWriter(input);

  auto members = json::parseObject(input);
  auto message = quorvane::readMessage(input);
  require(members.ok() == message.ok(), "readMessage and parseObject disagree");
  if (!message) {
    require(message.error() == members.error(), "readMessage and parseObject name different faults");
    return 0;
  }
  if (message->body) {
    auto body = json::decodeString(message->rawBody);
    require(body.ok() && *body == *message->body, "the body decoded while read differs from decodeString's");
  }
  // Every string value decoded where it lies, in one pass, reads as it reads alone;
  // the raw values of the other members stay as they were.
  quorvane::ByteBuffer placing(input);
  std::size_t visited = 0;
  quorvane::Status placedAll = json::visitObject(
      placing, [](std::string_view) { return true; },
      [&](std::string, std::string_view value, std::optional<json::PlacedString> placed) -> quorvane::Status {
        const auto& original = (*members)[visited++].value;
        if (!placed) {
          require(value == original, "a member beside a placed string changed");
          return quorvane::Status{};
        }
        std::string text(placing.view().substr(placed->from, placed->length));
        text += placed->rest;
        require(text == *json::decodeString(original), "a string placed while read differs from decodeString's");
        return quorvane::Status{};
      });
  require(placedAll.ok() && visited == members->size(), "the placing visit read another object");
  for (const auto& member : *members) {
    require(validUtf8(member.name), "member name is invalid UTF-8");
    if (json::kindOf(member.value) == json::Kind::string) {
      auto decoded = json::decodeString(member.value);
      require(decoded.ok(), "validated string does not decode");
      // In place, behind the members before it, the same text.
      quorvane::ByteBuffer buffer(input);
      const auto at = static_cast<std::size_t>(member.value.data() - input.data());
      require(json::decodeStringInPlace(buffer, at).ok() && buffer == *decoded,
              "a string decoded in place differs from decodeString's");
    }
  }
  // With extensions the message is read again: decoding takes the body out of it.
  auto again = quorvane::readMessage(input);
  require(again.ok(), "a message read once does not read twice");
  auto request = quorvane::decodeRequest(*message);
  if (request) {
    require(request->headerLists.empty() && !request->manualRedirects && request->bodyDecoded.ok(),
            "an extension's member was read without its announcement");
    checkResponse(*request);
  }
  auto extended = quorvane::decodeRequest(*again, {true, true, true});
  if (extended) {
    if (!extended->bodyDecoded) require(!extended->body, "a body beside a base64 failure");
    if (extended->body) {
      // Whatever the member, the body read back through base64 is the same bytes.
      std::string text;
      json::StringSink sink(text);
      quorvane::appendBase64(sink, *extended->body);
      sink.flush();
      const std::string echoed = R"({"type":"request","bodyBase64":")" + text + "\"}";
      auto echoedMessage = quorvane::readMessage(echoed);
      require(echoedMessage.ok(), "a base64 body does not read");
      auto back = quorvane::decodeRequest(*echoedMessage, {true, false, false});
      require(back.ok() && back->body == extended->body, "a base64 body does not round-trip");
    }
    checkExtendedResponse(*extended);
  }
  return 0;
}
