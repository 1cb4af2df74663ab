#pragma once
// Storage for messages and bodies that grows without copying what it holds.
//
// A std::string grows by allocating fresh storage and copying into it: for a body of
// tens of megabytes each step copies everything so far, and the kernel zeroes every
// fresh page before the copy lands. Here storage from 8 MiB on is mapped directly
// and grown with mremap, which moves page tables, not bytes; room beyond size() is
// handed out uninitialized, so no byte is written twice.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Copies `bytes`, which must not lie in this buffer: for short texts (error bodies,
  // control payloads, tests).
  explicit ByteBuffer(std::string_view bytes) { append(bytes); }
  ByteBuffer& operator=(std::string_view bytes) {
    clear();
    append(bytes);
    return *this;
  }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  // A copy of a body is never made by accident.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  char* data() { return data_; }
  // Never null, even before anything is stored: callers hand it to memcpy.
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

  // Room for `needed` bytes in all, growing geometrically but not past `ceiling`
  // (unless `needed` is larger). Throws std::bad_alloc when the system has no memory.
  void reserveFor(std::size_t needed, std::size_t ceiling = SIZE_MAX);
  // `length` uninitialized bytes after size(), growing as reserveFor does; commit()
  // then makes what was written part of the contents.
  std::span<char> room(std::size_t length, std::size_t ceiling = SIZE_MAX);
  void commit(std::size_t length) { size_ += length; }
  void append(const char* bytes, std::size_t length, std::size_t ceiling = SIZE_MAX);
  void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
  // Keeps the first `length` bytes (never more than there are).
  void truncate(std::size_t length) {
    if (length < size_) size_ = length;
  }
  void clear() { size_ = 0; }
  // Gives back the room beyond size() and before data(): mapped storage in place (the
  // whole pages of it, nothing copied), small storage by moving to storage of its size
  // where more than a quarter of it would go back.
  void shrinkToFit();
  // Drops the first `length` bytes (never more than there are) without moving the
  // rest: a body decoded where it lay in its message starts after the message's other
  // members. Their storage is kept until the buffer is freed or grows.
  void dropFront(std::size_t length);

  // Gives back the storage kept from the last large buffer freed (see byte_buffer.cpp),
  // once the process is idle.
  static void releaseSpareStorage();
  // Whether freed storage is kept at all (it is unless told otherwise). A program whose
  // large buffers are freed on many threads, each of which would keep its own, says
  // no before its threads start.
  static void keepSpareStorage(bool keep);

  friend bool operator==(const ByteBuffer& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) { return a.view() == b.view(); }

 private:
  void reallocate(std::size_t wanted);
  void release();
  // Moves the contents back to the start of the storage, undoing dropFront.
  void reclaimFront();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // from data_ on
  std::size_t front_ = 0;     // dropped bytes before data_, still part of the storage
  bool mapped_ = false;       // mmap'd (capacity_ is then whole pages), else malloc'd
};

// Bytes stored once and read by several owners: a body that a caller's answer, the
// message carrying it and the history hold at the same time.
using SharedBytes = std::shared_ptr<const ByteBuffer>;

inline SharedBytes share(ByteBuffer bytes) { return std::make_shared<const ByteBuffer>(std::move(bytes)); }
// The bytes, or none for a null pointer.
inline std::string_view viewOf(const SharedBytes& bytes) { return bytes ? bytes->view() : std::string_view{}; }

}  // namespace quorvane
