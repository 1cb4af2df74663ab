#include "cli/forwarder/answer_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "cli/forwarder/http_client.hpp"
#include "core/http_fields.hpp"
#include "core/text.hpp"

namespace quorvane {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string framingTooLarge() { return "response chunk line or trailer larger than " + sizeText(maxChunkFraming); }

}  // namespace

AnswerParser::AnswerParser(bool decodeGzip, bool keepFieldLists)
    : decodeGzip_(decodeGzip), keepFieldLists_(keepFieldLists) {
  body_limit(maxAnswerBody);
  header_limit(static_cast<std::uint32_t>(maxAnswerHeader));
  // The whole body is taken in each call: bytes of a body never wait in the read buffer.
  eager(true);
}

void AnswerParser::fail(std::string why, error_code& ec) {
  failure = std::move(why);
  ec = http::error::bad_value;
}

std::size_t AnswerParser::feed(boost::asio::const_buffer bytes, error_code& ec) {
  // Beast 1.81 asserts (in builds with assertions) when the bytes after a last chunk
  // reach it four at a time; every complete remainder of a chunked body is at least
  // "0\r\n\r\n", so fewer bytes wait for more.
  if (is_header_done() && chunked() && bytes.size() < 5) {
    ec = http::error::need_more;
    return 0;
  }
  std::size_t used = put(bytes, ec);
  // Body bytes are always taken whole: what is left is chunk framing.
  if (ec == http::error::need_more && is_header_done() && bytes.size() - used > maxChunkFraming)
    fail(framingTooLarge(), ec);
  return used;
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code& ec) {
  status = code;
  // Only these are HTTP statuses; the service can't pass on any other.
  if (code < 100 || code > 599) fail("malformed HTTP response: status " + std::to_string(code), ec);
}

namespace {

// Transfer codings that leave the body as it is once the chunks are taken apart.
bool isPlainTransferCoding(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view coding = list.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!coding.empty() && !beast::iequals(coding, "chunked") && !beast::iequals(coding, "identity")) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

void AnswerParser::on_field_impl(http::field, string_view nameText, string_view value, error_code& ec) {
  // Trailer fields come after the decisions the header made (redirect, decoding):
  // they are read within the framing bound and dropped.
  if (is_header_done()) {
    trailerSize_ += nameText.size() + value.size() + 4;
    if (trailerSize_ > maxChunkFraming) fail(framingTooLarge(), ec);
    return;
  }
  if (nameText.size() + value.size() > maxAnswerField) {
    std::string name = net::canonicalFieldName(nameText.substr(0, 64));
    fail("malformed HTTP response: header field " + name + (nameText.size() > 64 ? "..." : "") + " longer than " +
             std::to_string(maxAnswerField) + " bytes",
         ec);
    return;
  }
  std::string name = net::canonicalFieldName(nameText);
  if (name == "Transfer-Encoding") {
    // Another coding (gzip, compress) would pass on bytes no field describes.
    if (!isPlainTransferCoding(value))
      fail("unsupported Transfer-Encoding \"" + printable(value.substr(0, 64)) + "\"", ec);
    return;
  }
  if (name == "Content-Encoding") {
    // Each line is one more coding: all of them travel, so none is lost or decoded twice.
    if (!contentEncoding_.empty()) contentEncoding_ += ", ";
    contentEncoding_ += value;
    if (contentEncoding_.size() > maxAnswerField)
      fail("malformed HTTP response: header field Content-Encoding longer than " + std::to_string(maxAnswerField) +
               " bytes",
           ec);
    return;
  }
  if (name == "Location" && location.empty()) location = std::string(value);
  auto [field, added] = headers.emplace(std::move(name), std::string(value));  // the first value of a name stays
  if (added || !keepFieldLists_) return;
  // Bounded with the header: every line here is one the header limit counted.
  auto& list = headerLists[field->first];
  if (list.empty()) list.push_back(field->second);
  list.emplace_back(value);
}

void AnswerParser::on_header_impl(error_code&) {
  if (contentEncoding_.empty()) return;
  if (decodeGzip_ && beast::iequals(contentEncoding_, "gzip")) {
    gzip_.emplace();
    headers.erase("Content-Length");
    headerLists.erase("Content-Length");
    return;
  }
  headers.emplace("Content-Encoding", std::move(contentEncoding_));
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {
  // The announced length is not reserved: the body grows with what arrives, and the
  // parser's body limit already refused a length beyond maxAnswerBody.
}

void AnswerParser::append(string_view bytes, error_code& ec) {
  if (gzip_) {
    if (Status decoded = gzip_->decode(bytes, body, maxAnswerBody); !decoded) fail(decoded.error(), ec);
    return;
  }
  body.append(bytes.data(), bytes.size(), maxAnswerBody);
}

std::size_t AnswerParser::on_body_impl(string_view bytes, error_code& ec) {
  append(bytes, ec);
  return bytes.size();
}

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  // Whether a long line arrived in one read or in many, it is refused alike.
  if (extensions.size() > maxChunkFraming) fail(framingTooLarge(), ec);
}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) {
  append(bytes, ec);
  return bytes.size();
}

void AnswerParser::on_finish_impl(error_code& ec) {
  if (!gzip_) return;
  if (Status finished = gzip_->finish(); !finished) fail(finished.error(), ec);
}

}  // namespace quorvane
