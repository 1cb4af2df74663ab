/*
 * Builds display strings along two separate paths for text. The quoting path decodes one character
 * at a time through utf8SequenceLength, asks the code point overload of printable whether to show
 * it, and falls back to escapes. The string overload of printable decodes nothing: it scans bytes
 * and shares only appendHex with the quoting path. Size, truncation and time formatting stand
 * alone, and no state is kept between calls.
 */
#include "core/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/utf8.hpp"

namespace quorvane {
namespace {

// One UTF-8 character at the start of `bytes`; nullopt when it is not valid.
struct Rune {
  char32_t value;
  std::size_t width;
};

// Reads p[0] unconditionally, so `bytes` must not be empty; the loop in quoted guarantees that.
std::optional<Rune> decodeRune(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] < 0x80) return Rune{p[0], 1};
  const std::size_t width = utf8SequenceLength(p, bytes.size());
  if (width == 0) return std::nullopt;
  // The shift leaves the lead byte's payload bits: for C3 A9 the width is 2, the mask 0x1F, and 3
  // << 6 | 0x29 gives U+00E9. Overlong forms and surrogates were already refused by
  // utf8SequenceLength.
  char32_t value = p[0] & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) value = (value << 6) | (p[i] & 0x3F);
  return Rune{value, width};
}

// Non-ASCII code points written as escapes: C1 controls, spaces other than U+0020,
// line and paragraph separators, format characters, private use and noncharacters.
// Unassigned code points are shown as they are.
bool printable(char32_t value) {
  struct Range {
    char32_t first, last;
  };
  // Both ends of a range are included, and a new range needs the array size raised with it.
  static constexpr std::array<Range, 28> hidden{{
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},       {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},       {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},     {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
  }};
  if ((value & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const Range& r : hidden) {
    if (value >= r.first && value <= r.last) return false;
  }
  return true;
}

// Writes exactly `digits` lowercase digits, highest first, padded with zeros: 0xA0 with 4 digits
// becomes 00a0. Higher digits would be dropped, so callers pick a width that holds the value.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::optional<Rune> decoded = decodeRune(text);
    if (!decoded) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Only one byte is skipped, so decoding resumes at the very next one: E2 82 41 becomes
      // \xe2\x82A, and the A survives.
      text.remove_prefix(1);
      continue;
    }
    char32_t value = decoded->value;
    if (value == '"' || value == '\\') {
      out += '\\';
      out += static_cast<char>(value);
    } else if (value >= 0x80 ? printable(value) : (value >= 0x20 && value < 0x7F)) {
      out.append(text.substr(0, decoded->width));
    } else {
      switch (value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (value < 0x20 || value == 0x7F) {
            out += "\\x";
            appendHex(out, value, 2);
          } else if (value < 0x10000) {
            out += "\\u";
            appendHex(out, value, 4);
          } else {
            out += "\\U";
            appendHex(out, value, 8);
          }
      }
    }
    text.remove_prefix(decoded->width);
  }
  out += '"';
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    appendHex(out, c, 2);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // U+0080..U+009F: C1 controls, CSI among them.
      escape(c);
      // Advancing i here consumes the second byte, which the loop would otherwise copy raw. C2 A0
      // and above are ordinary characters and pass through unchanged.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  // Zero is a whole multiple too and reads "0 MiB".
  if (bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string truncated(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte dropped. With "aé" (61 C3 A9) and limit 2 it is the continuation
  // byte A9, so cut moves back to 1 and the result is "a…". The mark comes on top of `limit`.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string utcTime(std::chrono::system_clock::time_point time) {
  auto sinceEpoch = time.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  std::time_t whole = seconds.count();
  std::tm utc{};
  // gmtime_r fills the local `utc` rather than a buffer shared between threads.
  gmtime_r(&whole, &utc);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime's count leaves out the terminating NUL, so the fraction overwrites it and continues
  // the same string.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(milliseconds));
  return text;
}

}  // namespace quorvane
