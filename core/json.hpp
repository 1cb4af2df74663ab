#pragma once
// The small JSON reader and writer the tunnel speaks. The reader keeps each member's
// value as raw JSON text (a view into the input) and decodes only what is asked for;
// the writer escapes strings the way the tunnel service expects.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.hpp"
#include "core/result.hpp"

namespace quorvane::json {

// One member of an object: its decoded name and its value as raw JSON text.
struct Member {
  std::string name;
  std::string_view value;
};

enum class Kind { null, boolean, number, string, array, object };

// How deeply arrays and objects may nest before the reader gives up on a message.
inline constexpr std::size_t maxDepth = 10000;

// Parses the first JSON value of `text` as an object; anything after it is not
// looked at. A null counts as an object without members. Fails on malformed or
// truncated input, on any other kind of value, and on nesting deeper than a bound.
// Every nested value is validated; member values stay raw.
Result<std::vector<Member>> parseObject(std::string_view text);

// Called once per member, in message order. Returning an error stops the parse
// and makes it the parse's result.
using MemberVisitor = std::function<Status(std::string name, std::string_view value)>;

// parseObject without collecting: hands each member to `visit` as it is read, so a
// caller that keeps only a few members never holds a list of all of them.
Status visitObject(std::string_view text, const MemberVisitor& visit);

// Whether the string value of the member with this name is wanted decoded.
using DecodeChoice = std::function<bool(std::string_view name)>;
// A member as above, with its string value decoded where the choice asked for it.
using DecodingVisitor =
    std::function<Status(std::string name, std::string_view value, std::optional<std::string> decoded)>;

// visitObject that decodes the string values of the members `decodes` picks in the same
// pass that finds their end, so a long string (a body) is read once, not twice.
Status visitObject(std::string_view text, const DecodeChoice& decodes, const DecodingVisitor& visit);

// Called once per element of an array, in order, with its value as raw JSON text.
using ElementVisitor = std::function<Status(std::string_view value)>;
// Hands each element of a raw array value to `visit`. Fails on anything but an array.
Status visitArray(std::string_view rawArray, const ElementVisitor& visit);

// The kind of a raw value taken from a parsed object.
Kind kindOf(std::string_view rawValue);
const char* kindName(Kind k);  // "string", "number", "object", ...

// Decodes a raw string value. Lone or mismatched surrogate escapes and bytes that
// are not valid UTF-8 become U+FFFD, one per byte, so the result is always valid UTF-8.
Result<std::string> decodeString(std::string_view rawValue);

// The string value that starts at text[at] (its opening quote), decoded as decodeString
// does, with the offset just past its closing quote. Errors name offsets in `text`.
struct DecodedString {
  std::string text;
  std::size_t end;
};
Result<DecodedString> decodeStringAt(std::string_view text, std::size_t at);

// A string value decoded where it lay in a buffer: at [from, from + length), then
// `rest`, decoded beside it where bytes that are not UTF-8 (each of which becomes
// three) outgrew the input.
struct PlacedString {
  std::size_t from = 0;
  std::size_t length = 0;
  std::string rest;
};

// Makes `buffer` hold the placed string alone, without moving it. What the buffer held
// after the string's raw value is overwritten.
void keepPlaced(ByteBuffer& buffer, const PlacedString& placed);

// Decodes the string value at buffer[at] as decodeString does, where it lies; the
// buffer then holds the decoded string alone (its raw value is overwritten, also on an
// error). A body is decoded where its message arrived, with no storage of its own.
Status decodeStringInPlace(ByteBuffer& buffer, std::size_t at);

// A member as visitObject hands it, its string value decoded where it lies if the
// choice asked for it; that value's raw text is then overwritten.
using PlacingVisitor =
    std::function<Status(std::string name, std::string_view value, std::optional<PlacedString> placed)>;

// visitObject over a buffer that may be written: the string values of the members
// `decodes` picks are decoded in place, in the pass that finds their end. Nothing but
// those values' own bytes is written, so every other member's raw value stays valid.
Status visitObject(ByteBuffer& text, const DecodeChoice& decodes, const PlacingVisitor& visit);

// Where the writer puts its text: a window of free bytes, [next, end), that it fills
// from the front and asks to renew when it is too small. The text can then go straight
// to its final place (the frames of an outgoing message) instead of a string that is
// copied again.
class Sink {
 public:
  // The most room the writer asks for at once.
  static constexpr std::size_t largestRoom = 1024;

  char* next = nullptr;
  char* end = nullptr;

  // Takes what was written into the window and opens one of at least `size` bytes.
  virtual void renew(std::size_t size) = 0;
  // Writes a long run of bytes (by default through the window).
  virtual void write(const char* data, std::size_t size);

 protected:
  Sink() = default;
  Sink(const Sink&) = default;
  Sink& operator=(const Sink&) = default;
  ~Sink() = default;
};

// A sink that appends to a string. Its window is a local buffer, so short pieces
// (escapes, short runs) are gathered with fixed-size copies instead of a string
// append per piece; long runs go straight to the string. flush() before reading it.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& into) : out_(into) { reset(); }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  void renew(std::size_t) override { flush(); }
  void write(const char* data, std::size_t size) override {
    flush();
    out_.append(data, size);
  }
  void flush() {
    out_.append(buffer_, static_cast<std::size_t>(next - buffer_));
    reset();
  }

 private:
  void reset() {
    next = buffer_;
    end = buffer_ + sizeof buffer_;
  }
  std::string& out_;
  char buffer_[4096];
};

// Appends `text` as a quoted JSON string: \" \\ \b \t \n \f \r, other control bytes
// as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each byte
// that is not part of valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view text);
void appendString(Sink& out, std::string_view text);

// The characters of a JSON string without its quotes, for a long text written in
// pieces. Each piece must end at a characterBoundary of the text, so that no UTF-8
// sequence is cut in two (a cut one would be written as replacement characters).
void appendStringCharacters(Sink& out, std::string_view text);
// The start of the character that holds byte `near` (`near` itself when the bytes
// around it are no valid sequence), or the text's end.
std::size_t characterBoundary(std::string_view text, std::size_t near);

// Whether two UTF-8 names are equal under simple Unicode case folding, the way
// member names are matched against the keys of a record.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quorvane::json
