#include "relay/tunnel/messages.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "core/base64.hpp"
#include "core/http_fields.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "relay/front/logged_value.hpp"

namespace quorvane::relay {
namespace {

// Names are written as they come, without merging repeats; an empty list gives {}.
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

// The places of each field name in `fields` (names compared in lower case), in the
// order of their first appearance.
std::vector<std::vector<std::size_t>> groupNames(const FieldList& fields) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto [found, added] = seen.try_emplace(net::asciiLower(fields[i].first), groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(i);
  }
  return groups;
}

// Whether a field name occurs twice (in any letter case). Most requests have a few
// fields, compared pairwise without allocating; many are grouped by name.
bool namesRepeat(const FieldList& fields) {
  constexpr std::size_t comparedPairwise = 32;
  if (fields.size() > comparedPairwise) {
    auto groups = groupNames(fields);
    return std::any_of(groups.begin(), groups.end(), [](const auto& group) { return group.size() > 1; });
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    for (std::size_t j = i + 1; j < fields.size(); ++j)
      if (boost::beast::iequals(fields[i].first, fields[j].first)) return true;
  return false;
}

// The plain format's one value per name: the first.
void appendFirstValues(std::string& out, const FieldList& fields, const std::vector<std::vector<std::size_t>>& groups) {
  out += '{';
  for (std::size_t n = 0; n < groups.size(); ++n) {
    if (n > 0) out += ',';
    const auto& [name, value] = fields[groups[n].front()];
    json::appendString(out, name);
    out += ':';
    json::appendString(out, value);
  }
  out += '}';
}

// ,"headerLists":{"<name>":["<value>",...],...} for the names that repeat, if any.
void appendRepeated(std::string& out, const FieldList& fields, const std::vector<std::vector<std::size_t>>& groups) {
  bool any = false;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    out += any ? "," : ",\"headerLists\":{";
    any = true;
    json::appendString(out, fields[group.front()].first);
    out += ":[";
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, fields[group[i]].second);
    }
    out += ']';
  }
  if (any) out += '}';
}

// The raw value of the last member called `name` (later members override earlier ones).
std::optional<std::string_view> lookup(const std::vector<json::Member>& members, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& member : members)
    if (member.name == name) found = member.value;
  return found;
}

// An absent or null member reads as an empty string, so callers cannot tell a missing body from an
// empty one; other kinds are errors.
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
  // from_chars stops at the first character that is no digit, so 200.0 is refused because the end
  // is not reached, and an overflowing number because of its error code.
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
  if (!namesRepeat(headers)) return headers;
  // One value per name, as an object has: a name given twice keeps its last value.
  FieldList single;
  for (const auto& group : groupNames(headers))
    single.emplace_back(headers[group.front()].first, std::move(headers[group.back()].second));
  return single;
}

// "headerLists": each name with a non-empty list gets one field per value, in the
// list's order, in place of its one value in "headers". One pass over each, so that a
// message of many fields costs no more than its length.
Status applyHeaderLists(std::string_view raw, FieldList& headers) {
  if (json::kindOf(raw) != json::Kind::object)
    return Error{std::string("\"headerLists\" is a ") + json::kindName(json::kindOf(raw)) + ", not an object"};
  auto lists = json::parseObject(raw);
  if (!lists) return Error{"\"headerLists\": " + lists.error()};
  std::vector<FieldList> listed;  // in the lists' order
  std::unordered_map<std::string, std::size_t> byName;
  for (const auto& list : *lists) {
    if (json::kindOf(list.value) == json::Kind::null) continue;
    if (json::kindOf(list.value) != json::Kind::array)
      return Error{"header list \"" + loggedValue(list.name) + "\" is a " + json::kindName(json::kindOf(list.value)) +
                   ", not an array"};
    FieldList values;
    Status read = json::visitArray(list.value, [&](std::string_view element) -> Status {
      if (json::kindOf(element) == json::Kind::null) {
        values.emplace_back(list.name, std::string());
        return {};
      }
      if (json::kindOf(element) != json::Kind::string)
        return Error{std::string("a value is a ") + json::kindName(json::kindOf(element)) + ", not a string"};
      auto value = json::decodeString(element);
      if (!value) return Error{value.error()};
      values.emplace_back(list.name, std::move(*value));
      return {};
    });
    if (!read) return Error{"header list \"" + loggedValue(list.name) + "\": " + read.error()};
    if (values.empty()) continue;
    // A name listed twice keeps its last list, as a member given twice does.
    auto [found, added] = byName.try_emplace(net::asciiLower(list.name), listed.size());
    if (added) {
      listed.push_back(std::move(values));
    } else {
      listed[found->second] = std::move(values);
    }
  }
  if (listed.empty()) return {};
  std::vector<bool> placed(listed.size(), false);
  FieldList merged;
  for (auto& field : headers) {
    auto found = byName.find(net::asciiLower(field.first));
    if (found == byName.end()) {
      merged.push_back(std::move(field));
    } else if (!placed[found->second]) {
      placed[found->second] = true;
      for (auto& value : listed[found->second]) merged.push_back(std::move(value));
    }
  }
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (!placed[i]) std::move(listed[i].begin(), listed[i].end(), std::back_inserter(merged));
  headers = std::move(merged);
  return {};
}

// The body: "bodyBase64" when the client sends bytes that are not UTF-8, else "body"
// (`placedBody` when the message's last "body" was a string, decoded where it lay as
// the message was read). Either is kept where it lies in `text`, which becomes the
// body; so this comes last, after every other member has been read.
Result<ByteBuffer> readBody(ByteBuffer& text, const std::vector<json::Member>& members, const TunnelExtensions& inUse,
                            const std::optional<json::PlacedString>& placedBody) {
  auto raw = inUse.binaryBodies ? lookup(members, "bodyBase64") : std::nullopt;
  if (!raw || json::kindOf(*raw) == json::Kind::null) {
    raw = lookup(members, "body");
    if (!raw || json::kindOf(*raw) == json::Kind::null) return ByteBuffer();
    if (!placedBody)
      return Error{std::string("\"body\" is a ") + json::kindName(json::kindOf(*raw)) + ", not a string"};
    json::keepPlaced(text, *placedBody);
    text.shrinkToFit();  // the rest of the message's room
    return std::move(text);
  }
  if (json::kindOf(*raw) != json::Kind::string)
    return Error{std::string("\"bodyBase64\" is a ") + json::kindName(json::kindOf(*raw)) + ", not a string"};
  // Base64 needs no escapes: the letters of a plain string are decoded where they lie.
  auto at = static_cast<std::size_t>(raw->data() - text.data());
  std::size_t from = at + 1;
  std::size_t length = raw->size() - 2;
  if (raw->find('\\') != std::string_view::npos) {
    if (Status decoded = json::decodeStringInPlace(text, at); !decoded) return Error{decoded.error()};
    from = 0;
    length = text.size();
  }
  Base64Decoder decoder(text.data() + from);
  Status fed = decoder.feed(text.view().substr(from, length));
  if (fed) fed = decoder.finish();
  if (!fed) return Error{"bodyBase64: " + fed.error()};
  text.truncate(from + decoder.written());
  text.dropFront(from);
  text.shrinkToFit();
  return std::move(text);
}

// Returns text.size() when only space is left, so callers check the bound before reading.
std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the JSON string that starts at `at`, or npos when the text stops first.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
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
      // stringEnd gives the position after the closing quote; stepping back lets the loop's ++i
      // land there.
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 this closer belongs to the enclosing object and only ends a scalar, as the
      // brace after 200 does in {"status":200}.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  // A scalar that runs to the end may be cut off: 20 could be the start of 200.
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> requestIdFromStart(std::string_view start) {
  std::optional<std::string> found;
  std::size_t at = skipSpace(start, 0);
  if (at >= start.size() || start[at] != '{') return found;
  // Each round starts with `at` on the opening brace or a comma and takes one member. From
  // {"requestId":"a","body":"xy the first round finds a; the second meets the unfinished body and
  // returns a.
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

RequestWriter::RequestWriter(const TunnelRequest& request, const TunnelExtensions& inUse)
    : request_(request), inUse_(inUse), base64_(inUse.binaryBodies && request.body && !isValidUtf8(*request.body)) {}

void RequestWriter::writeHead(std::string& out) const {
  out += "{\"type\":\"request\",\"requestId\":";
  json::appendString(out, request_.requestId);
  out += ",\"method\":";
  json::appendString(out, request_.method);
  out += ",\"path\":";
  json::appendString(out, request_.path);
  out += ",\"queryParams\":";
  appendObject(out, request_.queryParams);
  out += ",\"headers\":";
  if (namesRepeat(request_.headers)) {
    auto groups = groupNames(request_.headers);
    appendFirstValues(out, request_.headers, groups);
    if (inUse_.fieldLists) appendRepeated(out, request_.headers, groups);
  } else {
    appendObject(out, request_.headers);
  }
  if (inUse_.manualRedirects && request_.manualRedirects) out += ",\"redirects\":\"manual\"";
}

bool RequestWriter::next(std::string& out, std::size_t least) {
  if (done_) return true;
  std::string_view body = request_.body ? std::string_view(*request_.body) : std::string_view{};
  if (!started_) {
    started_ = true;
    writeHead(out);
    if (!body.empty()) out += base64_ ? ",\"bodyBase64\":\"" : ",\"body\":\"";
  }
  // Pieces end between characters, so that each is escaped as in one pass; base64
  // pieces are whole groups of three bytes, so that only the last is padded.
  constexpr std::size_t smallestPiece = 4096 - 4096 % 3;
  json::StringSink sink(out);
  while (bodyWritten_ < body.size() && out.size() < least) {
    std::size_t wanted = std::min(std::max(smallestPiece, least - out.size()), body.size() - bodyWritten_);
    std::size_t end = bodyWritten_ + wanted;
    if (base64_) {
      if (end < body.size()) end -= wanted % 3;
      appendBase64(sink, body.substr(bodyWritten_, end - bodyWritten_));
    } else {
      end = json::characterBoundary(body, end);
      if (end <= bodyWritten_) end = std::min(body.size(), bodyWritten_ + smallestPiece);
      json::appendStringCharacters(sink, body.substr(bodyWritten_, end - bodyWritten_));
    }
    sink.flush();
    bodyWritten_ = end;
  }
  if (bodyWritten_ < body.size()) return false;
  out += body.empty() ? "}" : "\"}";
  done_ = true;
  return true;
}

std::string encodeRequest(const TunnelRequest& request, const TunnelExtensions& inUse) {
  std::string out;
  RequestWriter writer(request, inUse);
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

DecodedMessage decodeClientMessage(ByteBuffer& text, const TunnelExtensions& inUse) {
  // The body is decoded where it lies, in the same pass that finds its end.
  Result<std::vector<json::Member>> members{std::vector<json::Member>{}};
  std::optional<json::PlacedString> placedBody;
  Status parsed = json::visitObject(
      text, [](std::string_view name) { return name == "body"; },
      [&](std::string name, std::string_view value, std::optional<json::PlacedString> placed) -> Status {
        if (name == "body") placedBody = std::move(placed);  // the last one counts, as in lookup
        members->push_back({std::move(name), value});
        return {};
      });
  if (!parsed) members = Error{parsed.error()};
  if (!members) return {{}, Error{"not a JSON object: " + members.error()}, {}};
  auto type = optionalString(*members, "type");
  if (!type) return {{}, Error{type.error()}, {}};
  if (*type == "extensions") {
    auto raw = lookup(*members, "accepted");
    auto accepted = raw ? readAccepted(*raw) : Result<TunnelExtensions>(Error{"no \"accepted\""});
    if (!accepted) return {{}, Error{"extensions: " + accepted.error()}, {}};
    return {{}, Error{"an extensions message"}, *accepted};
  }
  if (*type != "response") return {{}, Error{"unexpected message type \"" + loggedValue(*type) + "\""}, {}};

  auto id = optionalString(*members, "requestId");
  if (!id) return {{}, Error{id.error()}, {}};
  auto failed = [&](std::string why) { return DecodedMessage{*id, Error{std::move(why)}, {}}; };
  auto status = readStatus(*members);
  if (!status) return failed(status.error());
  if (*status < 200 || *status > 599)
    return failed("status " + std::to_string(*status) + " cannot end an HTTP exchange");
  auto headers = readHeaders(*members);
  if (!headers) return failed(headers.error());
  if (inUse.fieldLists) {
    if (auto lists = lookup(*members, "headerLists"); lists && json::kindOf(*lists) != json::Kind::null) {
      Status listed = applyHeaderLists(*lists, *headers);
      if (!listed) return failed(listed.error());
    }
  }
  auto body = readBody(text, *members, inUse, placedBody);
  if (!body) return failed(body.error());
  return {*id, ClientResponse{*id, *status, std::move(*headers), std::move(*body)}, {}};
}

}  // namespace quorvane::relay
