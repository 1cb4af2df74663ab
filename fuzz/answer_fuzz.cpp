// The reader of local answers from arbitrary bytes: a server (or a redirect target)
// may send anything. The first input byte picks the options (gzip decoding asked for
// or not, a HEAD request, and how the rest is cut into reads); the rest is the answer,
// fed as the network would hand it over, then the end of the stream. Besides crashes,
// this checks the bounds: the body never exceeds its limit, and a refused answer says
// why when one of the reader's own checks refused it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "cli/forwarder/answer_parser.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // 1 to 128 bytes per read: single bytes too, the way a server trickling its answer
  // hands them over.
  const std::size_t piece = std::size_t{1} << (options >> 4 & 0x7);

  quorvane::AnswerParser parser((options & 1) != 0);
  if (options & 2) parser.skip(true);
  std::string pending;
  boost::beast::error_code ec;
  while (!input.empty() && !parser.is_done()) {
    std::size_t take = std::min(piece, input.size());
    pending.append(input.data(), take);
    input.remove_prefix(take);
    ec = {};
    std::size_t used = parser.feed(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec == boost::beast::http::error::need_more) continue;
    if (ec) break;
  }
  if (!ec || ec == boost::beast::http::error::need_more) {
    if (!parser.is_done() && parser.got_some()) {
      ec = {};
      parser.put_eof(ec);
    }
  }
  check(parser.body.size() <= quorvane::maxAnswerBody);
  if (!parser.failure.empty()) check(ec == boost::beast::http::error::bad_value);
  for (const auto& [name, value] : parser.headers) check(name.size() + value.size() <= quorvane::maxAnswerField);
  // Chunk framing never waits unparsed beyond its bound (plus the last read).
  if (parser.is_header_done()) check(pending.size() <= quorvane::maxChunkFraming + piece);
  return 0;
}
