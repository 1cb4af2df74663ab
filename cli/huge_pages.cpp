#include "cli/huge_pages.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

namespace quorvane {
namespace {

constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;

}  // namespace

void adviseHugePages(std::string& buffer) {
  if (buffer.capacity() < 2 * hugePage) return;
  auto start = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
  auto end = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.capacity());
  start = (start + hugePage - 1) & ~(hugePage - 1);
  end &= ~(hugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void growFor(std::string& buffer, std::size_t used, std::size_t needed) {
  if (needed <= buffer.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(needed, 2 * buffer.capacity()));
  adviseHugePages(bigger);
  bigger.append(buffer.data(), std::min(used, buffer.size()));
  buffer.swap(bigger);
}

}  // namespace quorvane
