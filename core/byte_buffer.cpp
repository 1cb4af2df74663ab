#include "core/byte_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace quorvane {
namespace {

// Storage from this size on is mapped directly and grown in place. Below it malloc's
// heap serves: storage of a megabyte or two is freed and taken again with every
// request, and the heap hands it back without the kernel zeroing it each time.
constexpr std::size_t mappedFrom = 8 * 1024 * 1024;
constexpr std::size_t smallGrowthLimit = 16 * 1024 * 1024;
constexpr std::size_t keptUpTo = 128 * 1024 * 1024;
const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

std::size_t wholePages(std::size_t bytes) { return (bytes + pageSize - 1) & ~(pageSize - 1); }

// The mapping of the last large buffer freed, kept with its pages for the next one:
// a large request's message is freed just before its answer is read, and the answer
// just before the next message arrives. Fresh pages would each be zeroed by the
// kernel first, which costs more than the copies the bytes go through. Given back
// when the client is idle (releaseSpareStorage); a mapping larger than keptUpTo is
// never kept, since traffic that never pauses would hold it for good.
struct SpareMapping {
  char* data = nullptr;
  std::size_t capacity = 0;
  SpareMapping() = default;
  SpareMapping(const SpareMapping&) = delete;
  SpareMapping& operator=(const SpareMapping&) = delete;
  ~SpareMapping() { drop(); }
  void drop() {
    if (data != nullptr) munmap(data, capacity);
    forget();
  }
  void forget() {
    data = nullptr;
    capacity = 0;
  }
};
thread_local SpareMapping spare;
std::atomic<bool> spareKept{true};

}  // namespace

void ByteBuffer::releaseSpareStorage() { spare.drop(); }

void ByteBuffer::keepSpareStorage(bool keep) { spareKept = keep; }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      front_(std::exchange(other.front_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    front_ = std::exchange(other.front_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() {
  data_ -= front_;
  capacity_ += front_;
  front_ = 0;
  if (mapped_) {
    // The larger of the two is kept: its pages serve any smaller buffer as well.
    if (capacity_ > spare.capacity && capacity_ <= keptUpTo && spareKept.load(std::memory_order_relaxed)) {
      spare.drop();
      spare.data = data_;
      spare.capacity = capacity_;
    } else {
      munmap(data_, capacity_);
    }
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

void ByteBuffer::reserveFor(std::size_t needed, std::size_t ceiling) {
  if (needed <= capacity_) return;
  // The first storage is just what is needed: most bodies are short and arrive whole.
  // Then four times while small, twice after: growing costs no copy here, but each
  // step is a system call, and room not yet written costs no memory.
  const std::size_t factor = capacity_ < smallGrowthLimit ? 4 : 2;
  std::size_t wanted = capacity_ == 0 ? needed : std::bit_ceil(std::max(needed, factor * capacity_));
  if (wanted > ceiling) wanted = std::max(needed, ceiling);
  reallocate(wanted);
}

std::span<char> ByteBuffer::room(std::size_t length, std::size_t ceiling) {
  reserveFor(size_ + length, ceiling);
  return {data_ + size_, length};
}

void ByteBuffer::append(const char* bytes, std::size_t length, std::size_t ceiling) {
  if (length == 0) return;
  std::span<char> free = room(length, ceiling);
  std::memcpy(free.data(), bytes, length);
  size_ += length;
}

void ByteBuffer::shrinkToFit() {
  if (size_ == 0) {
    release();
    return;
  }
  char* const start = data_ - front_;
  if (!mapped_) {
    // Moved, not shrunk in place: the heap would keep the room given back as a hole
    // beside a block that may be kept for long (a body in the history). A little room
    // is not worth the copy. A failure leaves the storage as it was.
    if (front_ + capacity_ - size_ <= size_ / 4) return;
    if (auto* moved = static_cast<char*>(std::malloc(size_)); moved != nullptr) {
      std::memcpy(moved, data_, size_);
      std::free(start);
      data_ = moved;
      capacity_ = size_;
      front_ = 0;
    }
    return;
  }
  const std::size_t kept = wholePages(front_ + size_);
  if (kept < front_ + capacity_ && mremap(start, front_ + capacity_, kept, 0) != MAP_FAILED) capacity_ = kept - front_;
}

void ByteBuffer::dropFront(std::size_t length) {
  length = std::min(length, size_);
  data_ += length;
  front_ += length;
  size_ -= length;
  capacity_ -= length;
}

void ByteBuffer::reclaimFront() {
  if (front_ == 0) return;
  char* const start = data_ - front_;
  std::memmove(start, data_, size_);
  data_ = start;
  capacity_ += front_;
  front_ = 0;
}

void ByteBuffer::reallocate(std::size_t wanted) {
  reclaimFront();
  if (wanted <= capacity_) return;
  if (wanted < mappedFrom && !mapped_) {
    auto* moved = static_cast<char*>(std::realloc(data_, wanted));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = moved;
    capacity_ = wanted;
    return;
  }
  wanted = wholePages(wanted);
  void* grown = MAP_FAILED;
  if (mapped_) {
    grown = mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
  } else if (spare.data != nullptr) {
    grown = spare.capacity >= wanted ? spare.data : mremap(spare.data, spare.capacity, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
      spare.drop();
    } else {
      wanted = std::max(wanted, spare.capacity);
      spare.forget();
    }
  } else {
    grown = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  // The advice covers the whole mapping: mremap moves only a range of one kind, and
  // advice on part of it would split it in two.
  madvise(grown, wanted, MADV_HUGEPAGE);
  auto* bytes = static_cast<char*>(grown);
  if (!mapped_) {
    if (size_ > 0) std::memcpy(bytes, data_, size_);
    std::free(data_);
  }
  data_ = bytes;
  capacity_ = wanted;
  mapped_ = true;
}

}  // namespace quorvane
