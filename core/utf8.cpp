/*
 * Finds where valid UTF-8 ends by alternating two scans: blocks of pure ASCII are skipped whole,
 * and other stretches are stepped through one sequence at a time.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane {

std::size_t validUtf8Length(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    while (i + 16 <= size && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) i += 16;
#endif
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      // A set top bit marks a non-ASCII byte, whatever the byte order.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // Up to the next run of ASCII long enough to be worth the word scan.
    for (const std::size_t stop = i + 8; i < size && i < stop;) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = utf8SequenceLength(p + i, size - i);
      // i still points at the sequence's first byte, so "a\xC3" gives 1.
      if (length == 0) return i;
      i += length;
    }
  }
  return i;
}

}  // namespace quorvane
