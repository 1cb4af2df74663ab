#pragma once
// Decoding of gzip-encoded answers from the local server, piece by piece as the
// body arrives, so that a small compressed body can't turn into a huge one unseen.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <zlib.h>

#include "core/byte_buffer.hpp"
#include "core/result.hpp"

namespace quorvane {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Appends what `compressed` decodes to (several gzip members are joined, zero bytes
  // after the last one are ignored). Fails on invalid data, or when `out` would grow
  // past `limit` bytes.
  Status decode(std::string_view compressed, ByteBuffer& out, std::size_t limit);
  // Fails when the data is incomplete: it must end at the end of a member, or there
  // was none (a 204, a 304 or a HEAD answer has no body to decode).
  Status finish() const;

 private:
  z_stream stream_{};
  bool started_ = false;
  bool memberEnded_ = false;
  bool padded_ = false;  // zero bytes followed the last member
  std::unique_ptr<char[]> scratch_;
};

}  // namespace quorvane
