#include "relay/inspector/replay_request.hpp"

#include <algorithm>

#include "core/http_fields.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "relay/front/limits.hpp"

namespace quorvane::relay {
namespace {

constexpr std::string_view pairsShape = "\"headers\" must be a list of [name, value] pairs of strings";

// Skips the four whitespace characters JSON allows and returns text.size() when nothing else is
// left.
std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The raw JSON string starting at `at` (a quote), or nothing.
std::optional<std::string_view> rawString(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return text.substr(at, i + 1 - at);
    }
  }
  return std::nullopt;
}

// Steps over whitespace and then c. On failure the position may already be past the whitespace,
// which is harmless here because readPairs gives up at the first mismatch.
bool expect(std::string_view text, std::size_t& at, char c) {
  at = skipSpace(text, at);
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Reads one string and leaves the position just after its closing quote. The step uses the raw
// length, since the decoded text can be shorter: "\n" takes four raw bytes with its quotes but
// decodes to one.
std::optional<std::string> readString(std::string_view text, std::size_t& at) {
  at = skipSpace(text, at);
  auto raw = rawString(text, at);
  if (!raw) return std::nullopt;
  at += raw->size();
  auto decoded = json::decodeString(*raw);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// What a replay may send is bounded as a caller's request head is, so that it can
// be written as HTTP at all: the HTTP library cannot hold a field of 64 KiB.
std::string headTooLarge(std::string_view what) {
  return std::string(what) + " more than " + sizeText(headLimit) + ", the bound of a request head";
}

// [["A","b"], ...]: the value has passed the JSON reader's checks already.
Result<FieldList> readPairs(std::string_view raw) {
  FieldList fields;
  std::size_t headBytes = 0;
  std::size_t at = 0;
  if (!expect(raw, at, '[')) return Error{std::string(pairsShape)};
  at = skipSpace(raw, at);
  if (at < raw.size() && raw[at] == ']') return fields;
  while (true) {
    if (!expect(raw, at, '[')) return Error{std::string(pairsShape)};
    auto name = readString(raw, at);
    if (!name || !expect(raw, at, ',')) return Error{std::string(pairsShape)};
    auto value = readString(raw, at);
    if (!value || !expect(raw, at, ']')) return Error{std::string(pairsShape)};
    if (!net::isToken(*name)) return Error{"invalid header name \"" + *name + "\""};
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error{"the value of header \"" + *name + "\" holds CR, LF or NUL"};
    headBytes += name->size() + value->size() + 4;
    if (headBytes > headLimit) return Error{headTooLarge("the header fields take")};
    fields.emplace_back(std::move(*name), std::move(*value));
    at = skipSpace(raw, at);
    if (at < raw.size() && raw[at] == ']') return fields;
    if (!expect(raw, at, ',')) return Error{std::string(pairsShape)};
  }
}

Result<std::string> stringMember(std::string_view name, std::string_view raw) {
  if (json::kindOf(raw) != json::Kind::string)
    return Error{"\"" + std::string(name) + "\" is a " + json::kindName(json::kindOf(raw)) + ", not a string"};
  return json::decodeString(raw);
}

// Takes an unsigned char so that bytes from 0x80 up count as large values and pass; as negative
// chars they would fail the first comparison.
bool isPathByte(unsigned char c) { return c > 0x20 && c != 0x7F && c != '#'; }

// Decodes standard base64 (padding optional); other characters are an error.
Result<std::string> decodeBase64(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) return Error{"\"bodyBase64\" is not valid base64"};
    // Each character adds six bits, and a byte is taken from the top once eight are pending. For
    // "TQ==", T is 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with count 12; 1232 >> 4 is 77,
    // "M", and the four bits left over are dropped. At most 12 bits are ever pending, so older
    // bits shifted out of the top don't matter.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // A lone final character carries no whole byte.
  if (count >= 6) return Error{"\"bodyBase64\" is not valid base64"};
  return out;
}

}  // namespace

Result<ReplayChanges> parseReplayChanges(std::string_view text) {
  ReplayChanges changes;
  if (skipSpace(text, 0) == text.size()) return changes;
  auto members = json::parseObject(text);
  if (!members) return Error{"the body is not a JSON object: " + members.error()};
  if (json::kindOf(text.substr(skipSpace(text, 0))) != json::Kind::object)
    return Error{"the body is not a JSON object"};
  for (const auto& member : *members) {
    const std::string& name = member.name;
    if (name == "headers") {
      if (json::kindOf(member.value) != json::Kind::array) return Error{std::string(pairsShape)};
      auto fields = readPairs(member.value);
      if (!fields) return Error{fields.error()};
      changes.headers = std::move(*fields);
      continue;
    }
    if (name != "method" && name != "path" && name != "body" && name != "bodyBase64")
      return Error{"unknown member \"" + name + "\": want method, path, headers, body or bodyBase64"};
    auto value = stringMember(name, member.value);
    if (!value) return Error{value.error()};
    if (name == "method") {
      if (!net::isToken(*value)) return Error{"invalid method \"" + *value + "\""};
      changes.method = std::move(*value);
    } else if (name == "path") {
      if (!value->starts_with('/') ||
          !std::all_of(value->begin(), value->end(), [](unsigned char c) { return isPathByte(c); }))
        return Error{"invalid path: it must start with \"/\" and hold no spaces, control bytes or \"#\""};
      if (value->size() > headLimit) return Error{headTooLarge("the path takes")};
      auto questionMark = value->find('?');
      changes.query = questionMark == std::string::npos ? std::string{} : value->substr(questionMark + 1);
      changes.path = value->substr(0, questionMark);
    } else if (name == "body") {
      if (changes.body) return Error{"give \"body\" or \"bodyBase64\", not both"};
      changes.body = std::move(*value);
    } else {
      if (changes.body) return Error{"give \"body\" or \"bodyBase64\", not both"};
      auto decoded = decodeBase64(*value);
      if (!decoded) return Error{decoded.error()};
      changes.body = std::move(*decoded);
    }
  }
  return changes;
}

}  // namespace quorvane::relay
