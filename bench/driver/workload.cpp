/*
 * Generates a deterministic payload and derives from it both the request bodies and the checks on
 * their answers. The text and its escaped form are shared between requests; stamped bodies differ
 * only in their ten leading digits, so the checks compare those separately and the rest against
 * the shared payload. Raw replies are held against the escaped form, decoded ones against the
 * text.
 */
#include "bench/driver/workload.hpp"

#include <cstdio>

namespace quorvane::bench {

namespace {

constexpr std::size_t stampDigits = 10;
constexpr std::size_t lineBytes = 64;
constexpr std::string_view phrase = "the \"quick\" brown fox <jumps> over the lazy dog & co";

bool stamped(const Scenario& s) { return s.answer == AnswerKind::echo && s.bodyBytes >= stampDigits; }

// `expected` with its first digits replaced by the stamp, compared piecewise.
bool matchesStamped(std::string_view expected, std::string_view digits, std::string_view actual) {
  // Equal lengths are settled first, as substr throws when its start lies past the end.
  if (actual.size() != expected.size() || actual.size() < digits.size()) return false;
  return actual.substr(0, digits.size()) == digits && actual.substr(digits.size()) == expected.substr(digits.size());
}

}  // namespace

Payload makePayload(std::size_t bytes) {
  Payload body;
  body.text.reserve(bytes + lineBytes);
  char number[16];
  for (std::size_t line = 0; body.text.size() < bytes; ++line) {
    std::snprintf(number, sizeof number, "%010zu ", static_cast<std::size_t>(line % 10'000'000'000ULL));
    body.text += number;
    body.text += phrase;
    // The phrase's 52 bytes leave 64 - 1 - 10 - 1 - 52 = 0 dots. A longer phrase would wrap this
    // unsigned count to a huge one and make append throw.
    body.text.append(lineBytes - 1 - stampDigits - 1 - phrase.size(), '.');
    body.text += '\n';
  }
  body.text.resize(bytes);
  // Escaping comes after the cut, so the escaped form never ends in the middle of an escape.
  appendEscaped(body.escaped, body.text);
  return body;
}

std::string stamp(std::size_t index) {
  char digits[24];
  // The modulus keeps the width at ten: index 10,000,000,007 gives "0000000007".
  std::snprintf(digits, sizeof digits, "%010zu", static_cast<std::size_t>(index % 10'000'000'000ULL));
  return digits;
}

const StringPairs& requestHeaders(const Scenario& s) {
  // Static, because tunnelRequest puts the address of the returned list in its message.
  static const StringPairs plain = {{"User-Agent", "quorvane-bench"}, {"Accept", "*/*"}};
  static const StringPairs withBody = {
      {"User-Agent", "quorvane-bench"}, {"Accept", "*/*"}, {"Content-Type", "text/plain; charset=utf-8"}};
  return s.bodyBytes > 0 ? withBody : plain;
}

StringPairs requestQuery(const Scenario& s) {
  if (s.answer == AnswerKind::delayed) return {{"ms", std::to_string(s.delayMs)}};
  if (s.answer == AnswerKind::large) return {{"n", std::to_string(s.answerBytes)}};
  return {};
}

std::string requestBody(const Scenario& s, const Payload& body, std::size_t index) {
  if (s.bodyBytes == 0) return {};
  std::string text = body.text;
  if (stamped(s)) text.replace(0, stampDigits, stamp(index));
  return text;
}

EncodedRequest tunnelRequest(const Scenario& s, const Payload& body, std::size_t index) {
  std::string id = std::to_string(index);
  std::string digits = stamp(index);
  std::string path = localPath(s);
  StringPairs query = requestQuery(s);
  // The escaped form begins with the same ten plain digits as the text.
  std::string_view escaped = body.escaped;
  // For index 42 the body is "0000000042" followed by `escaped` from byte 10 on. encodeRequest
  // copies the digits, so the local string may go afterwards.
  std::string_view bodyStart = stamped(s) ? std::string_view(digits) : std::string_view();
  std::string_view sharedBody = s.bodyBytes == 0 ? std::string_view()
                                : stamped(s)     ? escaped.substr(stampDigits)
                                                 : escaped;
  RequestMessage message{id, s.method, path, &query, &requestHeaders(s), s.bodyBytes > 0, bodyStart, sharedBody};
  return encodeRequest(message);
}

bool answerMatches(const Scenario& s, const Payload& body, std::size_t index, std::string_view answer) {
  if (s.answer == AnswerKind::large) return answer == body.text;
  if (s.answer != AnswerKind::echo) return answer == smallAnswer;
  if (!stamped(s)) return answer == body.text;
  return matchesStamped(body.text, stamp(index), answer);
}

bool escapedAnswerMatches(const Scenario& s, const Payload& body, std::size_t index, std::string_view raw) {
  if (s.answer == AnswerKind::large) return raw == body.escaped;
  // No character of smallAnswer needs escaping, so its raw and decoded forms are the same.
  if (s.answer != AnswerKind::echo) return raw == smallAnswer;
  if (!stamped(s)) return raw == body.escaped;
  return matchesStamped(body.escaped, stamp(index), raw);
}

ExpectedRawBody expectedRawBody(const Scenario& s, const Payload& body) {
  if (s.answer != AnswerKind::large && s.answer != AnswerKind::echo) return {smallAnswer, 0};
  return {body.escaped, stamped(s) ? stampDigits : 0};
}

bool variablePrefixMatches(const Scenario& s, std::size_t index, std::string_view raw) {
  // A raw body under ten bytes yields a shorter substr and fails to match.
  return !stamped(s) || raw.substr(0, stampDigits) == stamp(index);
}

}  // namespace quorvane::bench
