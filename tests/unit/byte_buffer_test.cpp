#include "core/byte_buffer.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using quorvane::ByteBuffer;

// Bytes that differ from one position to the next, so that a piece copied to the
// wrong place or lost in a move shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return bytes;
}

// Grown a piece at a time through small storage, mapped storage and its remapping,
// the contents stay exactly what was appended, for pieces of every shape.
TEST(ByteBuffer, KeepsItsContentsWhileGrowing) {
  struct Case {
    std::size_t total;
    std::size_t piece;
  };
  const Case cases[] = {{1, 1}, {100, 7}, {70'000, 4096}, {3u << 20, 65'536}, {40u << 20, 1u << 20}, {33u << 20, 4093}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string expected = pattern(c.total);
    ByteBuffer buffer;
    for (std::size_t at = 0; at < c.total; at += c.piece) {
      buffer.append(expected.data() + at, std::min(c.piece, c.total - at));
      ASSERT_LE(buffer.size(), buffer.capacity());
    }
    EXPECT_EQ(buffer.size(), c.total);
    EXPECT_TRUE(buffer == expected);
  }
}

// Room handed out is written in place; only what is committed counts.
TEST(ByteBuffer, RoomIsWrittenInPlaceAndCommitted) {
  const std::string expected = pattern(5u << 20);
  ByteBuffer buffer("head");
  std::size_t at = 0;
  while (at < expected.size()) {
    auto room = buffer.room(300'000);
    ASSERT_EQ(room.size(), 300'000u);
    const std::size_t written = std::min<std::size_t>(123'457, expected.size() - at);
    std::memcpy(room.data(), expected.data() + at, written);
    buffer.commit(written);
    at += written;
  }
  EXPECT_TRUE(buffer == "head" + expected);
  buffer.truncate(4);
  EXPECT_TRUE(buffer == "head");
  buffer.truncate(10);
  EXPECT_EQ(buffer.size(), 4u);
}

// What is kept stays unchanged, with or without a front dropped, in small and in
// mapped storage (where it stays where it is), and grows again from there.
TEST(ByteBuffer, DropsItsFrontAndShrinksInPlace) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{9u << 20}}) {
    for (const std::size_t dropped : {std::size_t{0}, std::size_t{77}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(dropped) + " dropped");
      const std::string whole = pattern(size + dropped);
      const std::string expected = whole.substr(dropped);
      ByteBuffer buffer;
      buffer.reserveFor(4 * whole.size() + 4096);
      buffer.append(whole);
      buffer.dropFront(dropped);
      const char* before = buffer.data();
      EXPECT_TRUE(buffer == expected);
      buffer.shrinkToFit();
      EXPECT_LE(buffer.capacity(), size + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
      EXPECT_GE(buffer.capacity(), size);
      if (size > (8u << 20)) EXPECT_EQ(buffer.data(), before);
      EXPECT_TRUE(buffer == expected);
      const std::string tail = pattern(3u << 20);
      buffer.append(tail);
      EXPECT_TRUE(buffer == expected + tail);
    }
  }
}

TEST(ByteBuffer, GrowsToTheCeilingNotPastIt) {
  ByteBuffer buffer;
  buffer.reserveFor(3u << 20, 5u << 20);
  EXPECT_GE(buffer.capacity(), 3u << 20);
  buffer.reserveFor(5u << 20, 5u << 20);
  EXPECT_EQ(buffer.capacity(), 5u << 20);
  // A need beyond the ceiling is still met.
  buffer.reserveFor((5u << 20) + 1, 5u << 20);
  EXPECT_GE(buffer.capacity(), (5u << 20) + 1);
}

TEST(ByteBuffer, MovesLeaveTheSourceEmpty) {
  for (std::size_t size : {std::size_t{10}, std::size_t{2} << 20}) {
    const std::string expected = pattern(size);
    ByteBuffer first(expected);
    ByteBuffer second(std::move(first));
    EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_TRUE(second == expected);
    ByteBuffer third("x");
    third = std::move(second);
    EXPECT_TRUE(third == expected);
    first.append("reused");
    EXPECT_TRUE(first == "reused");
  }
}

// Whether the page at `at` is still mapped in this process.
bool mapped(const char* at) {
  unsigned char resident = 0;
  auto page = reinterpret_cast<std::uintptr_t>(at) & ~(static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): mincore takes a page-aligned address
  return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}

// The last large storage freed is kept for the next large buffer, grown for it if
// need be, and given back on request; the larger of two freed ones is the one kept,
// up to a bound.
TEST(ByteBuffer, TheLastLargeStorageFreedServesTheNext) {
  ByteBuffer::releaseSpareStorage();
  const std::string expected = pattern(40u << 20);
  const char* first = nullptr;
  {
    ByteBuffer buffer(std::string_view(expected).substr(0, 16u << 20));
    first = buffer.data();
  }
  EXPECT_TRUE(mapped(first));
  {
    ByteBuffer smaller;
    smaller.append(std::string_view(expected).substr(0, 9u << 20));
    EXPECT_EQ(smaller.data(), first);
    EXPECT_GE(smaller.capacity(), 16u << 20);
    EXPECT_TRUE(smaller == std::string_view(expected).substr(0, 9u << 20));
  }
  {
    ByteBuffer larger;
    larger.reserveFor(40u << 20);
    EXPECT_EQ(larger.size(), 0u);
    larger.append(expected);
    EXPECT_TRUE(larger == expected);
    first = larger.data();
  }
  ByteBuffer reusing(std::string_view(expected).substr(0, 8u << 20));
  EXPECT_EQ(reusing.data(), first);
  ByteBuffer fresh(std::string_view(expected).substr(0, 8u << 20));  // nothing spare now
  EXPECT_NE(fresh.data(), first);
  reusing = ByteBuffer();
  fresh = ByteBuffer();  // freed last, but smaller than the one kept
  ByteBuffer next(std::string_view(expected).substr(0, 8u << 20));
  EXPECT_EQ(next.data(), first);
  next = ByteBuffer();
  ByteBuffer::releaseSpareStorage();
  EXPECT_FALSE(mapped(first));
  // Storage beyond 128 MiB is never kept (its room is never touched here).
  ByteBuffer huge;
  huge.reserveFor(200u << 20);
  const char* hugeData = huge.data();
  huge = ByteBuffer();
  EXPECT_FALSE(mapped(hugeData));
}

}  // namespace
