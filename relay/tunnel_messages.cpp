/*
 * Turns a request into the JSON text sent to a client, and a client's JSON text back into a
 * response. Encoding appends every part to one string in a fixed order. Decoding parses the
 * top-level object once into raw member values; small readers then look up a member by name, check
 * its kind and decode it. A failure comes back as an Error value, and the first one ends the
 * decoding.
 */
#include "relay/tunnel_messages.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "cli/tunnel/json.hpp"

namespace quorvane::relay {
namespace {

// Writes the fields in list order and keeps repeated names: a=1 and a=2 give {"a":"1","a":"2"}. An
// empty list gives {}.
void appendObject(std::string& out, const fieldList& fields) {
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
std::optional<std::string_view> lookup(const std::vector<json::member>& members, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& member : members)
    if (member.name == name) found = member.value;
  return found;
}

// Absent, null and "" all come back as an empty string, so a caller can't tell them apart.
Result<std::string> optionalString(const std::vector<json::member>& members, std::string_view name) {
  auto raw = lookup(members, name);
  if (!raw || json::kindOf(*raw) == json::kind::null) return std::string{};
  if (json::kindOf(*raw) != json::kind::string)
    return Error{"\"" + std::string(name) + "\" is a " + json::kindName(json::kindOf(*raw)) + ", not a string"};
  return json::decodeString(*raw);
}

Result<unsigned> readStatus(const std::vector<json::member>& members) {
  auto raw = lookup(members, "status");
  if (!raw) return Error{"no \"status\""};
  unsigned status = 0;
  auto [end, problem] = std::from_chars(raw->data(), raw->data() + raw->size(), status);
  // The whole value must be consumed: 200.5 stops at the point and 2e2 at the e, so both are
  // refused, as are negative and overflowing numbers.
  if (json::kindOf(*raw) != json::kind::number || problem != std::errc{} || end != raw->data() + raw->size())
    return Error{"\"status\" is not a whole number: " + std::string(raw->substr(0, 40))};
  return status;
}

Result<fieldList> readHeaders(const std::vector<json::member>& members) {
  auto raw = lookup(members, "headers");
  if (!raw || json::kindOf(*raw) == json::kind::null) return fieldList{};
  if (json::kindOf(*raw) != json::kind::object)
    return Error{std::string("\"headers\" is a ") + json::kindName(json::kindOf(*raw)) + ", not an object"};
  auto fields = json::parseObject(*raw);
  if (!fields) return Error{"\"headers\": " + fields.error()};
  fieldList headers;
  // Copies the members as parsed, without the last-one-wins rule of lookup, so repeated header
  // names survive. One bad value fails the whole list.
  for (const auto& field : *fields) {
    if (json::kindOf(field.value) != json::kind::string)
      return Error{"header \"" + field.name + "\" is a " + json::kindName(json::kindOf(field.value)) + ", not a string"};
    auto value = json::decodeString(field.value);
    if (!value) return Error{"header \"" + field.name + "\": " + value.error()};
    headers.emplace_back(field.name, std::move(*value));
  }
  return headers;
}

}  // namespace

std::string encodeRequest(const tunnelRequest& request) {
  std::string out;
  // Leaves an eighth of the body for escapes and 512 bytes for the rest: a body of 8000 bytes
  // reserves 9512. A text that needs more just grows.
  out.reserve(request.body.size() + request.body.size() / 8 + 512);
  out += "{\"type\":\"request\",\"requestId\":";
  json::appendString(out, request.requestId);
  out += ",\"method\":";
  json::appendString(out, request.method);
  out += ",\"path\":";
  json::appendString(out, request.path);
  out += ",\"queryParams\":";
  appendObject(out, request.queryParams);
  out += ",\"headers\":";
  appendObject(out, request.headers);
  if (!request.body.empty()) {
    out += ",\"body\":";
    json::appendString(out, request.body);
  }
  out += '}';
  return out;
}

Result<clientResponse> decodeResponse(std::string_view text, std::string& requestId) {
  auto members = json::parseObject(text);
  if (!members) return Error{"not a JSON object: " + members.error()};
  auto type = optionalString(*members, "type");
  if (!type) return Error{type.error()};
  // A message without a type ends here too, as type "".
  if (*type != "response") return Error{"unexpected message type \"" + *type + "\""};

  auto id = optionalString(*members, "requestId");
  if (!id) return Error{id.error()};
  // Set before the status, headers and body are read, so that an error in any of them still leaves
  // the caller the identifier.
  requestId = *id;
  auto status = readStatus(*members);
  if (!status) return Error{status.error()};
  // 1xx statuses are only interim: 101 is refused, 200 and 999 pass.
  if (*status < 200 || *status > 999) return Error{"status " + std::to_string(*status) + " cannot end an HTTP exchange"};
  auto headers = readHeaders(*members);
  if (!headers) return Error{headers.error()};
  auto body = optionalString(*members, "body");
  if (!body) return Error{body.error()};
  return clientResponse{std::move(*id), *status, std::move(*headers), std::move(*body)};
}

}  // namespace quorvane::relay
