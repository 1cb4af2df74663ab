#include "cli/tunnel/messages.hpp"

#include "core/base64.hpp"
#include "core/huge_pages.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace quorvane {
namespace {

enum class RequestKey {
  type,
  requestId,
  method,
  path,
  queryParams,
  headers,
  body,
  bodyBase64,
  headerLists,
  redirects,
  none
};

struct KeySpelling {
  std::string_view name;
  RequestKey key;
};

constexpr KeySpelling requestKeys[] = {
    {"type", RequestKey::type},
    {"requestId", RequestKey::requestId},
    {"method", RequestKey::method},
    {"path", RequestKey::path},
    {"queryParams", RequestKey::queryParams},
    {"headers", RequestKey::headers},
    {"body", RequestKey::body},
    {"bodyBase64", RequestKey::bodyBase64},
    {"headerLists", RequestKey::headerLists},
    {"redirects", RequestKey::redirects},
};

bool isAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The request key a member name stands for, matched without regard to letter case.
RequestKey keyOf(std::string_view name) {
  // Keys are 4 to 11 letters; a folded spelling takes at most 3 bytes per letter.
  if (name.size() < 4 || name.size() > 33) return RequestKey::none;
  // An ASCII name folds like ASCII; only names with other letters (a Kelvin sign, a
  // long s) need the full folding, which is much slower.
  const bool ascii = isAscii(name);
  for (const auto& spelling : requestKeys) {
    if (ascii ? equalAsciiFold(name, spelling.name) : json::equalFold(name, spelling.name)) return spelling.key;
  }
  return RequestKey::none;
}

std::string_view keyName(RequestKey key) {
  for (const auto& spelling : requestKeys) {
    if (spelling.key == key) return spelling.name;
  }
  return "";
}

Error wrongType(json::Kind found, RequestKey key, std::string_view expected) {
  return Error{std::string("json: cannot decode ") + json::kindName(found) + " into request field \"" +
               std::string(keyName(key)) + "\" " + std::string(expected)};
}

Result<std::string> decodeStringField(std::string_view raw, RequestKey key) {
  const json::Kind found = json::kindOf(raw);
  if (found != json::Kind::string) return wrongType(found, key, "of type string");
  return json::decodeString(raw);
}

// Adds the members of a raw object to `into`, a later member replacing an earlier one
// of the same name. A null value counts as the empty string.
Status mergeFieldMap(std::string_view raw, RequestKey key, FieldMap& into) {
  const json::Kind found = json::kindOf(raw);
  if (found != json::Kind::object) return wrongType(found, key, "of type object");
  return json::visitObject(raw, [&](std::string name, std::string_view value) -> Status {
    const json::Kind valueKind = json::kindOf(value);
    if (valueKind == json::Kind::null) {
      into.insert_or_assign(std::move(name), std::string());
      return Status{};
    }
    if (valueKind != json::Kind::string) return wrongType(valueKind, key, "value of type string");
    auto decoded = json::decodeString(value);
    if (!decoded) return Error{decoded.error()};
    into.insert_or_assign(std::move(name), std::move(*decoded));
    return Status{};
  });
}

// Adds the lists of a raw object of arrays to `into`, a later member replacing an
// earlier one of the same name. A null element counts as the empty string.
Status mergeFieldLists(std::string_view raw, FieldLists& into) {
  const json::Kind found = json::kindOf(raw);
  if (found != json::Kind::object) return wrongType(found, RequestKey::headerLists, "of type object");
  return json::visitObject(raw, [&](std::string name, std::string_view list) -> Status {
    const json::Kind listKind = json::kindOf(list);
    if (listKind == json::Kind::null) {
      into.erase(name);
      return Status{};
    }
    if (listKind != json::Kind::array) return wrongType(listKind, RequestKey::headerLists, "value of type array");
    std::vector<std::string> values;
    Status read = json::visitArray(list, [&](std::string_view value) -> Status {
      const json::Kind valueKind = json::kindOf(value);
      if (valueKind == json::Kind::null) {
        values.emplace_back();
        return Status{};
      }
      if (valueKind != json::Kind::string)
        return wrongType(valueKind, RequestKey::headerLists, "element of type string");
      auto decoded = json::decodeString(value);
      if (!decoded) return Error{decoded.error()};
      values.push_back(std::move(*decoded));
      return Status{};
    });
    if (!read) return read;
    into.insert_or_assign(std::move(name), std::move(values));
    return Status{};
  });
}

// The bytes of a raw JSON string holding base64, decoded as the characters are read:
// no decoded copy of the text comes between. JSON escapes stand for their character
// (a writer may escape "/"); every character outside the alphabet fails.
Status decodeBase64Body(std::string_view raw, std::string& out) {
  // Never more than the bytes that arrived.
  out.reserve(raw.size() / 4 * 3);
  Base64Decoder decoder(out);
  // A string value the reader validated: quoted, each escape complete.
  const std::string_view text = raw.substr(1, raw.size() - 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Runs without escapes (all of a common body) go in whole.
    const std::size_t escape = std::min(text.find('\\', i), text.size());
    if (escape > i) {
      if (Status fed = decoder.feed(text.substr(i, escape - i)); !fed) return Error{"bodyBase64: " + fed.error()};
      i = escape;
      if (i == text.size()) break;
    }
    char c = text[i];
    if (c == '\\') {
      c = text[++i];
      if (c != '/' && c != 'u') c = '\x80';  // \n, \t and the rest stand for no base64 character
      if (c == 'u') {
        unsigned code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const auto h = static_cast<unsigned char>(text[i + k] | 0x20);
          code = code * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
        }
        i += 4;
        c = code < 0x80 ? static_cast<char>(code) : '\x80';  // \x80 is no base64 character
      }
    }
    if (Status fed = decoder.feed(c); !fed) return Error{"bodyBase64: " + fed.error()};
  }
  if (Status finished = decoder.finish(); !finished) return Error{"bodyBase64: " + finished.error()};
  return Status{};
}

MessageType typeOf(std::string_view raw) {
  if (json::kindOf(raw) != json::Kind::string) return MessageType::other;  // null is "", no kind
  auto type = json::decodeString(raw);
  if (!type) return MessageType::other;
  if (*type == "request") return MessageType::request;
  if (*type == "ping") return MessageType::ping;
  return MessageType::other;
}

}  // namespace

Result<TunnelMessage> readMessage(std::string_view data) {
  // Only members that can stand for a request key are kept, one per exact name (the
  // last), so a message of millions of members costs no more memory than its bytes.
  // A real message has a handful of such members and a linear search finds repeats;
  // a hostile one with thousands of spellings gets an index instead.
  TunnelMessage message;
  std::map<std::string, std::size_t> index;
  const json::DecodeChoice decodes = [](std::string_view name) { return name == "body"; };
  auto keep = [&](std::string name, std::string_view value, std::optional<std::string> decoded) -> Status {
    if (decoded) {
      message.body = std::move(decoded);
      message.rawBody = value;
    }
    if (keyOf(name) == RequestKey::none) return Status{};
    auto& kept = message.members;
    if (index.empty() && kept.size() < 16) {
      for (auto& member : kept) {
        if (member.name == name) {
          member.value = value;
          return Status{};
        }
      }
    } else {
      if (index.empty())
        for (std::size_t at = 0; at < kept.size(); ++at) index.emplace(kept[at].name, at);
      if (auto found = index.find(name); found != index.end()) {
        kept[found->second].value = value;
        return Status{};
      }
      index.emplace(name, kept.size());
    }
    kept.push_back({std::move(name), value});
    return Status{};
  };
  Status read = json::visitObject(data, decodes, keep);
  if (!read) return Error{read.error()};

  for (const auto& member : message.members)
    if (member.name == "type") message.type = typeOf(member.value);
  return message;
}

Result<IncomingRequest> decodeRequest(TunnelMessage& message, const TunnelExtensions& extensions) {
  // Ascending byte order of names decides between spellings of one key; of members
  // with the very same name the last one in the message counts.
  struct Choice {
    std::string_view name;
    RequestKey key;
    std::string_view raw;
  };
  std::vector<Choice> chosen;
  chosen.reserve(message.members.size());
  auto announced = [&](RequestKey key) {
    switch (key) {
      case RequestKey::bodyBase64: return extensions.binaryBodies;
      case RequestKey::headerLists: return extensions.fieldLists;
      case RequestKey::redirects: return extensions.manualRedirects;
      default: return true;
    }
  };
  for (const auto& member : message.members) {
    const RequestKey key = keyOf(member.name);
    if (key != RequestKey::none && announced(key)) chosen.push_back({member.name, key, member.value});
  }
  // The order of names matters only between spellings of one key; a message that
  // spells each key once (every real one) needs no sorting. Stable, so that of equal
  // names the later member stays after the earlier one and is the one kept below.
  unsigned seen = 0;
  bool repeated = false;
  for (const auto& entry : chosen) {
    const unsigned bit = 1u << static_cast<unsigned>(entry.key);
    repeated = repeated || (seen & bit) != 0;
    seen |= bit;
  }
  if (repeated)
    std::stable_sort(chosen.begin(), chosen.end(), [](const Choice& a, const Choice& b) { return a.name < b.name; });

  IncomingRequest request;
  std::string_view base64Body;  // decoded last: it stands in for "body"
  for (std::size_t index = 0; index < chosen.size(); ++index) {
    if (index + 1 < chosen.size() && chosen[index + 1].name == chosen[index].name) continue;
    const RequestKey key = chosen[index].key;
    const std::string_view raw = chosen[index].raw;
    if (json::kindOf(raw) == json::Kind::null) continue;  // same as absent
    if (key == RequestKey::queryParams || key == RequestKey::headers) {
      auto& into = key == RequestKey::headers ? request.headers : request.queryParams;
      if (Status merged = mergeFieldMap(raw, key, into); !merged) return Error{merged.error()};
      continue;
    }
    if (key == RequestKey::headerLists) {
      if (Status merged = mergeFieldLists(raw, request.headerLists); !merged) return Error{merged.error()};
      continue;
    }
    if (key == RequestKey::bodyBase64) {
      const json::Kind found = json::kindOf(raw);
      if (found != json::Kind::string) return wrongType(found, key, "of type string");
      base64Body = raw;
      continue;
    }
    const bool decodedWhileRead = message.body && raw.data() == message.rawBody.data();
    auto text = decodedWhileRead ? Result<std::string>(std::move(*message.body)) : decodeStringField(raw, key);
    if (decodedWhileRead) message.body.reset();
    if (!text) return Error{text.error()};
    switch (key) {
      case RequestKey::type: request.type = std::move(*text); break;
      case RequestKey::requestId: request.requestId = std::move(*text); break;
      case RequestKey::method: request.method = std::move(*text); break;
      case RequestKey::path: request.path = std::move(*text); break;
      case RequestKey::redirects: request.manualRedirects = *text == "manual"; break;
      case RequestKey::body:
        // An empty body and no body make the same request.
        if (text->empty()) {
          request.body.reset();
        } else {
          request.body = std::move(*text);
        }
        break;
      default: break;
    }
  }
  if (!base64Body.empty()) {
    std::string bytes;
    request.bodyDecoded = decodeBase64Body(base64Body, bytes);
    if (request.bodyDecoded && !bytes.empty()) {
      request.body = std::move(bytes);
    } else {
      request.body.reset();
    }
  }
  return request;
}

namespace {

std::size_t expectedSize(const OutgoingResponse& response) {
  std::size_t size = 64 + response.type.size() + response.requestId.size() + response.body.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 6;
  for (const auto& [name, values] : response.headerLists) {
    size += name.size() + 6;
    for (const auto& value : values) size += value.size() + 3;
  }
  return size;
}

// binary-bodies: only a body that JSON text can't carry as it is goes as base64.
bool sendsBase64(const OutgoingResponse& response) {
  return response.bodyAsBase64 && !isValidUtf8(response.body.view());
}

void appendText(json::Sink& out, std::string_view text) { out.write(text.data(), text.size()); }

// Everything before the body's value.
void writeEnvelope(json::Sink& out, const OutgoingResponse& response) {
  appendText(out, "{\"type\":");
  json::appendString(out, response.type);
  appendText(out, ",\"requestId\":");
  json::appendString(out, response.requestId);
  appendText(out, ",\"status\":");
  appendText(out, std::to_string(response.status));
  appendText(out, ",\"headers\":{");
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) appendText(out, ",");
    first = false;
    json::appendString(out, name);
    appendText(out, ":");
    json::appendString(out, value);
  }
  appendText(out, "}");
  if (!response.headerLists.empty()) {
    appendText(out, ",\"headerLists\":{");
    first = true;
    for (const auto& [name, values] : response.headerLists) {
      if (!first) appendText(out, ",");
      first = false;
      json::appendString(out, name);
      appendText(out, ":[");
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) appendText(out, ",");
        json::appendString(out, values[i]);
      }
      appendText(out, "]");
    }
    appendText(out, "}");
  }
  appendText(out, sendsBase64(response) ? ",\"bodyBase64\":" : ",\"body\":");
}

constexpr std::string_view messageEnd = "}\n";

// The writer's window is the room of the current frame.
class FrameSink final : public json::Sink {
 public:
  explicit FrameSink(ws::MessageBuilder& frames) : frames_(frames) { take(frames_.room()); }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  void renew(std::size_t) override {
    sync();
    take(frames_.nextFrame());
  }
  void write(const char* data, std::size_t size) override {
    sync();
    frames_.append(data, size);
    take(frames_.room());
  }
  // Hands what was written in the window to the frames.
  void sync() {
    frames_.commit(static_cast<std::size_t>(next - start_));
    start_ = next;
  }

 private:
  void take(std::span<char> room) {
    start_ = next = room.data();
    end = room.data() + room.size();
  }
  ws::MessageBuilder& frames_;
  char* start_ = nullptr;
};

// Bodies from this size on are encoded in pieces, each piece's memory given back as
// soon as it is written out: the body and its reply are never both whole.
constexpr std::size_t pieceSize = 2 * 1024 * 1024;

}  // namespace

std::string encodeResponse(const OutgoingResponse& response) {
  std::string out;
  out.reserve(expectedSize(response));
  adviseHugePages(out);
  json::StringSink sink(out);
  writeEnvelope(sink, response);
  if (sendsBase64(response)) {
    appendText(sink, "\"");
    appendBase64(sink, response.body.view());
    appendText(sink, "\"");
  } else {
    json::appendString(sink, response.body);
  }
  appendText(sink, messageEnd);
  sink.flush();
  return out;
}

ws::OutgoingMessage encodeResponseFrames(OutgoingResponse response) {
  // Text commonly grows by a quarter or more when escaped (markup by a third); room
  // never written costs no memory.
  ws::MessageBuilder frames(ws::Opcode::text, expectedSize(response) + response.body.size() / 2);
  FrameSink out(frames);
  writeEnvelope(out, response);
  ByteBuffer& body = response.body;
  const std::string_view text = body;
  const bool base64 = sendsBase64(response);
  appendText(out, "\"");
  const bool inPieces = text.size() > 2 * pieceSize;
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t pieceEnd = text.size();
    if (inPieces && base64) {
      pieceEnd = std::min(text.size(), done + pieceSize / 3 * 3);  // whole groups: padding only at the end
    } else if (inPieces) {
      pieceEnd = json::characterBoundary(text, done + pieceSize);
      if (pieceEnd <= done) pieceEnd = std::min(text.size(), done + pieceSize);
    }
    if (base64) {
      appendBase64(out, text.substr(done, pieceEnd - done));
    } else {
      json::appendStringCharacters(out, text.substr(done, pieceEnd - done));
    }
    if (inPieces) releasePages(body.data() + done, body.data() + pieceEnd);
    done = pieceEnd;
  }
  appendText(out, "\"");
  body = ByteBuffer();
  appendText(out, messageEnd);
  out.sync();
  return std::move(frames).finish();
}

std::string encodeAcceptedExtensions(const TunnelExtensions& extensions) {
  std::string text = R"({"type":"extensions","accepted":[)";
  std::string_view separator;
  auto add = [&](bool accepted, std::string_view token) {
    if (!accepted) return;
    text += separator;
    text += '"';
    text += token;
    text += '"';
    separator = ",";
  };
  add(extensions.binaryBodies, "binary-bodies");
  add(extensions.fieldLists, "field-lists");
  add(extensions.manualRedirects, "manual-redirects");
  text += "]}\n";
  return text;
}

std::string errorBody(std::string_view errorText) {
  std::string body = "{\"error\":";
  json::appendString(body, errorText);
  body += '}';
  return body;
}

}  // namespace quorvane
