#include "cli/tunnel/messages.hpp"

#include <map>

namespace quorvane {
namespace {

enum class requestKey { type, requestId, method, path, queryParams, headers, body, none };

struct keySpelling {
  std::string_view name;
  requestKey key;
};

constexpr keySpelling requestKeys[] = {
    {"type", requestKey::type},       {"requestId", requestKey::requestId},
    {"method", requestKey::method},   {"path", requestKey::path},
    {"queryParams", requestKey::queryParams}, {"headers", requestKey::headers},
    {"body", requestKey::body},
};

// The request key a member name stands for, matched without regard to letter case.
requestKey keyOf(std::string_view name) {
  // Keys are 4 to 11 letters; a folded spelling takes at most 3 bytes per letter.
  if (name.size() < 4 || name.size() > 33) return requestKey::none;
  for (const auto& spelling : requestKeys) {
    if (json::equalFold(name, spelling.name)) return spelling.key;
  }
  return requestKey::none;
}

std::string_view keyName(requestKey key) {
  for (const auto& spelling : requestKeys) {
    if (spelling.key == key) return spelling.name;
  }
  return "";
}

Error wrongType(json::kind found, requestKey key, std::string_view expected) {
  return Error{std::string("json: cannot decode ") + json::kindName(found) + " into request field \"" +
               std::string(keyName(key)) + "\" " + std::string(expected)};
}

Result<std::string> decodeStringField(std::string_view raw, requestKey key) {
  const json::kind found = json::kindOf(raw);
  if (found != json::kind::string) return wrongType(found, key, "of type string");
  return json::decodeString(raw);
}

// Adds the members of a raw object to `into`, a later member replacing an earlier one
// of the same name. A null value counts as the empty string.
std::optional<Error> mergeFieldMap(std::string_view raw, requestKey key, fieldMap& into) {
  const json::kind found = json::kindOf(raw);
  if (found != json::kind::object) return wrongType(found, key, "of type object");
  return json::visitObject(raw, [&](std::string name, std::string_view value) -> std::optional<Error> {
    const json::kind valueKind = json::kindOf(value);
    if (valueKind == json::kind::null) {
      into.insert_or_assign(std::move(name), std::string());
      return std::nullopt;
    }
    if (valueKind != json::kind::string) return wrongType(valueKind, key, "value of type string");
    auto decoded = json::decodeString(value);
    if (!decoded) return Error{decoded.error()};
    into.insert_or_assign(std::move(name), std::move(*decoded));
    return std::nullopt;
  });
}

messageType typeOf(std::string_view raw) {
  if (json::kindOf(raw) != json::kind::string) return messageType::other;  // null is "", no kind
  auto type = json::decodeString(raw);
  if (!type) return messageType::other;
  if (*type == "request") return messageType::request;
  if (*type == "ping") return messageType::ping;
  return messageType::other;
}

}  // namespace

Result<tunnelMessage> readMessage(std::string_view data) {
  // Only members that can stand for a request key are kept, one per exact name (the
  // last), so a message of millions of members costs no more memory than its bytes.
  std::map<std::string, std::string_view> kept;
  auto failure = json::visitObject(data, [&](std::string name, std::string_view value) -> std::optional<Error> {
    if (keyOf(name) != requestKey::none) kept.insert_or_assign(std::move(name), value);
    return std::nullopt;
  });
  if (failure) return *failure;

  tunnelMessage message;
  if (auto type = kept.find("type"); type != kept.end()) message.Type = typeOf(type->second);
  message.Members.reserve(kept.size());
  for (auto& [name, value] : kept) message.Members.push_back({name, value});
  return message;
}

Result<incomingRequest> decodeRequest(const tunnelMessage& message) {
  // Ascending byte order of names decides between spellings of one key; of members
  // with the very same name the last one in the message counts.
  std::map<std::string_view, std::pair<requestKey, std::string_view>> chosen;
  for (const auto& member : message.Members) {
    const requestKey key = keyOf(member.name);
    if (key != requestKey::none) chosen.insert_or_assign(std::string_view(member.name), std::pair{key, member.value});
  }

  incomingRequest request;
  for (const auto& [name, choice] : chosen) {
    const auto [key, raw] = choice;
    if (json::kindOf(raw) == json::kind::null) continue;  // same as absent
    if (key == requestKey::queryParams || key == requestKey::headers) {
      auto& into = key == requestKey::headers ? request.Headers : request.QueryParams;
      if (auto failure = mergeFieldMap(raw, key, into)) return *failure;
      continue;
    }
    auto text = decodeStringField(raw, key);
    if (!text) return Error{text.error()};
    switch (key) {
      case requestKey::type: request.Type = std::move(*text); break;
      case requestKey::requestId: request.RequestID = std::move(*text); break;
      case requestKey::method: request.Method = std::move(*text); break;
      case requestKey::path: request.Path = std::move(*text); break;
      case requestKey::body:
        // An empty body and no body make the same request.
        if (text->empty()) {
          request.Body.reset();
        } else {
          request.Body = std::move(*text);
        }
        break;
      default: break;
    }
  }
  return request;
}

std::string encodeResponse(const outgoingResponse& response) {
  std::size_t size = 64 + response.Type.size() + response.RequestID.size() + response.Body.size();
  for (const auto& [name, value] : response.Headers) size += name.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out += "{\"type\":";
  json::appendString(out, response.Type);
  out += ",\"requestId\":";
  json::appendString(out, response.RequestID);
  out += ",\"status\":";
  out += std::to_string(response.Status);
  out += ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : response.Headers) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, name);
    out += ':';
    json::appendString(out, value);
  }
  out += "},\"body\":";
  json::appendString(out, response.Body);
  out += "}\n";
  return out;
}

std::string errorBody(std::string_view errorText) {
  std::string body = "{\"error\":";
  json::appendString(body, errorText);
  body += '}';
  return body;
}

}  // namespace quorvane
