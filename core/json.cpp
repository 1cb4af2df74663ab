#include "core/json.hpp"

#include "core/huge_pages.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::json {
namespace {

// ---------------------------------------------------------------------------
// Scanning many bytes at a time. Bodies of up to 100 MiB pass through the reader and
// the writer, almost all of it plain text, so runs of bytes that need no care are
// found thirty-two bytes at a time (AVX2, where the processor has it, chosen at run
// time), sixteen (SSE2) or eight (portable word tricks, also used for the tail) and
// copied in bulk.

using Word = std::uint64_t;
constexpr Word ones = 0x0101010101010101ull;
constexpr Word highBits = 0x8080808080808080ull;

// Loads eight bytes so that the byte at `p` is the lowest one.
inline Word load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of each byte equal to `c`. Only the lowest flagged byte is sure to be
// right (a borrow can flag bytes above it), which is all a scan for the first one needs.
constexpr Word bytesEqual(Word w, unsigned char c) {
  const Word x = w ^ (ones * c);
  return (x - ones) & ~x & highBits;
}

// The high bit of each byte below `n` (n <= 0x80), with the same caveat.
constexpr Word bytesBelow(Word w, unsigned char n) { return (w - ones * n) & ~w & highBits; }

#if defined(__SSE2__)
inline __m128i bytesEqual(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bytes below 0x20 and bytes from 0x80 up, at once: they are the bytes below 0x20 when
// taken as signed.
inline __m128i controlOrHigh(__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); }
#endif

// Bytes a raw string cannot hold as they are: the closing quote, an escape, a control byte.
struct RawStringStops {
  static Word in(Word w) { return bytesEqual(w, '"') | bytesEqual(w, '\\') | bytesBelow(w, 0x20); }
  static bool is(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
#if defined(__SSE2__)
  static __m128i in(__m128i v) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return _mm_or_si128(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')), control);
  }
#endif
};

// What decoding must look at: the above plus every non-ASCII byte (UTF-8 is checked).
struct DecodeStops {
  static Word in(Word w) { return RawStringStops::in(w) | (w & highBits); }
  static bool is(unsigned char c) { return RawStringStops::is(c) || c >= 0x80; }
#if defined(__SSE2__)
  static __m128i in(__m128i v) {
    return _mm_or_si128(_mm_or_si128(bytesEqual(v, '"'), bytesEqual(v, '\\')), controlOrHigh(v));
  }
#endif
};

// What writing must look at: the above plus the HTML-sensitive < > &.
struct EncodeStops {
  static Word in(Word w) { return DecodeStops::in(w) | bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&'); }
  static bool is(unsigned char c) { return DecodeStops::is(c) || c == '<' || c == '>' || c == '&'; }
#if defined(__SSE2__)
  static __m128i in(__m128i v) {
    const __m128i html = _mm_or_si128(_mm_or_si128(bytesEqual(v, '<'), bytesEqual(v, '>')), bytesEqual(v, '&'));
    return _mm_or_si128(DecodeStops::in(v), html);
  }
#endif
};

#if defined(__x86_64__) && defined(__GNUC__)
// Thirty-two bytes at a time where the processor has AVX2, found out at run time.
#define QUORVANE_JSON_AVX2 1

using Avx2Bytes = __attribute__((vector_size(32))) signed char;

__attribute__((target("avx2"))) inline unsigned avx2Mask(Avx2Bytes found) {
  using PlainBytes = __attribute__((vector_size(32))) char;
  return static_cast<unsigned>(__builtin_ia32_pmovmskb256(reinterpret_cast<PlainBytes>(found)));
}

// The stops of each kind for thirty-two bytes: a byte is flagged 0xFF. Bytes below 0x20
// and bytes from 0x80 up are the bytes below 0x20 when taken as signed.
template <class Stops>
__attribute__((target("avx2"))) inline Avx2Bytes avx2Stops(Avx2Bytes v) {
  const Avx2Bytes signedBelowSpace = v < 0x20;
  const Avx2Bytes quoteOrEscape = (v == '"') | (v == '\\');
  if constexpr (std::is_same_v<Stops, RawStringStops>) {
    // Only the control bytes, not the bytes from 0x80 up.
    return quoteOrEscape | (signedBelowSpace & (v >= 0));
  } else if constexpr (std::is_same_v<Stops, DecodeStops>) {
    return quoteOrEscape | signedBelowSpace;
  } else {
    return quoteOrEscape | signedBelowSpace | (v == '<') | (v == '>') | (v == '&');
  }
}

template <class Stops>
__attribute__((target("avx2"))) std::size_t findStopAvx2(const unsigned char* p, std::size_t i, std::size_t size) {
  while (i + 32 <= size) {
    Avx2Bytes v;
    std::memcpy(&v, p + i, sizeof v);
    const unsigned found = avx2Mask(avx2Stops<Stops>(v));
    if (found) return i + static_cast<std::size_t>(std::countr_zero(found));
    i += 32;
  }
  return i;
}

// Skipping a raw string sixty-four bytes at a time. Bodies arrive escaped (quotes,
// line feeds, < > & as \u escapes every few bytes in markup), so a scan that stops at
// each escape spends most of its time stopping. Here each block is judged at once from
// bit masks: the backslash runs of odd length mark the escaped byte after them, the
// first quote not so marked ends the string, and each escaped byte must be a valid
// escape (with four hex digits after a u). A block with anything else (a control
// byte, a bad escape, an escape too close to the block's end) is left to the byte-wise
// scan, which finds and names the fault.
constexpr std::uint64_t evenBits = 0x5555555555555555ull;

struct BlockMasks {
  std::uint64_t backslash, quote, control, simpleEscape, u, hex;
};

__attribute__((target("avx2"))) inline std::uint64_t avx2Mask64(Avx2Bytes low, Avx2Bytes high) {
  return std::uint64_t{avx2Mask(low)} | (std::uint64_t{avx2Mask(high)} << 32);
}

__attribute__((target("avx2"))) inline BlockMasks avx2BlockMasks(const unsigned char* p) {
  Avx2Bytes low, high;
  std::memcpy(&low, p, sizeof low);
  std::memcpy(&high, p + sizeof low, sizeof high);
  BlockMasks m;
  m.backslash = avx2Mask64(low == '\\', high == '\\');
  m.quote = avx2Mask64(low == '"', high == '"');
  m.control = avx2Mask64((low >= 0) & (low < 0x20), (high >= 0) & (high < 0x20));
  m.simpleEscape = avx2Mask64((low == '"') | (low == '\\') | (low == '/') | (low == 'b') | (low == 'f') | (low == 'n') |
                                  (low == 'r') | (low == 't'),
                              (high == '"') | (high == '\\') | (high == '/') | (high == 'b') | (high == 'f') |
                                  (high == 'n') | (high == 'r') | (high == 't'));
  m.u = avx2Mask64(low == 'u', high == 'u');
  const Avx2Bytes lowFolded = low | 0x20, highFolded = high | 0x20;
  m.hex = avx2Mask64(((low >= '0') & (low <= '9')) | ((lowFolded >= 'a') & (lowFolded <= 'f')),
                     ((high >= '0') & (high <= '9')) | ((highFolded >= 'a') & (highFolded <= 'f')));
  return m;
}

struct BlockSkip {
  std::size_t at;  // the end of the string (after its quote), or where the byte-wise scan goes on
  bool ended;
};

// From p[i], a byte that is not escaped, inside a string.
__attribute__((target("avx2"))) BlockSkip skipStringBlocks(const unsigned char* p, std::size_t i, std::size_t size) {
  while (size - i >= 64) {
    const BlockMasks m = avx2BlockMasks(p + i);
    std::uint64_t backslash = m.backslash;
    const std::uint64_t starts = backslash & ~(backslash << 1);
    // A run of backslashes reaching into the last eight bytes is left to the next
    // block, which starts with it: runs and \u escapes never cross a block's end.
    std::size_t length = 64;
    if (const std::uint64_t tail = backslash >> 56; tail != 0) {
      const auto first = static_cast<unsigned>(56 + std::countr_zero(tail));
      const std::uint64_t startsUpTo = starts & (first == 63 ? ~0ull : (2ull << first) - 1);
      length = static_cast<std::size_t>(63 - std::countl_zero(startsUpTo));
      if (length == 0) return {i, false};
      backslash &= (1ull << length) - 1;
    }
    const std::uint64_t evenStarts = starts & backslash & evenBits;
    const std::uint64_t oddStarts = starts & backslash & ~evenBits;
    // Adding a run's first bit carries through the run to the byte after it; that byte
    // is escaped when the run is odd, that is when its parity differs from the start's.
    const std::uint64_t afterEven = (backslash + evenStarts) & ~backslash;
    const std::uint64_t afterOdd = (backslash + oddStarts) & ~backslash;
    const std::uint64_t escaped = (afterEven & ~evenBits) | (afterOdd & evenBits);
    const std::uint64_t inBlock = length == 64 ? ~0ull : (1ull << length) - 1;
    const std::uint64_t quotes = m.quote & ~escaped & inBlock;
    const std::uint64_t content = quotes ? (1ull << std::countr_zero(quotes)) - 1 : inBlock;
    const std::uint64_t escapes = escaped & content;
    const std::uint64_t unicode = escapes & m.u;
    const std::uint64_t digits = (unicode << 1) | (unicode << 2) | (unicode << 3) | (unicode << 4);
    const bool plain = (m.control & content) == 0 && (escapes & ~m.simpleEscape & ~m.u) == 0 && (unicode >> 59) == 0 &&
                       (digits & ~m.hex) == 0;
    if (!plain) return {i, false};
    if (quotes) return {i + static_cast<std::size_t>(std::countr_zero(quotes)) + 1, true};
    i += length;
  }
  return {i, false};
}

// Set while static objects are made, before any message is read.
const bool hasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The index of the first byte at or after `i` that is one of the stops, or `size`.
template <class Stops>
inline std::size_t findStop(const unsigned char* p, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  // The next stop is often close (escapes come in clusters): one block first, inline.
  if (i + 16 <= size) {
    const int found = _mm_movemask_epi8(Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (found) return i + std::countr_zero(static_cast<unsigned>(found));
    i += 16;
  }
#endif
#if defined(QUORVANE_JSON_AVX2)
  // Long stretches only: a call for a few bytes would cost more than it saves.
  if (hasAvx2 && i + 64 <= size) {
    i = findStopAvx2<Stops>(p, i, size);
    if (i + 32 <= size) return i;
  }
#endif
#if defined(__SSE2__)
  while (i + 16 <= size) {
    const int found = _mm_movemask_epi8(Stops::in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (found) return i + std::countr_zero(static_cast<unsigned>(found));
    i += 16;
  }
#endif
  while (i + 8 <= size) {
    const Word found = Stops::in(load(p + i));
    if (found) return i + std::countr_zero(found) / 8;
    i += 8;
  }
  while (i < size && !Stops::is(p[i])) ++i;
  return i;
}

// A piece of writer output, padded to eight bytes so that one fixed-size copy writes it.
struct Escape {
  char text[8];
  std::uint8_t length;
};

// Writes the pieces of an output into a sink's window.
struct PieceWriter {
  static constexpr std::size_t shortRun = 16;
  static constexpr std::size_t largestRoom = Sink::largestRoom;

  Sink& out;

  // At least `size` bytes of window, free to be written from the returned position.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(out.end - out.next) < size) out.renew(size);
    return out.next;
  }
  void advance(std::size_t size) { out.next += size; }
  // Copies source[from, to) out of a text of `sourceSize` bytes.
  void putRun(const char* source, std::size_t from, std::size_t to, std::size_t sourceSize) {
    const std::size_t size = to - from;
    if (size <= shortRun && from + shortRun <= sourceSize) {
      std::memcpy(room(shortRun), source + from, shortRun);  // the bytes past `size` are overwritten later
      advance(size);
    } else if (size <= largestRoom) {
      std::memcpy(room(size), source + from, size);
      advance(size);
    } else {
      out.write(source + from, size);
    }
  }
  void put(const Escape& piece) {
    std::memcpy(room(sizeof piece.text), piece.text, sizeof piece.text);
    advance(piece.length);
  }
  void put(std::string_view piece) {
    std::memcpy(room(piece.size()), piece.data(), piece.size());
    advance(piece.size());
  }
  void put(char c) {
    *room(1) = c;
    advance(1);
  }
};

// Writes the UTF-8 form of `c` at `out`; returns the position after it.
char* writeUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// What each escape of one letter stands for (0: none of them).
constexpr std::array<char, 256> simpleEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// The value of each hex digit; 0xFF for other bytes.
constexpr std::array<std::uint8_t, 256> hexDigits = [] {
  std::array<std::uint8_t, 256> table{};
  for (auto& value : table) value = 0xFF;
  for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    table['a' + c] = static_cast<std::uint8_t>(10 + c);
    table['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return table;
}();

// How far a decoded string is sized ahead of what is written, and the room kept for
// what one stop (an escape, a character, a replacement) writes.
constexpr std::size_t decodeStep = 256 * 1024;
constexpr std::size_t stopRoom = 8;

// How much more room than its length a decoded string may keep.
constexpr std::size_t wastedRoom = 64 * 1024;

// Strings up to this size are first checked for being plain as a whole.
constexpr std::size_t shortString = 256;

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::string_view replacementUtf8 = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// Decoding what most text holds, a block at a time. The stops of a block are found at
// once and taken one after another from its bit mask: the plain bytes before each are
// written with one block copy (what lies past them is overwritten by what follows),
// so the next stop does not wait for the last one to be decoded. Escapes that stand
// for a character of the Basic Multilingual Plane (quotes, line ends, markup's \u003c
// come every few bytes in text) and valid UTF-8 are taken here. None of them writes
// more than it reads, so a block copy never passes the room of the input read so far.
// Whatever else stops the loop (the closing quote, a control byte, an invalid byte, a
// surrogate escape, a faulty escape) is left to the caller.

struct DecodeProgress {
  std::size_t i;
  char* out;
};

// A block's stops as bits (byte k as bit k), and a copy of the block.
#if defined(__SSE2__)
struct Sse2Block {
  static constexpr std::size_t size = 16;
  static std::uint64_t decodeStops(const unsigned char* from) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    return static_cast<unsigned>(_mm_movemask_epi8(DecodeStops::in(bytes)));
  }
  static void copy(const unsigned char* from, char* to) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
  }
};
#endif

#if defined(QUORVANE_JSON_AVX2)
struct Avx2Block {
  static constexpr std::size_t size = 32;
  __attribute__((target("avx2"))) static std::uint64_t decodeStops(const unsigned char* from) {
    Avx2Bytes bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    return avx2Mask(avx2Stops<DecodeStops>(bytes));
  }
  __attribute__((target("avx2"))) static void copy(const unsigned char* from, char* to) {
    Avx2Bytes bytes;
    std::memcpy(&bytes, from, sizeof bytes);
    std::memcpy(to, &bytes, sizeof bytes);
  }
};
#endif

// Reads the input from p[i] while two whole blocks lie before `limit` (the output has
// the room of the input up to `limit` and more; a stop near a block's end reads into
// the next one); `size` bounds what a character may read.
template <class Block>
__attribute__((always_inline)) inline DecodeProgress decodeBlocks(const unsigned char* p, std::size_t i,
                                                                  std::size_t limit, std::size_t size, char* out) {
  constexpr std::size_t width = Block::size;
  while (i + 2 * width <= limit) {
    std::uint64_t stops = Block::decodeStops(p + i);
    Block::copy(p + i, out);
    if (stops == 0) {
      i += width;
      out += width;
      continue;
    }
    std::size_t done = 0;  // the bytes of the block read so far
    for (;;) {
      const auto at = static_cast<std::size_t>(std::countr_zero(stops));
      out += at - done;
      const unsigned char* const stop = p + i + at;
      std::size_t length;
      if (stop[0] == '\\') {
        if (const char simple = simpleEscapes[stop[1]]; simple != 0) {
          *out++ = simple;
          length = 2;
        } else {
          const std::uint8_t d0 = hexDigits[stop[2]], d1 = hexDigits[stop[3]], d2 = hexDigits[stop[4]],
                             d3 = hexDigits[stop[5]];
          if (stop[1] != 'u' || (d0 | d1 | d2 | d3) > 0xF) return {i + at, out};
          const auto c = static_cast<char32_t>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
          if (c < 0x80) {
            *out++ = static_cast<char>(c);
          } else {
            if (c >= 0xD800 && c <= 0xDFFF) return {i + at, out};
            out = writeUtf8(out, c);
          }
          length = 6;
        }
      } else if (stop[0] >= 0x80) {
        // Text in other scripts comes in stretches of characters: checked where the
        // block copy already put them, and only the bytes of one that runs past the
        // block copied.
        std::size_t end = at;
        for (std::size_t character = 0; end < width && p[i + end] >= 0x80; end += character) {
          character = utf8SequenceLength(p + i + end, size - i - end);
          if (character == 0) break;
        }
        if (end == at) return {i + at, out};
        if (end > width) std::memcpy(out + (width - at), p + i + width, 4);
        length = end - at;
        out += length;
      } else {
        return {i + at, out};
      }
      done = at + length;
      if (done >= width) break;
      Block::copy(p + i + done, out);
      stops &= ~std::uint64_t{0} << done;
      if (stops == 0) {
        out += width - done;
        done = width;
        break;
      }
    }
    i += done;
  }
  return {i, out};
}

// The widest block the processor has.
DecodeProgress decodeBlocksPortable(const unsigned char* p, std::size_t i, std::size_t limit, std::size_t size,
                                    char* out) {
#if defined(__SSE2__)
  return decodeBlocks<Sse2Block>(p, i, limit, size, out);
#else
  (void)p, (void)limit, (void)size;  // the caller's byte-wise loop does it all
  return {i, out};
#endif
}

#if defined(QUORVANE_JSON_AVX2)
__attribute__((target("avx2"))) DecodeProgress decodeBlocksAvx2(const unsigned char* p, std::size_t i,
                                                                std::size_t limit, std::size_t size, char* out) {
  return decodeBlocks<Avx2Block>(p, i, limit, size, out);
}
#endif

// ---------------------------------------------------------------------------
// Errors. Texts are short and name the offset, so a log line shows where a message broke.

Error syntaxError(std::string_view text, std::size_t at, const char* where = "") {
  if (at >= text.size()) return Error{"json: unexpected end of input"};
  const auto c = static_cast<unsigned char>(text[at]);
  char buffer[96];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "json: invalid character '%c'%s at offset %zu", c, where, at);
  } else {
    std::snprintf(buffer, sizeof buffer, "json: invalid byte 0x%02x%s at offset %zu", c, where, at);
  }
  return Error{buffer};
}

Error tooDeep() { return Error{"json: nesting deeper than " + std::to_string(maxDepth) + " levels"}; }

// ---------------------------------------------------------------------------
// Validation. Each skip function takes the offset of a value's first byte and returns
// the offset just past it. Nothing here recurses: containers are tracked on an explicit
// stack so that hostile nesting ends in an error, not a stack overflow.

inline bool isWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t skipWhitespace(std::string_view text, std::size_t i) {
  while (i < text.size() && isWhitespace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

Result<std::size_t> skipString(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  ++i;  // the opening quote
  // After a block the fast scan left, the byte-wise one goes past it before the next try.
  std::size_t byteWiseUntil = i;
  for (;;) {
#if defined(QUORVANE_JSON_AVX2)
    if (hasAvx2 && i >= byteWiseUntil && size - i >= 128) {
      const BlockSkip skip = skipStringBlocks(p, i, size);
      if (skip.ended) return skip.at;
      i = skip.at;
      byteWiseUntil = i + 64;
    }
#endif
    i = findStop<RawStringStops>(p, i, size);
    if (i >= size) return syntaxError(text, i);
    if (p[i] == '"') return i + 1;
    if (p[i] < 0x20) return syntaxError(text, i, " in string");
    // An escape.
    if (i + 1 >= size) return syntaxError(text, i + 1);
    const unsigned char escaped = p[i + 1];
    if (escaped == 'u') {
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (k >= size || hexValue(p[k]) < 0) return syntaxError(text, k, " in \\u escape");
      }
      i += 6;
    } else if (escaped == '"' || escaped == '\\' || escaped == '/' || escaped == 'b' || escaped == 'f' ||
               escaped == 'n' || escaped == 'r' || escaped == 't') {
      i += 2;
    } else {
      return syntaxError(text, i + 1, " in escape");
    }
  }
}

Result<std::size_t> skipNumber(std::string_view text, std::size_t i) {
  const std::size_t size = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto digits = [&]() -> Result<std::size_t> {
    if (i >= size || !isDigit(at(i))) return syntaxError(text, i, " in number");
    while (i < size && isDigit(at(i))) ++i;
    return i;
  };
  if (at(i) == '-') ++i;
  if (i < size && at(i) == '0') {
    ++i;
  } else if (auto end = digits(); !end) {
    return end;
  }
  if (i < size && at(i) == '.') {
    ++i;
    if (auto end = digits(); !end) return end;
  }
  if (i < size && (at(i) == 'e' || at(i) == 'E')) {
    ++i;
    if (i < size && (at(i) == '+' || at(i) == '-')) ++i;
    if (auto end = digits(); !end) return end;
  }
  return i;
}

Result<std::size_t> skipLiteral(std::string_view text, std::size_t i, std::string_view literal) {
  for (std::size_t k = 0; k < literal.size(); ++k) {
    if (i + k >= text.size() || text[i + k] != literal[k]) return syntaxError(text, i + k);
  }
  return i + literal.size();
}

// Skips a member name and its colon, from the opening quote; returns the offset
// after the colon.
Result<std::size_t> skipMemberName(std::string_view text, std::size_t i) {
  if (i >= text.size() || text[i] != '"') return syntaxError(text, i, " looking for a member name");
  auto end = skipString(text, i);
  if (!end) return end;
  i = skipWhitespace(text, *end);
  if (i >= text.size() || text[i] != ':') return syntaxError(text, i, " after a member name");
  return i + 1;
}

// Skips one whole value; `depth` counts the containers already open around it.
Result<std::size_t> skipValue(std::string_view text, std::size_t i, std::size_t depth) {
  std::vector<char> open;  // '{' or '[' for each container entered here
  for (;;) {
    // A value starts at i (after whitespace).
    i = skipWhitespace(text, i);
    if (i >= text.size()) return syntaxError(text, i);
    bool ended = true;  // whether the value is already complete
    switch (text[i]) {
      case '{':
      case '[': {
        if (depth + open.size() + 1 > maxDepth) return tooDeep();
        const char bracket = text[i];
        open.push_back(bracket);
        i = skipWhitespace(text, i + 1);
        if (i < text.size() && text[i] == (bracket == '{' ? '}' : ']')) {
          open.pop_back();
          ++i;
        } else if (bracket == '{') {
          auto afterName = skipMemberName(text, i);
          if (!afterName) return afterName;
          i = *afterName;
          ended = false;
        } else {
          ended = false;
        }
        break;
      }
      case '"': {
        auto end = skipString(text, i);
        if (!end) return end;
        i = *end;
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        auto end = skipLiteral(text, i, text[i] == 't' ? "true" : text[i] == 'f' ? "false" : "null");
        if (!end) return end;
        i = *end;
        break;
      }
      default: {
        if (text[i] != '-' && !isDigit(static_cast<unsigned char>(text[i]))) {
          return syntaxError(text, i, " looking for a value");
        }
        auto end = skipNumber(text, i);
        if (!end) return end;
        i = *end;
        break;
      }
    }
    // After a complete value: close containers or move on to the next element.
    while (ended) {
      if (open.empty()) return i;
      i = skipWhitespace(text, i);
      if (i >= text.size()) return syntaxError(text, i);
      const char c = text[i];
      if (c == (open.back() == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else if (c == ',') {
        i = skipWhitespace(text, i + 1);
        if (open.back() == '{') {
          auto afterName = skipMemberName(text, i);
          if (!afterName) return afterName;
          i = *afterName;
        }
        ended = false;
      } else {
        return syntaxError(text, i, open.back() == '{' ? " after an object member" : " after an array element");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writing.

// How each ASCII byte is written: most as they are, the rest as escapes.
constexpr std::array<Escape, 128> makeEscapes() {
  std::array<Escape, 128> table{};
  constexpr char hexDigits[] = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    auto& entry = table[c];
    auto set = [&](std::string_view text) {
      for (std::size_t k = 0; k < text.size(); ++k) entry.text[k] = text[k];
      entry.length = static_cast<std::uint8_t>(text.size());
    };
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      set("\\u00");
      entry.text[4] = hexDigits[c >> 4];
      entry.text[5] = hexDigits[c & 0xF];
      entry.length = 6;
    } else {
      entry.text[0] = static_cast<char>(c);
      entry.length = 1;
    }
    switch (c) {
      case '"': set("\\\""); break;
      case '\\': set("\\\\"); break;
      case '\b': set("\\b"); break;
      case '\t': set("\\t"); break;
      case '\n': set("\\n"); break;
      case '\f': set("\\f"); break;
      case '\r': set("\\r"); break;
      default: break;
    }
  }
  return table;
}

constexpr std::array<Escape, 128> escapes = makeEscapes();
constexpr Escape lineSeparatorEscape = {"\\u2028", 6};
constexpr Escape paragraphSeparatorEscape = {"\\u2029", 6};
constexpr Escape replacementEscape = {"\\ufffd", 6};

// ---------------------------------------------------------------------------
// Simple case folding: each character maps to one representative of its case
// class, taken from the Unicode simple (one-to-one) folds. Covered: ASCII, Latin-1,
// Latin Extended-A, Greek and Coptic, Cyrillic with its supplement and extension C,
// and the letter-like symbols that fold into these blocks (KELVIN SIGN to 'k',
// ANGSTROM SIGN to 'å', OHM SIGN to 'ω'). LATIN SMALL LETTER LONG S folds to 's'.

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  auto evenToOdd = [&](char32_t first, char32_t last) { return c >= first && c <= last && (c - first) % 2 == 0; };
  // Latin-1 Supplement.
  if (c == 0xB5) return 0x3BC;
  if ((c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 0x20;
  // Latin Extended-A.
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149) return c;  // no simple fold
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if (evenToOdd(0x100, 0x12F) || evenToOdd(0x132, 0x137) || evenToOdd(0x14A, 0x177)) return c + 1;
    if (evenToOdd(0x139, 0x148) || evenToOdd(0x179, 0x17E)) return c + 1;
    return c;
  }
  // Greek and Coptic.
  if (c >= 0x345 && c <= 0x3FF) {
    switch (c) {
      case 0x345: return 0x3B9;
      case 0x37F: return 0x3F3;
      case 0x386: return 0x3AC;
      case 0x38C: return 0x3CC;
      case 0x38E: return 0x3CD;
      case 0x38F: return 0x3CE;
      case 0x3C2: return 0x3C3;
      case 0x3CF: return 0x3D7;
      case 0x3D0: return 0x3B2;
      case 0x3D1: return 0x3B8;
      case 0x3D5: return 0x3C6;
      case 0x3D6: return 0x3C0;
      case 0x3F0: return 0x3BA;
      case 0x3F1: return 0x3C1;
      case 0x3F4: return 0x3B8;
      case 0x3F5: return 0x3B5;
      case 0x3F7: return 0x3F8;
      case 0x3F9: return 0x3F2;
      case 0x3FA: return 0x3FB;
      default: break;
    }
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
    if (c >= 0x3FD) return c - 0x82;  // Ͻ Ͼ Ͽ to ͻ ͼ ͽ
    if (c == 0x370 || c == 0x372 || c == 0x376 || evenToOdd(0x3D8, 0x3EF)) return c + 1;
    return c;
  }
  // Cyrillic and Cyrillic Supplement.
  if (c >= 0x400 && c <= 0x52F) {
    if (c <= 0x40F) return c + 0x50;
    if (c <= 0x42F) return c + 0x20;
    if (c == 0x4C0) return 0x4CF;
    if (evenToOdd(0x460, 0x481) || evenToOdd(0x48A, 0x4BF) || evenToOdd(0x4D0, 0x52F)) return c + 1;
    if (c >= 0x4C1 && c <= 0x4CE && (c - 0x4C1) % 2 == 0) return c + 1;
    return c;
  }
  // Cyrillic Extended-C: old letter forms that fold to ordinary ones.
  if (c >= 0x1C80 && c <= 0x1C88) {
    static constexpr char32_t folds[] = {0x432, 0x434, 0x43E, 0x441, 0x442, 0x442, 0x44A, 0x463, 0xA64B};
    return folds[c - 0x1C80];
  }
  if (c == 0x1E9E) return 0xDF;  // capital sharp s
  if (c == 0x2126) return 0x3C9;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  return c;
}

// Reads the character at text[i] and advances i. A byte that does not start valid
// UTF-8 comes back as a value outside Unicode, distinct per byte, so two different
// stray bytes never compare equal.
char32_t nextCharacter(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (p[0] < 0x80) return ++i, p[0];
  const std::size_t length = utf8SequenceLength(p, text.size() - i);
  if (length == 0) return ++i, 0x110000 + p[0];
  char32_t c = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
  i += length;
  return c;
}

// ---------------------------------------------------------------------------
// Decoding a string, a piece at a time: plain runs (a block at a time), characters
// beyond ASCII and escapes. Each takes the input from p[i] and writes at `out`, which
// has the room decodeStringAt keeps for it.

// A string of plain ASCII (much of what bodies hold) is found by the fastest scan and
// copied once, without the stepwise sizing of decodeStringAt. Nothing when the string
// holds anything else.
std::optional<DecodedString> plainStringAt(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t stop = findStop<DecodeStops>(p, at + 1, text.size());
  if (stop >= text.size() || p[stop] != '"') return std::nullopt;
  std::string plain;
  plain.reserve(stop - at - 1);
  adviseHugePages(plain);
  plain.append(text.substr(at + 1, stop - at - 1));
  return DecodedString{std::move(plain), stop + 1};
}

// Copies the input up to the next stop or `limit`: most of it in blocks, what they
// leave byte by byte.
inline DecodeProgress decodePlainRun(const unsigned char* p, std::size_t i, std::size_t limit, std::size_t size,
                                     char* out) {
  DecodeProgress progress{i, out};
#if defined(QUORVANE_JSON_AVX2)
  if (hasAvx2) progress = decodeBlocksAvx2(p, i, limit, size, out);
#endif
  progress = decodeBlocksPortable(p, progress.i, limit, size, progress.out);
  while (progress.i < limit && !DecodeStops::is(p[progress.i])) *progress.out++ = static_cast<char>(p[progress.i++]);
  return progress;
}

// From p[i], a byte from 0x80 up: the valid UTF-8 characters that follow one another
// (text in other scripts comes in long stretches of them) until `limit` or an ASCII
// byte, or U+FFFD for a byte that starts no valid character.
inline DecodeProgress copyUtf8(const unsigned char* p, std::size_t i, std::size_t limit, std::size_t size, char* out) {
  std::size_t length;
  while ((length = utf8SequenceLength(p + i, size - i)) != 0) {
    std::memcpy(out, p + i, length);
    out += length;
    i += length;
    if (i >= limit || p[i] < 0x80) return {i, out};
  }
  std::memcpy(out, replacementUtf8.data(), replacementUtf8.size());
  return {i + 1, out + replacementUtf8.size()};
}

// From text[i], a backslash: the escape's character. A high surrogate escape directly
// followed by an escaped low one makes a pair; a surrogate on its own becomes U+FFFD.
Result<DecodeProgress> decodeEscape(std::string_view text, std::size_t i, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  auto hex4 = [&](std::size_t from) {
    unsigned value = 0;
    for (std::size_t k = from; k < from + 4; ++k) value = value * 16 + hexDigits[p[k]];
    return value;
  };
  if (i + 1 >= size) return syntaxError(text, i + 1);
  if (const char simple = simpleEscapes[p[i + 1]]; simple != 0) {
    *out = simple;
    return DecodeProgress{i + 2, out + 1};
  }
  if (p[i + 1] != 'u') return syntaxError(text, i + 1, " in escape");
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (k >= size || hexValue(p[k]) < 0) return syntaxError(text, k, " in \\u escape");
  }
  auto c32 = static_cast<char32_t>(hex4(i + 2));
  if (c32 >= 0xD800 && c32 <= 0xDBFF) {
    bool paired = i + 11 < size && p[i + 6] == '\\' && p[i + 7] == 'u';
    for (std::size_t k = i + 8; paired && k < i + 12; ++k) paired = hexValue(p[k]) >= 0;
    const char32_t low = paired ? static_cast<char32_t>(hex4(i + 8)) : 0;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      c32 = 0x10000 + ((c32 - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else {
      c32 = replacementCharacter;
    }
  } else if (c32 >= 0xDC00 && c32 <= 0xDFFF) {
    c32 = replacementCharacter;
  }
  return DecodeProgress{i + 6, writeUtf8(out, c32)};
}

// The rest of a string from text[from], just past its opening quote or within it.
Result<DecodedString> decodeStringFrom(std::string_view text, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // The text is decoded straight into the result, which reserves the room of the rest
  // of the text (a body is most of a message) but is sized, and its pages touched, a
  // step at a time as it is written. A stop writes at most four bytes, so the input is
  // read up to `limit`, which leaves that much room beyond a byte-for-byte copy.
  std::string decoded;
  decoded.reserve(size - from + 1);
  adviseHugePages(decoded);
  DecodeProgress progress{from, decoded.data()};
  for (;;) {
    const auto written = static_cast<std::size_t>(progress.out - decoded.data());
    if (decoded.size() - written < std::min(size - progress.i, decodeStep) + stopRoom) {
      decoded.resize(written + std::min(size - progress.i, decodeStep) + stopRoom);
      progress.out = decoded.data() + written;
    }
    const std::size_t limit = std::min(size, progress.i + (decoded.size() - written) - stopRoom);
    progress = decodePlainRun(p, progress.i, limit, size, progress.out);
    if (progress.i >= size) return syntaxError(text, progress.i);
    if (progress.i >= limit) continue;  // for more room
    const unsigned char c = p[progress.i];
    if (c >= 0x80) {
      progress = copyUtf8(p, progress.i, limit, size, progress.out);
    } else if (c == '"') {
      decoded.resize(static_cast<std::size_t>(progress.out - decoded.data()));
      // A string early in a large message was given the room of the whole rest.
      if (decoded.capacity() > 2 * decoded.size() + wastedRoom) decoded.shrink_to_fit();
      return DecodedString{std::move(decoded), progress.i + 1};
    } else if (c < 0x20) {
      return syntaxError(text, progress.i, " in string");
    } else {
      auto escaped = decodeEscape(text, progress.i, progress.out);
      if (!escaped) return Error{escaped.error()};
      progress = *escaped;
    }
  }
}

// The string value at text[at] decoded where it lies, from just past its opening quote
// on (`base` is text's own storage), with the offset past its closing quote. The
// output never passes the input still to be read: no piece writes more than it reads
// but a replacement character, which is written while there is room for it and
// otherwise ends the decoding in place (the rest is decoded beside it). A plain run is
// left where it is until an escape has put the output behind the input. Whole blocks,
// copied before their stops are looked at, run only where what they write stays
// clear of what they will read.
Result<std::pair<PlacedString, std::size_t>> placeStringAt(char* base, std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (at >= size || p[at] != '"') return syntaxError(text, at);
  constexpr std::size_t blockClearance = 2 * 32 + stopRoom;
  PlacedString placed{.from = at + 1, .length = 0, .rest = {}};
  DecodeProgress progress{at + 1, base + at + 1};
  auto ahead = [&] { return static_cast<std::size_t>(base + progress.i - progress.out); };
  auto placedLength = [&] { return static_cast<std::size_t>(progress.out - (base + placed.from)); };
  for (;;) {
    if (ahead() >= blockClearance) {
      progress = decodePlainRun(p, progress.i, size, size, progress.out);
    } else {
      const std::size_t stop = findStop<DecodeStops>(p, progress.i, size);
      if (ahead() != 0) std::memmove(progress.out, p + progress.i, stop - progress.i);
      progress.out += stop - progress.i;
      progress.i = stop;
    }
    if (progress.i >= size) return syntaxError(text, progress.i);
    const unsigned char c = p[progress.i];
    if (c == '"') {
      placed.length = placedLength();
      return std::pair(std::move(placed), progress.i + 1);
    }
    if (c < 0x20) return syntaxError(text, progress.i, " in string");
    if (c == '\\') {
      auto escaped = decodeEscape(text, progress.i, progress.out);
      if (!escaped) return Error{escaped.error()};
      progress = *escaped;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p + progress.i, size - progress.i);
    if (length != 0) {
      for (std::size_t k = 0; k < length; ++k) *progress.out++ = static_cast<char>(p[progress.i++]);
      continue;
    }
    if (ahead() + 1 < replacementUtf8.size()) {
      auto rest = decodeStringFrom(text, progress.i);
      if (!rest) return Error{rest.error()};
      placed.length = placedLength();
      placed.rest = std::move(rest->text);
      return std::pair(std::move(placed), rest->end);
    }
    for (const char byte : replacementUtf8) *progress.out++ = byte;
    ++progress.i;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Status visitObject(std::string_view text, const MemberVisitor& visit) {
  return visitObject(text, nullptr, [&](std::string name, std::string_view value, std::optional<std::string>) {
    return visit(std::move(name), value);
  });
}

namespace {

// The members of an object, each string value that `decodes` picks decoded by
// `decodeAt`, which gives the decoded value and the offset past it.
template <class Decoded, class DecodeAt, class Visit>
Status visitMembers(std::string_view text, const DecodeChoice& decodes, const DecodeAt& decodeAt, const Visit& visit) {
  std::size_t i = skipWhitespace(text, 0);
  if (i >= text.size()) return syntaxError(text, i);
  if (text[i] == 'n') {
    auto end = skipLiteral(text, i, "null");
    if (!end) return Error{end.error()};
    return Status{};
  }
  if (text[i] != '{') {
    // Malformed input is reported as such before its kind is.
    auto end = skipValue(text, i, 0);
    if (!end) return Error{end.error()};
    return Error{std::string("json: cannot read ") + kindName(kindOf(text.substr(i))) + " as object"};
  }
  i = skipWhitespace(text, i + 1);
  if (i < text.size() && text[i] == '}') return Status{};
  for (;;) {
    if (i >= text.size() || text[i] != '"') return syntaxError(text, i, " looking for a member name");
    auto nameEnd = skipString(text, i);
    if (!nameEnd) return Error{nameEnd.error()};
    auto name = decodeString(text.substr(i, *nameEnd - i));
    if (!name) return Error{name.error()};
    i = skipWhitespace(text, *nameEnd);
    if (i >= text.size() || text[i] != ':') return syntaxError(text, i, " after a member name");
    i = skipWhitespace(text, i + 1);
    std::optional<Decoded> decoded;
    std::size_t valueEnd = 0;
    if (decodes && i < text.size() && text[i] == '"' && decodes(*name)) {
      auto string = decodeAt(i);
      if (!string) return Error{string.error()};
      valueEnd = string->second;
      decoded = std::move(string->first);
    } else {
      auto end = skipValue(text, i, 1);
      if (!end) return Error{end.error()};
      valueEnd = *end;
    }
    Status visited = visit(std::move(*name), text.substr(i, valueEnd - i), std::move(decoded));
    if (!visited) return visited;
    i = skipWhitespace(text, valueEnd);
    if (i >= text.size()) return syntaxError(text, i);
    if (text[i] == '}') return Status{};
    if (text[i] != ',') return syntaxError(text, i, " after an object member");
    i = skipWhitespace(text, i + 1);
  }
}

}  // namespace

Status visitObject(std::string_view text, const DecodeChoice& decodes, const DecodingVisitor& visit) {
  auto decodeAt = [&](std::size_t at) -> Result<std::pair<std::string, std::size_t>> {
    auto string = decodeStringAt(text, at);
    if (!string) return Error{string.error()};
    return std::pair(std::move(string->text), string->end);
  };
  return visitMembers<std::string>(text, decodes, decodeAt, visit);
}

Status visitObject(ByteBuffer& text, const DecodeChoice& decodes, const PlacingVisitor& visit) {
  auto decodeAt = [&](std::size_t at) { return placeStringAt(text.data(), text.view(), at); };
  return visitMembers<PlacedString>(text.view(), decodes, decodeAt, visit);
}

Status visitArray(std::string_view rawArray, const ElementVisitor& visit) {
  std::size_t i = skipWhitespace(rawArray, 0);
  if (i >= rawArray.size() || rawArray[i] != '[') {
    return Error{std::string("json: cannot read ") + kindName(kindOf(rawArray.substr(std::min(i, rawArray.size())))) +
                 " as array"};
  }
  i = skipWhitespace(rawArray, i + 1);
  if (i < rawArray.size() && rawArray[i] == ']') return Status{};
  for (;;) {
    auto end = skipValue(rawArray, i, 1);
    if (!end) return Error{end.error()};
    Status visited = visit(rawArray.substr(i, *end - i));
    if (!visited) return visited;
    i = skipWhitespace(rawArray, *end);
    if (i >= rawArray.size()) return syntaxError(rawArray, i);
    if (rawArray[i] == ']') return Status{};
    if (rawArray[i] != ',') return syntaxError(rawArray, i, " after an array element");
    i = skipWhitespace(rawArray, i + 1);
  }
}

Result<std::vector<Member>> parseObject(std::string_view text) {
  std::vector<Member> members;
  Status visited = visitObject(text, [&](std::string name, std::string_view value) {
    members.push_back({std::move(name), value});
    return Status{};
  });
  if (!visited) return Error{visited.error()};
  return members;
}

Kind kindOf(std::string_view rawValue) {
  if (rawValue.empty()) return Kind::null;
  switch (rawValue[0]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return Kind::number;
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::number: return "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "value";
}

Result<std::string> decodeString(std::string_view rawValue) {
  if (kindOf(rawValue) != Kind::string) {
    return Error{std::string("json: cannot read ") + kindName(kindOf(rawValue)) + " as string"};
  }
  const auto* p = reinterpret_cast<const unsigned char*>(rawValue.data());
  const std::size_t size = rawValue.size();
  // Most short strings (names, header values, identifiers) hold nothing to decode:
  // plain ASCII up to the closing quote is copied at once.
  if (size <= shortString && findStop<DecodeStops>(p, 1, size) == size - 1 && p[size - 1] == '"') {
    return std::string(rawValue.substr(1, size - 2));
  }
  auto decoded = decodeStringAt(rawValue, 0);
  if (!decoded) return Error{decoded.error()};
  if (decoded->end != size) return syntaxError(rawValue, decoded->end, " after a string");
  return std::move(decoded->text);
}

Result<DecodedString> decodeStringAt(std::string_view text, std::size_t at) {
  if (auto plain = plainStringAt(text, at)) return std::move(*plain);
  return decodeStringFrom(text, at + 1);
}

void keepPlaced(ByteBuffer& buffer, const PlacedString& placed) {
  buffer.truncate(placed.from + placed.length);
  buffer.append(placed.rest);
  buffer.dropFront(placed.from);
}

Status decodeStringInPlace(ByteBuffer& buffer, std::size_t at) {
  auto placed = placeStringAt(buffer.data(), buffer.view(), at);
  if (!placed) return Error{placed.error()};
  keepPlaced(buffer, placed->first);
  return Status{};
}

// Writes the escape of the ASCII byte p[i], then, while escapes come close together
// (markup, code, text with quotes), whole blocks of sixteen bytes: each block is
// stored at once and every escape in it is written over its byte, followed by the
// rest of the block again. Stops before a block without escapes (long plain runs are
// the caller's) and at the first non-ASCII byte. Returns where it stopped.
std::size_t writeCloseEscapes(PieceWriter& out, const unsigned char* p, std::size_t i, std::size_t size) {
  out.put(escapes[p[i]]);
  ++i;
#if defined(__SSE2__)
  constexpr std::size_t blocks = 4;
  // Each block writes at most sixteen six-byte escapes, plus a sixteen-byte store past the end.
  static_assert(blocks * (16 * 6 + 16) <= PieceWriter::largestRoom);
  char* to = out.room(blocks * (16 * 6 + 16));
  const char* const start = to;
  for (std::size_t block = 0; block < blocks && i + 32 <= size; ++block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    const unsigned limit = high ? static_cast<unsigned>(std::countr_zero(high)) : 16;
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(EncodeStops::in(bytes))) & ((1u << limit) - 1);
    if (found == 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    unsigned done = 0;
    while (found) {
      const auto at = static_cast<unsigned>(std::countr_zero(found));
      found &= found - 1;
      to += at - done;
      const Escape& piece = escapes[p[i + at]];
      std::memcpy(to, piece.text, sizeof piece.text);
      to += piece.length;
      done = at + 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + done)));
    }
    to += limit - done;
    i += limit;
    if (limit < 16) break;
  }
  out.advance(static_cast<std::size_t>(to - start));
#endif
  return i;
}

namespace {

void appendCharacters(PieceWriter& out, std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  auto flushRun = [&] { out.putRun(value.data(), run, i, size); };
  for (;;) {
    i = findStop<EncodeStops>(p, i, size);
    if (i >= size) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // U+2028 and U+2029 end lines in JavaScript, so they never go out raw.
      std::size_t length;
      bool lineSeparator = false;
      while ((length = utf8SequenceLength(p + i, size - i)) != 0) {
        lineSeparator = length == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
        if (lineSeparator) break;
        i += length;
        if (i >= size || p[i] < 0x80) break;
      }
      if (length != 0 && !lineSeparator) continue;
      flushRun();
      if (lineSeparator) {
        out.put(p[i + 2] == 0xA8 ? lineSeparatorEscape : paragraphSeparatorEscape);
        i += 3;
      } else {
        out.put(replacementEscape);
        ++i;
      }
      run = i;
      continue;
    }
    flushRun();
    i = writeCloseEscapes(out, p, i, size);
    run = i;
  }
  flushRun();
}

}  // namespace

void Sink::write(const char* data, std::size_t size) {
  while (size > 0) {
    if (next == end) renew(1);
    const std::size_t piece = std::min(size, static_cast<std::size_t>(end - next));
    std::memcpy(next, data, piece);
    next += piece;
    data += piece;
    size -= piece;
  }
}

void appendString(Sink& sink, std::string_view text) {
  PieceWriter out{sink};
  out.put('"');
  appendCharacters(out, text);
  out.put('"');
}

void appendStringCharacters(Sink& sink, std::string_view text) {
  PieceWriter out{sink};
  appendCharacters(out, text);
}

std::size_t characterBoundary(std::string_view text, std::size_t near) {
  if (near >= text.size()) return text.size();
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  // A character is at most four bytes: its start is at most three bytes back.
  std::size_t at = near;
  for (int back = 0; back < 3 && at > 0 && continuation(at); ++back) --at;
  return continuation(at) ? near : at;
}

void appendString(std::string& text, std::string_view value) {
  text.reserve(text.size() + value.size() + 2);
  StringSink sink(text);
  appendString(sink, value);
  sink.flush();
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (simpleFold(nextCharacter(a, i)) != simpleFold(nextCharacter(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace quorvane::json
