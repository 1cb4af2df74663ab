#include "cli/forwarder/gzip.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quorvane {
namespace {

constexpr std::size_t scratchSize = 64 * 1024;

}  // namespace

GzipDecoder::GzipDecoder() = default;

GzipDecoder::~GzipDecoder() {
  if (started_) inflateEnd(&stream_);
}

Status GzipDecoder::decode(std::string_view compressed, ByteBuffer& out, std::size_t limit) {
  if (!started_) {
    if (inflateInit2(&stream_, 15 + 16) != Z_OK) return Error{"gzip: can't start the decoder"};
    started_ = true;
    scratch_ = std::make_unique<char[]>(scratchSize);
  }
  while (!compressed.empty()) {
    if (memberEnded_) {
      // Zero bytes after a member pad the file to a block size (tape archives, some
      // writers); gzip itself ignores them. Anything else starts another member.
      if (padded_ || compressed.front() == '\0') {
        padded_ = true;
        if (compressed.find_first_not_of('\0') != std::string_view::npos)
          return Error{"gzip: invalid data after the zero padding"};
        return Status{};
      }
      inflateReset(&stream_);  // another gzip member follows
      memberEnded_ = false;
    }
    const auto inputChunk = static_cast<uInt>(std::min<std::size_t>(compressed.size(), 1u << 30));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream_.avail_in = inputChunk;
    // Output comes in scratch-sized pieces, so the check against the limit happens
    // before any piece is kept.
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(scratch_.get());
      stream_.avail_out = scratchSize;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = scratchSize - stream_.avail_out;
      if (produced > limit - std::min(limit, out.size()))
        return Error{"gzip: decoded body larger than " + sizeText(limit)};
      out.append(scratch_.get(), produced, limit);
      if (status == Z_STREAM_END) {
        memberEnded_ = true;
        break;
      }
      if (status == Z_BUF_ERROR) break;  // needs more input
      if (status != Z_OK) return Error{std::string("gzip: ") + (stream_.msg ? stream_.msg : "invalid compressed data")};
      if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    compressed.remove_prefix(inputChunk - stream_.avail_in);
    if (!memberEnded_ && stream_.avail_in != 0) return Error{"gzip: invalid compressed data"};
  }
  return Status{};
}

Status GzipDecoder::finish() const {
  if (started_ && !memberEnded_) return Error{"gzip: unexpected end of compressed data"};
  return Status{};
}

}  // namespace quorvane
