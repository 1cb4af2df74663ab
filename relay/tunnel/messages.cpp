#include "relay/tunnel/messages.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/json.hpp"
#include "relay/front/logged_value.hpp"

namespace quorvane::relay {
namespace {

void appendObject(std::string& out, const FieldList& fields) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, name);
    out += ':';
    json::appendString(out, value);
  }
  out += '}';
}

// The raw value of the last member called `name` (later members override earlier ones).
std::optional<std::string_view> lookup(const std::vector<json::Member>& members, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& member : members)
    if (member.name == name) found = member.value;
  return found;
}

Result<std::string> optionalString(const std::vector<json::Member>& members, std::string_view name) {
  auto raw = lookup(members, name);
  if (!raw || json::kindOf(*raw) == json::Kind::null) return std::string{};
  if (json::kindOf(*raw) != json::Kind::string)
    return Error{"\"" + std::string(name) + "\" is a " + json::kindName(json::kindOf(*raw)) + ", not a string"};
  return json::decodeString(*raw);
}

Result<unsigned> readStatus(const std::vector<json::Member>& members) {
  auto raw = lookup(members, "status");
  if (!raw) return Error{"no \"status\""};
  unsigned status = 0;
  auto [end, problem] = std::from_chars(raw->data(), raw->data() + raw->size(), status);
  if (json::kindOf(*raw) != json::Kind::number || problem != std::errc{} || end != raw->data() + raw->size())
    return Error{"\"status\" is not a whole number: " + std::string(raw->substr(0, 40))};
  return status;
}

Result<FieldList> readHeaders(const std::vector<json::Member>& members) {
  auto raw = lookup(members, "headers");
  if (!raw || json::kindOf(*raw) == json::Kind::null) return FieldList{};
  if (json::kindOf(*raw) != json::Kind::object)
    return Error{std::string("\"headers\" is a ") + json::kindName(json::kindOf(*raw)) + ", not an object"};
  auto fields = json::parseObject(*raw);
  if (!fields) return Error{"\"headers\": " + fields.error()};
  FieldList headers;
  for (const auto& field : *fields) {
    if (json::kindOf(field.value) != json::Kind::string)
      return Error{"header \"" + loggedValue(field.name) + "\" is a " + json::kindName(json::kindOf(field.value)) +
                   ", not a string"};
    auto value = json::decodeString(field.value);
    if (!value) return Error{"header \"" + loggedValue(field.name) + "\": " + value.error()};
    headers.emplace_back(field.name, std::move(*value));
  }
  return headers;
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the JSON string that starts at `at`, or npos when the text stops first.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at` (a string, a nested object or array, or a
// scalar up to the next comma or brace), or npos when the text stops first.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  if (text[at] == '"') return stringEnd(text, at);
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> requestIdFromStart(std::string_view start) {
  std::optional<std::string> found;
  std::size_t at = skipSpace(start, 0);
  if (at >= start.size() || start[at] != '{') return found;
  for (;;) {
    at = skipSpace(start, at + 1);
    if (at >= start.size() || start[at] != '"') return found;
    std::size_t nameEnd = stringEnd(start, at);
    if (nameEnd == std::string_view::npos) return found;
    auto name = json::decodeString(start.substr(at, nameEnd - at));
    at = skipSpace(start, nameEnd);
    if (at >= start.size() || start[at] != ':') return found;
    at = skipSpace(start, at + 1);
    if (at >= start.size()) return found;
    std::size_t end = valueEnd(start, at);
    if (end == std::string_view::npos) return found;
    if (name && *name == "requestId" && start[at] == '"') {
      auto id = json::decodeString(start.substr(at, end - at));
      if (id) found = std::move(*id);
    }
    at = skipSpace(start, end);
    if (at >= start.size() || start[at] != ',') return found;
  }
}

RequestWriter::RequestWriter(const TunnelRequest& request) : request_(request) {}

bool RequestWriter::next(std::string& out, std::size_t least) {
  if (done_) return true;
  std::string_view body = request_.body ? std::string_view(*request_.body) : std::string_view{};
  if (!started_) {
    started_ = true;
    out += "{\"type\":\"request\",\"requestId\":";
    json::appendString(out, request_.requestId);
    out += ",\"method\":";
    json::appendString(out, request_.method);
    out += ",\"path\":";
    json::appendString(out, request_.path);
    out += ",\"queryParams\":";
    appendObject(out, request_.queryParams);
    out += ",\"headers\":";
    appendObject(out, request_.headers);
    if (!body.empty()) out += ",\"body\":\"";
  }
  // Pieces end between characters, so that each is escaped as in one pass.
  constexpr std::size_t smallestPiece = 4096;
  json::StringSink sink(out);
  while (bodyWritten_ < body.size() && out.size() < least) {
    std::size_t wanted = std::max(smallestPiece, least - out.size());
    std::size_t end = json::characterBoundary(body, bodyWritten_ + std::min(wanted, body.size() - bodyWritten_));
    if (end <= bodyWritten_) end = std::min(body.size(), bodyWritten_ + smallestPiece);
    json::appendStringCharacters(sink, body.substr(bodyWritten_, end - bodyWritten_));
    sink.flush();
    bodyWritten_ = end;
  }
  if (bodyWritten_ < body.size()) return false;
  out += body.empty() ? "}" : "\"}";
  done_ = true;
  return true;
}

std::string encodeRequest(const TunnelRequest& request) {
  std::string out;
  RequestWriter writer(request);
  while (!writer.next(out, std::string::npos)) {
  }
  return out;
}

std::uint64_t unescapedSize(const TunnelRequest& request) {
  std::uint64_t total = 128 + request.requestId.size() + request.method.size() + request.path.size();
  for (const FieldList* fields : {&request.queryParams, &request.headers})
    for (const auto& [name, value] : *fields) total += name.size() + value.size() + 6;
  return total + (request.body ? request.body->size() : 0);
}

DecodedResponse decodeResponse(std::string_view text) {
  auto members = json::parseObject(text);
  if (!members) return {{}, Error{"not a JSON object: " + members.error()}};
  auto type = optionalString(*members, "type");
  if (!type) return {{}, Error{type.error()}};
  if (*type != "response") return {{}, Error{"unexpected message type \"" + loggedValue(*type) + "\""}};

  auto id = optionalString(*members, "requestId");
  if (!id) return {{}, Error{id.error()}};
  auto failed = [&](std::string why) { return DecodedResponse{*id, Error{std::move(why)}}; };
  auto status = readStatus(*members);
  if (!status) return failed(status.error());
  if (*status < 200 || *status > 599)
    return failed("status " + std::to_string(*status) + " cannot end an HTTP exchange");
  auto headers = readHeaders(*members);
  if (!headers) return failed(headers.error());
  auto body = optionalString(*members, "body");
  if (!body) return failed(body.error());
  return {*id, ClientResponse{*id, *status, std::move(*headers), std::move(*body)}};
}

}  // namespace quorvane::relay
