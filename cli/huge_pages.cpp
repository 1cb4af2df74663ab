#include "cli/huge_pages.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
constexpr std::size_t smallGrowthLimit = 16 * 1024 * 1024;
const auto smallPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

}  // namespace

void adviseHugePages(std::string& buffer) {
  if (buffer.capacity() < 2 * hugePage) return;
  adviseHugePages(buffer.data() + buffer.size(), buffer.data() + buffer.capacity());
}

void adviseHugePages(char* begin, char* end) {
  if (end - begin < static_cast<std::ptrdiff_t>(2 * hugePage)) return;
  auto start = reinterpret_cast<std::uintptr_t>(begin);
  auto stop = reinterpret_cast<std::uintptr_t>(end);
  start = (start + hugePage - 1) & ~(hugePage - 1);
  stop &= ~(hugePage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes page-aligned addresses
  if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
}

void releasePages(char* begin, char* end) {
  if (end - begin < static_cast<std::ptrdiff_t>(hugePage / 2)) return;
  auto start = reinterpret_cast<std::uintptr_t>(begin);
  auto stop = reinterpret_cast<std::uintptr_t>(end);
  start = (start + smallPage - 1) & ~(smallPage - 1);
  stop &= ~(smallPage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes page-aligned addresses
  if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

void growFor(std::string& buffer, std::size_t used, std::size_t needed, std::size_t ceiling) {
  if (needed <= buffer.capacity()) return;
  // Powers of two, so that growing toward a ceiling that is one ends exactly at it:
  // the last step then copies half the ceiling instead of nearly all of it.
  // Four times while small: each step copies what is there, and room not yet
  // written costs no memory.
  const std::size_t factor = buffer.capacity() < smallGrowthLimit ? 4 : 2;
  std::size_t wanted = std::bit_ceil(std::max(needed, factor * buffer.capacity()));
  if (wanted > ceiling) wanted = std::max(needed, ceiling);
  std::string bigger;
  bigger.reserve(wanted);
  adviseHugePages(bigger);
  bigger.append(buffer.data(), std::min(used, buffer.size()));
  buffer.swap(bigger);
}

}  // namespace quorvane
