#pragma once
// What counts as valid UTF-8, in one place: the JSON reader and writer, the frame
// layer's close reasons, the relay's stored bodies and the console's escapes all ask
// here. The sequence rule is inline because the JSON decoder runs it per character.
#include <cstddef>
#include <string_view>

namespace quorvane {

// The length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when
// that byte does not start one: a stray continuation byte, an overlong form (C0, C1,
// E0 80..9F, F0 80..8F), a UTF-16 surrogate (ED A0..BF), a code point above U+10FFFF,
// or a sequence cut short by the end of the `available` bytes.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  auto continuation = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < available && p[k] >= low && p[k] <= high;
  };
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// The length of the longest prefix of `text` that is valid UTF-8: text.size() when all
// of it is. Runs of ASCII are skipped many bytes at a time (bodies of a megabyte are
// checked for display).
std::size_t validUtf8Length(std::string_view text);

inline bool isValidUtf8(std::string_view text) { return validUtf8Length(text) == text.size(); }

}  // namespace quorvane
