/*
 * Shrinks address ranges inward to whole pages and hands them to madvise, ignoring its result, so
 * a refused request costs only speed or memory.
 */
#include "core/huge_pages.hpp"

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvane {
namespace {

constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
const auto smallPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));

}  // namespace

void adviseHugePages(std::string& buffer) {
  if (buffer.capacity() < 2 * hugePage) return;
  adviseHugePages(buffer.data() + buffer.size(), buffer.data() + buffer.capacity());
}

void adviseHugePages(char* begin, char* end) {
  // Any 4 MiB range holds at least one whole aligned huge page; a shorter one may not.
  if (end - begin < static_cast<std::ptrdiff_t>(2 * hugePage)) return;
  auto start = reinterpret_cast<std::uintptr_t>(begin);
  auto stop = reinterpret_cast<std::uintptr_t>(end);
  // Start rounds up, stop down: 33 MiB to 39 MiB becomes 34 to 38, two huge pages.
  start = (start + hugePage - 1) & ~(hugePage - 1);
  stop &= ~(hugePage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes page-aligned addresses
  if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_HUGEPAGE);
}

void releasePages(char* begin, char* end) {
  if (end - begin < static_cast<std::ptrdiff_t>(hugePage / 2)) return;
  auto start = reinterpret_cast<std::uintptr_t>(begin);
  auto stop = reinterpret_cast<std::uintptr_t>(end);
  // Rounding inward spares neighbouring bytes that share an edge page, which MADV_DONTNEED would
  // zero.
  start = (start + smallPage - 1) & ~(smallPage - 1);
  stop &= ~(smallPage - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes page-aligned addresses
  if (stop > start) madvise(reinterpret_cast<void*>(start), stop - start, MADV_DONTNEED);
}

}  // namespace quorvane
