/*
 * Decodes and encodes base64 through one alphabet and its inverse table. The decoder gathers six
 * bits per character in `quad_` and hands up to three bytes to `put` once `count_` reaches four;
 * its state lives between calls, so text may arrive cut at any point. The text overload of `feed`
 * takes whole unpadded groups from the table and falls back to the one-character overload for the
 * rest. Call `finish` after the last character, since only it notices an incomplete group.
 * Encoding keeps no state between calls and writes into the sink's window.
 */
#include "core/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each base64 character; `invalid` for every other byte.
constexpr unsigned char invalid = 0xFF;

constexpr std::array<unsigned char, 256> makeValues() {
  std::array<unsigned char, 256> values{};
  for (auto& value : values) value = invalid;
  for (unsigned i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  return values;
}

constexpr std::array<unsigned char, 256> values = makeValues();

}  // namespace

void Base64Decoder::put(const char* bytes, std::size_t length) {
  if (out_ != nullptr) {
    out_->append(bytes, length);
  } else {
    // No bounds check here: the caller's storage must hold each decoded group. The source is a
    // local array of `feed`, so it never overlaps the destination, even when decoding in place.
    std::memcpy(cursor_ + written_, bytes, length);
  }
  written_ += length;
}

Status Base64Decoder::feed(char c) {
  const std::size_t at = offset_++;
  auto refuse = [&](const char* why) {
    return Error{std::string("invalid base64 at offset ") + std::to_string(at) + ": " + why};
  };
  if (ended_) return refuse("characters after the padding");
  if (c == '=') {
    // "xx==" or "xxx=": padding takes the place of the last one or two characters.
    if (count_ < 2) return refuse("padding too early");
    ++padding_;
    ++count_;
  } else {
    const unsigned char value = values[static_cast<unsigned char>(c)];
    if (value == invalid) return refuse("not a base64 character");
    if (padding_ != 0) return refuse("characters after the padding");
    quad_ = (quad_ << 6) | static_cast<unsigned>(value);
    ++count_;
  }
  if (count_ < 4) return Status{};
  // Shifts a padded group up to full 24-bit width. For "TQ==", 19 and 16 give 0x4D0, shifted by 12
  // to 0x4D0000: one byte, 0x4D ("M"), and sixteen low bits that must be zero.
  const unsigned bits = quad_ << (6 * padding_);
  const unsigned bytes = 3 - padding_;
  // The unused low bits of a padded group must be zero, so one text decodes to one body.
  if (padding_ != 0 && (bits & ((1u << (8 * padding_)) - 1)) != 0) return refuse("bits set beyond the last byte");
  const char decoded[3] = {static_cast<char>((bits >> 16) & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                           static_cast<char>(bits & 0xFF)};
  put(decoded, bytes);
  ended_ = padding_ != 0;
  quad_ = 0;
  count_ = 0;
  return Status{};
}

Status Base64Decoder::feed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (count_ == 0 && !ended_ && text.size() - i > 4) {
      // A whole group with no padding (one ends the text, so the last group always
      // takes the careful way below).
      const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
      const unsigned a = values[p[0]], b = values[p[1]], c = values[p[2]], d = values[p[3]];
      // An invalid character's 0xFF pushes the OR past 63, so one test covers all four; the group
      // then goes through the one-character `feed`, which names the exact offset.
      if ((a | b | c | d) < 64) {
        const unsigned bits = (a << 18) | (b << 12) | (c << 6) | d;
        const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
        put(bytes, 3);
        // Keeps error offsets right, as this path bypasses the counting in `feed(char)`.
        offset_ += 4;
        i += 4;
        continue;
      }
    }
    if (Status fed = feed(text[i]); !fed) return fed;
    ++i;
  }
  return Status{};
}

Status Base64Decoder::finish() const {
  // Empty input passes; "TQ" without its padding fails here, with `count_` still 2.
  if (count_ != 0)
    return Error{"invalid base64: length " + std::to_string(offset_) + " is not a multiple of 4 (padding required)"};
  return Status{};
}

void appendBase64(json::Sink& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // Whole groups, a window of output at a time: four characters for every three bytes.
  constexpr std::size_t groupsPerWindow = json::Sink::largestRoom / 4;
  while (bytes.size() - i >= 3) {
    if (static_cast<std::size_t>(out.end - out.next) < 4) out.renew(json::Sink::largestRoom);
    const std::size_t room = static_cast<std::size_t>(out.end - out.next) / 4;
    // At least 1 here, since four characters of room and three input bytes are ensured, so the
    // outer loop always advances.
    std::size_t groups = std::min({room, groupsPerWindow, (bytes.size() - i) / 3});
    char* w = out.next;
    for (; groups > 0; --groups, i += 3, w += 4) {
      const unsigned triple = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
      w[0] = alphabet[(triple >> 18) & 63];
      w[1] = alphabet[(triple >> 12) & 63];
      w[2] = alphabet[(triple >> 6) & 63];
      w[3] = alphabet[triple & 63];
    }
    out.next = w;
  }
  if (i == bytes.size()) return;
  if (static_cast<std::size_t>(out.end - out.next) < 4) out.renew(4);
  const bool two = bytes.size() - i == 2;
  // One or two bytes remain, and the missing ones count as zero: "M" becomes "TQ==", the canonical
  // form the decoder demands.
  const unsigned triple = (unsigned{p[i]} << 16) | (two ? unsigned{p[i + 1]} << 8 : 0u);
  char* w = out.next;
  w[0] = alphabet[(triple >> 18) & 63];
  w[1] = alphabet[(triple >> 12) & 63];
  w[2] = two ? alphabet[(triple >> 6) & 63] : '=';
  w[3] = '=';
  out.next = w + 4;
}

}  // namespace quorvane
