#pragma once
// Standard base64 (RFC 4648, section 4, with padding), read a few characters at a time
// and written straight into a JSON sink, so that neither side needs the whole encoded
// text as a string of its own.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quorvane {

// Takes base64 characters one by one and appends the bytes they stand for. Only the
// canonical form passes: the standard alphabet, padding to a multiple of four, "="
// only at the end, and no bits set beyond the last byte. Memory grows with the bytes
// decoded, never with a length announced anywhere.
class Base64Decoder {
 public:
  explicit Base64Decoder(std::string& out) : out_(&out) {}
  // Writes from `out` on instead, which has room for three bytes per four characters
  // fed. It may be where the characters themselves lie, or before them in the same
  // storage: no group is written before it has been read.
  explicit Base64Decoder(char* out) : cursor_(out) {}

  // Fails with a text naming the character's offset among those fed so far.
  Status feed(char c);
  // feed() for each character of `text`, whole groups of four at a time.
  Status feed(std::string_view text);
  // Fails when the characters fed do not end a group of four.
  Status finish() const;
  // The bytes written, for a decoder writing from a pointer.
  std::size_t written() const { return written_; }

 private:
  void put(const char* bytes, std::size_t length);

  std::string* out_ = nullptr;
  char* cursor_ = nullptr;
  std::size_t written_ = 0;
  unsigned quad_ = 0;     // the bits of the group so far
  unsigned count_ = 0;    // characters of the group so far
  unsigned padding_ = 0;  // "=" seen in this group
  bool ended_ = false;    // a padded group ended the text
  std::size_t offset_ = 0;
};

// The base64 text of `bytes` with its padding, written into `out` as the characters of
// a JSON string (base64 needs no escapes).
void appendBase64(json::Sink& out, std::string_view bytes);

}  // namespace quorvane
