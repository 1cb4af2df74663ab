#pragma once
// Reads one answer of the local server (or of a redirect target): the status, the
// fields as the forwarder reports them (canonical names, the first value of each but
// Content-Encoding, whose lines are joined; no Transfer-Encoding; trailer fields
// dropped), and the body. The body grows with the bytes that arrive and
// is never reserved from an announced length; a gzip body the client asked for is
// decoded as it arrives. Every size has a bound, and going past one is an error with
// a text that says which.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "cli/forwarder/gzip.hpp"
#include "cli/tunnel/messages.hpp"

namespace quorvane {

// The largest body an answer may have, after gzip decoding. Replies travel as whole
// JSON messages held in memory, so there has to be one; 100 MiB bodies pass.
inline constexpr std::size_t maxAnswerBody = 256 * 1024 * 1024;
// The whole header of an answer, and one field line (name and value) of it.
inline constexpr std::size_t maxAnswerHeader = 1024 * 1024;
inline constexpr std::size_t maxAnswerField = 64 * 1024 - 1;
// What of a chunked body waits unparsed: a chunk-size line with its extensions, or
// the last chunk with the trailer section, counted whole like the header.
inline constexpr std::size_t maxChunkFraming = 64 * 1024;

class AnswerParser : public boost::beast::http::basic_parser<false> {
 public:
  using error_code = boost::beast::error_code;

  // `decodeGzip`: the client asked for gzip, so a gzip body is handed over decoded
  // (and Content-Encoding and Content-Length are left out of the fields).
  // `keepFieldLists`: every value of a field that comes more than once is kept in
  // headerLists too.
  explicit AnswerParser(bool decodeGzip, bool keepFieldLists = false);

  // put() with the bounds of chunk framing: use this instead. Returns the bytes used;
  // http::error::need_more asks for the rest, unused bytes included, once more arrive.
  std::size_t feed(boost::asio::const_buffer bytes, error_code& ec);

  int status = 0;
  FieldMap headers;
  FieldLists headerLists;
  std::string location;
  ByteBuffer body;
  // Set when a callback refused the input: why, in words.
  std::string failure;

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  std::size_t on_body_impl(string_view bytes, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view bytes, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void append(string_view bytes, error_code& ec);
  void fail(std::string why, error_code& ec);

  bool decodeGzip_;
  bool keepFieldLists_;
  std::string contentEncoding_;  // every Content-Encoding line, joined
  std::size_t trailerSize_ = 0;
  std::optional<GzipDecoder> gzip_;
};

}  // namespace quorvane
