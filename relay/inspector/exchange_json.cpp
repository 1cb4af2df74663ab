#include "relay/inspector/exchange_json.hpp"

#include <algorithm>
#include <cctype>

#include "core/http_fields.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "relay/inspector/curl_command.hpp"

namespace quorvane::relay {
namespace {

void appendBase64(std::string& out, std::string_view data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// Appends the longest prefix of `text` (valid UTF-8) whose JSON escapes fit in
// `limit` bytes, whole characters only. Returns how many bytes of `text` it covers.
std::size_t appendEscapedPrefix(std::string& out, std::string_view text, std::size_t limit) {
  std::string piece;
  std::size_t written = 0;
  std::size_t covered = 0;
  // Large pieces while they fit, then halved ones near the limit.
  std::size_t step = 16 * 1024;
  while (covered < text.size()) {
    std::size_t end = json::characterBoundary(text, covered + step);
    if (end <= covered) end = covered + characterLength(text, covered);
    piece.clear();
    json::StringSink sink(piece);
    json::appendStringCharacters(sink, text.substr(covered, end - covered));
    sink.flush();
    if (written + piece.size() > limit) {
      if (end - covered <= characterLength(text, covered)) break;
      step = std::max<std::size_t>(1, step / 2);
      continue;
    }
    out += piece;
    written += piece.size();
    covered = end;
  }
  return covered;
}

// Returns the first match as a view into `fields`, valid only as long as that list is. `lowerName`
// must already be in lower case.
std::optional<std::string_view> fieldValue(const FieldList& fields, std::string_view lowerName) {
  for (const auto& [name, value] : fields)
    if (net::asciiLower(name) == lowerName) return value;
  return std::nullopt;
}

// `first` leaves out the comma and is for the member right after an opening brace.
void appendMember(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out += ',';
  json::appendString(out, name);
  out += ':';
  json::appendString(out, value);
}

// Starts with a comma, so it cannot write an object's first member. `raw` is not escaped and must
// be valid JSON, such as a number or null.
void appendRaw(std::string& out, std::string_view name, std::string_view raw) {
  out += ',';
  json::appendString(out, name);
  out += ':';
  out += raw;
}

// An array of pairs keeps the order and repeated names, which an object would not:
// [["Set-Cookie","a=1"],["Set-Cookie","b=2"]].
void appendFields(std::string& out, const FieldList& fields) {
  out += '[';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    out += '[';
    json::appendString(out, name);
    out += ',';
    json::appendString(out, value);
    out += ']';
  }
  out += ']';
}

// The body's preview: at most bodyPreviewBytes of JSON text in `data`, whatever the
// bytes escape to; `dataBytes` says how many bytes of the body it covers.
void appendBody(std::string& out, const StoredBody& body, const FieldList& fields) {
  std::string_view stored = body.bytes();
  std::string_view shown = stored.substr(0, shownBodyBytes);
  const std::size_t valid = validUtf8Length(shown);
  bool text = valid == shown.size();
  // The cut may have split a character: a text body still shows as text.
  if (!text && (shown.size() < stored.size() || !body.complete()) && shown.size() - valid <= 3) {
    shown.remove_suffix(shown.size() - valid);
    text = true;
  }
  out += "{\"size\":" + std::to_string(body.size) + ",\"stored\":" + std::to_string(body.stored());
  appendMember(out, "encoding", text ? "utf8" : "base64");
  out += ",\"data\":\"";
  std::size_t covered = 0;
  if (text) {
    covered = appendEscapedPrefix(out, shown, bodyPreviewBytes);
  } else {
    covered = shown.size();  // base64 of it stays under bodyPreviewBytes
    appendBase64(out, shown);
  }
  out += '"';
  appendRaw(out, "dataBytes", std::to_string(covered));
  auto type = fieldValue(fields, "content-type");
  if (type) {
    appendMember(out, "contentType", *type);
  } else {
    appendRaw(out, "contentType", "null");
  }
  out += '}';
}

static_assert((shownBodyBytes + 2) / 3 * 4 <= bodyPreviewBytes, "a binary preview fits its bound");

std::size_t previewBound(const StoredBody& body) {
  return std::min<std::size_t>(bodyPreviewBytes, 6 * body.stored()) + 128;
}

std::size_t fieldsBytes(const FieldList& fields) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : fields) bytes += name.size() + value.size() + 8;
  return bytes;
}

void appendSummaryMembers(std::string& out, const ExchangeRecord& record) {
  out += "{\"id\":" + std::to_string(record.number);
  appendMember(out, "time", utcTime(record.time));
  appendRaw(out, "durationMs", std::to_string(record.duration.count()));
  appendMember(out, "method", record.method);
  appendMember(out, "path", record.path);
  appendMember(out, "query", record.query);
  appendRaw(out, "status", std::to_string(record.status));
  if (record.error.empty()) {
    appendRaw(out, "error", "null");
  } else {
    appendMember(out, "error", record.error);
  }
  // A replayOf of 0 means the exchange is no replay, and is written as null.
  appendRaw(out, "replayOf", record.replayOf == 0 ? "null" : std::to_string(record.replayOf));
}

std::string pagePath(std::string_view endpointId, std::uint64_t number) {
  return "/_relay/exchange/" + idSegment(endpointId) + "/" + std::to_string(number);
}

}  // namespace

std::string idSegment(std::string_view endpointId) { return net::percentEncode(endpointId, "-._~"); }

std::string apiPath(std::string_view endpointId) { return "/_relay/api/" + idSegment(endpointId); }

std::string exchangeApiPath(std::string_view endpointId, std::uint64_t number) {
  return apiPath(endpointId) + "/exchanges/" + std::to_string(number);
}

// Bytes outside the listed set become '_', so no quote, slash or line break gets into the name,
// which rawBody puts inside a quoted header value: "a/b", 7 and "request" give
// "a_b-7-request.body". Different ids can give the same name, so it must not be used as a key.
std::string bodyFileName(std::string_view endpointId, std::uint64_t number, std::string_view side) {
  std::string name;
  // isalnum is undefined for negative values, hence the unsigned char.
  for (unsigned char c : endpointId)
    name += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_';
  return name + "-" + std::to_string(number) + "-" + std::string(side) + ".body";
}

std::string exchangeUrl(std::string_view ingestUrl, const ExchangeRecord& record) {
  std::string url = std::string(ingestUrl) + record.path;
  if (!record.query.empty()) url += "?" + record.query;
  return url;
}

// Headers and bodies are left out, which keeps a list of many exchanges small; the "self" link
// leads to the full one.
std::string summaryJson(std::string_view endpointId, const ExchangeRecord& record) {
  std::string out;
  appendSummaryMembers(out, record);
  out += ",\"links\":{";
  appendMember(out, "self", exchangeApiPath(endpointId, record.number), true);
  appendMember(out, "page", pagePath(endpointId, record.number));
  out += "}}";
  return out;
}

std::size_t exchangeJsonBound(std::string_view endpointId, const ExchangeRecord& record, std::string_view ingestUrl) {
  // Escaping writes at most six bytes for one (\u00xx); the path and query appear in
  // the summary, the request, the URL and the curl text, the id in the URLs and links,
  // the request's fields in its list, the curl text and contentType.
  std::size_t strings = 4 * (record.path.size() + record.query.size() + 1) + 3 * record.method.size() +
                        2 * ingestUrl.size() + 9 * endpointId.size() + record.error.size() + record.extensions.size() +
                        3 * fieldsBytes(record.requestHeaders) + 2 * fieldsBytes(record.responseHeaders);
  std::size_t bound = 6 * strings + 4096 + previewBound(record.requestBody) + previewBound(record.responseBody);
  if (bodyOnCommandLine(record.requestBody)) bound += 6 * record.requestBody.stored();
  return bound;
}

std::string exchangeJson(std::string_view endpointId, const ExchangeRecord& record, std::string_view ingestUrl) {
  std::string url = exchangeUrl(ingestUrl, record);
  std::string self = exchangeApiPath(endpointId, record.number);
  std::string bodyFile = bodyFileName(endpointId, record.number, "request");
  std::string out;
  // Its bound, and a byte for the line end of the answer: no copy while it grows.
  out.reserve(exchangeJsonBound(endpointId, record, ingestUrl) + 1);
  appendSummaryMembers(out, record);
  appendMember(out, "url", url);
  out += ",\"extensions\":[";
  for (std::string_view names = record.extensions; !names.empty();) {
    std::size_t comma = names.find(", ");
    if (out.back() != '[') out += ',';
    json::appendString(out, names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 2);
  }
  out += "],\"request\":{";
  appendMember(out, "method", record.method, true);
  appendMember(out, "path", record.path);
  appendMember(out, "query", record.query);
  out += ",\"headers\":";
  appendFields(out, record.requestHeaders);
  out += ",\"body\":";
  appendBody(out, record.requestBody, record.requestHeaders);
  out += "},\"response\":";
  if (record.responded) {
    out += "{\"status\":" + std::to_string(record.status) + ",\"headers\":";
    appendFields(out, record.responseHeaders);
    out += ",\"body\":";
    appendBody(out, record.responseBody, record.responseHeaders);
    out += '}';
  } else {
    out += "null";
  }
  appendMember(out, "curl", curlCommand(record, url, bodyFile));
  if (record.requestBody.size > 0 && !bodyOnCommandLine(record.requestBody)) {
    appendMember(out, "curlBodyFile", bodyFile);
  } else {
    appendRaw(out, "curlBodyFile", "null");
  }
  out += ",\"links\":{";
  appendMember(out, "self", self, true);
  appendMember(out, "page", pagePath(endpointId, record.number));
  appendMember(out, "replay", self + "/replay");
  appendMember(out, "requestBody", self + "/request.body");
  appendMember(out, "responseBody", self + "/response.body");
  out += "}}";
  return out;
}

std::string listJson(std::string_view endpointId, bool connected, const EndpointAddresses& addresses,
                     const std::deque<ExchangeRecord>* records) {
  std::string out = "{";
  appendMember(out, "endpoint", endpointId, true);
  appendRaw(out, "connected", connected ? "true" : "false");
  appendMember(out, "publicUrl", addresses.ingestUrl);
  appendMember(out, "clientHost", addresses.clientHost);
  out += ",\"links\":{";
  appendMember(out, "page", "/" + std::string(endpointId), true);
  appendMember(out, "exchanges", apiPath(endpointId) + "/exchanges");
  appendMember(out, "events", apiPath(endpointId) + "/events");
  out += "},\"exchanges\":[";
  bool first = true;
  if (records != nullptr) {
    for (const auto& record : *records) {
      if (!first) out += ',';
      first = false;
      out += summaryJson(endpointId, record);
    }
  }
  out += "]}";
  return out;
}

// Both forms are a single line, as a data field of the event stream has to be.
std::string clientEventJson(bool connected) { return connected ? "{\"connected\":true}" : "{\"connected\":false}"; }

}  // namespace quorvane::relay
