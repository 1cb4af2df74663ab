#include "core/base64.hpp"

#include <algorithm>
#include <array>

namespace quorvane {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> makeValues() {
  std::array<signed char, 256> values{};
  for (auto& value : values) value = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return values;
}

constexpr std::array<signed char, 256> values = makeValues();

}  // namespace

Status Base64Decoder::feed(char c) {
  const std::size_t at = offset_++;
  auto invalid = [&](const char* why) {
    return Error{std::string("invalid base64 at offset ") + std::to_string(at) + ": " + why};
  };
  if (ended_) return invalid("characters after the padding");
  if (c == '=') {
    // "xx==" or "xxx=": padding takes the place of the last one or two characters.
    if (count_ < 2) return invalid("padding too early");
    ++padding_;
    ++count_;
  } else {
    const signed char value = values[static_cast<unsigned char>(c)];
    if (value < 0) return invalid("not a base64 character");
    if (padding_ != 0) return invalid("characters after the padding");
    quad_ = (quad_ << 6) | static_cast<unsigned>(value);
    ++count_;
  }
  if (count_ < 4) return Status{};
  const unsigned bits = quad_ << (6 * padding_);
  const unsigned bytes = 3 - padding_;
  // The unused low bits of a padded group must be zero, so one text decodes to one body.
  if (padding_ != 0 && (bits & ((1u << (8 * padding_)) - 1)) != 0) return invalid("bits set beyond the last byte");
  out_ += static_cast<char>((bits >> 16) & 0xFF);
  if (bytes > 1) out_ += static_cast<char>((bits >> 8) & 0xFF);
  if (bytes > 2) out_ += static_cast<char>(bits & 0xFF);
  ended_ = padding_ != 0;
  quad_ = 0;
  count_ = 0;
  return Status{};
}

Status Base64Decoder::finish() const {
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
  const unsigned triple = (unsigned{p[i]} << 16) | (two ? unsigned{p[i + 1]} << 8 : 0u);
  char* w = out.next;
  w[0] = alphabet[(triple >> 18) & 63];
  w[1] = alphabet[(triple >> 12) & 63];
  w[2] = two ? alphabet[(triple >> 6) & 63] : '=';
  w[3] = '=';
  out.next = w + 4;
}

}  // namespace quorvane
