/*
 * Writes request messages and reads replies as JSON without building a tree of values. A request
 * is split into a head, a shared body and a tail, to be sent in that order. A reply is walked once
 * by Reader, which skips members it does not know; the body is left escaped, so a caller can
 * compare it before paying for decodeString. Appending and decoding both copy plain stretches
 * whole and stop only at characters that need work.
 */
#include "bench/driver/wire_json.hpp"

#include <cstring>

namespace quorvane::bench {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

// A null pointer gives {}, the same as an empty list. Members keep their order, and repeated names
// are written as they come.
void appendObject(std::string& out, const StringPairs* members) {
  out += '{';
  if (members) {
    bool first = true;
    for (const auto& member : *members) {
      if (!first) out += ',';
      first = false;
      appendQuoted(out, member.first);
      out += ':';
      appendQuoted(out, member.second);
    }
  }
  out += '}';
}

// A forward-only reader over one message; every function returns false on malformed input.
struct Reader {
  std::string_view text;
  // Never passes the end of `text`, which the substr calls below rely on, since a start beyond the
  // end would throw.
  std::size_t at = 0;

  void skipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }

  // Skips white space first, even when the character then does not match; a mismatch consumes
  // nothing else.
  bool take(char c) {
    skipSpace();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }

  // The content between the quotes, escapes untouched. memchr finds the quote fast
  // in megabyte bodies; a quote preceded by an odd run of backslashes is escaped.
  bool rawString(std::string_view& content) {
    if (!take('"')) return false;
    std::size_t start = at;
    const char* base = text.data();
    std::size_t from = at;
    for (;;) {
      const void* found = std::memchr(base + from, '"', text.size() - from);
      if (!found) return false;
      std::size_t quote = static_cast<const char*>(found) - base;
      std::size_t backslashes = 0;
      while (quote - backslashes > start && base[quote - backslashes - 1] == '\\') ++backslashes;
      // In "ab\\" the closing quote follows two backslashes, an escaped backslash, so the string
      // ends there. In "ab\"c" the first inner quote follows one and the search goes on.
      if (backslashes % 2 == 0) {
        content = text.substr(start, quote - start);
        at = quote + 1;
        return true;
      }
      from = quote + 1;
    }
  }

  // A string whose content is `expected.escaped` apart from its variable prefix;
  // false (reading nothing) when it is not. Whole string content followed by the
  // quote can only end at that quote, so the comparison also finds the string's end.
  bool expectedString(const ExpectedRawBody& expected, std::string_view& content) {
    const std::size_t size = expected.escaped.size();
    // Unlike rawString this does not skip white space, so the caller must already stand on the
    // opening quote.
    if (at >= text.size() || text[at] != '"' || expected.variablePrefix > size) return false;
    const std::size_t start = at + 1;
    // Checks the end before the long comparison: with 5 expected characters starting at 10, the
    // closing quote must be at 15. Subtracting from the text's size keeps the sum from running
    // past it.
    if (size >= text.size() - start || text[start + size] != '"') return false;
    // The prefix may hold other characters than expected, but a quote would end the string early
    // and a backslash would start an escape that could reach into the fixed part.
    for (std::size_t i = start; i < start + expected.variablePrefix; ++i)
      if (text[i] == '"' || text[i] == '\\') return false;
    const std::size_t fixed = start + expected.variablePrefix;
    if (text.substr(fixed, size - expected.variablePrefix) != expected.escaped.substr(expected.variablePrefix))
      return false;
    content = text.substr(start, size);
    // The position moves only on success, so after a failure rawString can read the same string
    // from its start.
    at = start + size + 1;
    return true;
  }

  bool literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }

  // Gathers characters that can occur in a number without checking their order; a caller that
  // needs an integer must check the text itself. strchr also matches the terminating zero, so a
  // zero byte is excluded explicitly.
  bool number(std::string_view& raw) {
    skipSpace();
    std::size_t start = at;
    while (at < text.size() && std::strchr("+-0123456789.eE", text[at]) && text[at] != '\0') ++at;
    raw = text.substr(start, at - start);
    return !raw.empty();
  }

  bool value(int depth) {
    // Bounds the recursion, so deeply nested input fails instead of using up the stack.
    if (depth > 64) return false;
    skipSpace();
    if (at >= text.size()) return false;
    std::string_view ignored;
    switch (text[at]) {
      case '"': return rawString(ignored);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[': {
        ++at;
        // The empty array is handled first because value() fails on "]"; for the same reason a
        // trailing comma, as in [1,], is refused.
        if (take(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (take(','));
        return take(']');
      }
      case '{': {
        ++at;
        if (take('}')) return true;
        do {
          if (!rawString(ignored) || !take(':') || !value(depth + 1)) return false;
        } while (take(','));
        return take('}');
      }
      // A character that cannot start a value gives an empty run here, and so false.
      default: return number(ignored);
    }
  }
};

// Writes one to four bytes by size of the code: 0xE9 takes two, 0xC3 and 0xA9. Codes must not
// exceed 0x10FFFF.
void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads exactly four hex digits of either case, so "00e9" gives 0xE9; too few characters or
// another character gives nothing.
std::optional<unsigned long> hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  unsigned long code = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = raw[i];
    code <<= 4;
    if (c >= '0' && c <= '9')
      code |= c - '0';
    else if (c >= 'a' && c <= 'f')
      code |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      code |= c - 'A' + 10;
    else
      return std::nullopt;
  }
  return code;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default:
        // Skips to the next character and leaves this one in the pending plain run. `c` is
        // unsigned, so UTF-8 bytes from 0x80 up also pass unchanged.
        if (c >= 0x20) continue;
    }
    out.append(text.data() + plainFrom, i - plainFrom);
    plainFrom = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += hexDigits[c >> 4];
      out += hexDigits[c & 0xF];
    }
  }
  out.append(text.data() + plainFrom, text.size() - plainFrom);
}

EncodedRequest encodeRequest(const RequestMessage& request) {
  EncodedRequest encoded;
  std::string& out = encoded.head;
  out.reserve(256 + request.bodyStart.size());
  out += R"({"type":"request","requestId":)";
  appendQuoted(out, request.requestId);
  out += R"(,"method":)";
  appendQuoted(out, request.method);
  out += R"(,"path":)";
  appendQuoted(out, request.path);
  out += R"(,"queryParams":)";
  appendObject(out, request.queryParams);
  out += R"(,"headers":)";
  appendObject(out, request.headers);
  if (request.hasBody) {
    out += R"(,"body":")";
    // Added without escaping, so the body's start must already be escaped, and so must the shared
    // part that follows it.
    out += request.bodyStart;
    encoded.sharedBody = request.sharedBody;
    encoded.tail = R"("})";
  } else {
    encoded.tail = "}";
  }
  return encoded;
}

std::optional<TunnelReply> parseReply(std::string_view message, std::string& error, const ExpectedRawBody* expected) {
  Reader in{message};
  TunnelReply reply;
  if (!in.take('{')) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // An empty object is accepted and returns a reply with nothing filled in; checking the type is
  // left to the caller.
  if (in.take('}')) return reply;
  // Members may come in any order, and if a name is repeated the last value wins.
  do {
    std::string_view name;
    if (!in.rawString(name) || !in.take(':')) {
      error = "malformed member name";
      return std::nullopt;
    }
    in.skipSpace();
    bool isString = in.at < message.size() && message[in.at] == '"';
    if (name == "type" || name == "requestId" || name == "body") {
      std::string_view raw;
      // Tries the quick comparison first; if the body differs, the ordinary scan reads it from the
      // same position.
      const bool asExpected = name == "body" && expected && in.expectedString(*expected, raw);
      if (!asExpected && (!isString || !in.rawString(raw))) {
        error = "member \"" + std::string(name) + "\" is not a string";
        return std::nullopt;
      }
      if (name == "body") {
        reply.rawBody = raw;
        reply.bodyAsExpected = asExpected;
      } else {
        auto decoded = decodeString(raw);
        if (!decoded) {
          error = "bad escape in \"" + std::string(name) + "\"";
          return std::nullopt;
        }
        (name == "type" ? reply.type : reply.requestId) = std::move(*decoded);
      }
    } else if (name == "status") {
      std::string_view raw;
      if (!in.number(raw)) {
        error = "member \"status\" is not a number";
        return std::nullopt;
      }
      char* end = nullptr;
      std::string digits(raw);
      long status = std::strtol(digits.c_str(), &end, 10);
      // strtol stops at the first character that is not part of an integer, so 200 is accepted
      // while 2e2 and 200.0 are refused.
      if (*end != '\0') {
        error = "member \"status\" is not an integer";
        return std::nullopt;
      }
      reply.status = status;
    } else if (!in.value(0)) {
      error = "malformed value of \"" + std::string(name) + "\"";
      return std::nullopt;
    }
  } while (in.take(','));
  if (!in.take('}')) {
    error = "unterminated object";
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> decodeString(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const void* found = std::memchr(raw.data() + i, '\\', raw.size() - i);
    std::size_t slash = found ? static_cast<const char*>(found) - raw.data() : raw.size();
    out.append(raw.data() + i, slash - i);
    if (slash == raw.size()) break;
    // A backslash as the last character has nothing to escape.
    if (slash + 1 >= raw.size()) return std::nullopt;
    char kind = raw[slash + 1];
    i = slash + 2;
    switch (kind) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto code = hex4(raw, i);
        if (!code) return std::nullopt;
        i += 4;
        if (*code >= 0xD800 && *code < 0xDC00 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
          auto low = hex4(raw, i + 2);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        appendUtf8(out, *code);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace quorvane::bench
