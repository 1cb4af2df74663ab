#include "cli/forwarder/gzip.hpp"

#include <zlib.h>

namespace quorvane {

Result<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return Error{"gzip: can't start the decoder"};
  std::string out;
  out.resize(std::max<std::size_t>(compressed.size() * 4, 4096));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  std::size_t inputLeft = compressed.size();
  std::size_t produced = 0;
  int status = Z_OK;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    uInt inputChunk = static_cast<uInt>(std::min<std::size_t>(inputLeft, 1u << 30));
    uInt outputChunk = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    stream.avail_in = inputChunk;
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = outputChunk;
    status = inflate(&stream, Z_NO_FLUSH);
    inputLeft -= inputChunk - stream.avail_in;
    produced += outputChunk - stream.avail_out;
    if (status == Z_STREAM_END) {
      if (inputLeft == 0) break;
      inflateReset(&stream);  // another gzip member follows
      continue;
    }
    if (status == Z_BUF_ERROR && inputLeft == 0) {
      inflateEnd(&stream);
      return Error{"gzip: unexpected end of compressed data"};
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      inflateEnd(&stream);
      return Error{std::string("gzip: ") + (stream.msg ? stream.msg : "invalid compressed data")};
    }
  }
  inflateEnd(&stream);
  out.resize(produced);
  return out;
}

}  // namespace quorvane
