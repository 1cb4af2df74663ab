#include "cli/forwarder/answer_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "cli/forwarder/http_client.hpp"
#include "core/http_fields.hpp"

namespace quorvane {

namespace beast = boost::beast;
namespace http = beast::http;

AnswerParser::AnswerParser(bool decodeGzip) : decodeGzip_(decodeGzip) {
  body_limit(maxAnswerBody);
  header_limit(static_cast<std::uint32_t>(maxAnswerHeader));
  // The whole body is taken in each call: bytes of a body never wait in the read buffer.
  eager(true);
}

void AnswerParser::fail(std::string why, error_code& ec) {
  failure = std::move(why);
  ec = http::error::bad_value;
}

void AnswerParser::on_response_impl(int code, string_view, int, error_code&) { status = code; }

void AnswerParser::on_field_impl(http::field, string_view nameText, string_view value, error_code& ec) {
  if (nameText.size() + value.size() > maxAnswerField) {
    std::string name = net::canonicalFieldName(nameText.substr(0, 64));
    fail("malformed HTTP response: header field " + name + (nameText.size() > 64 ? "..." : "") + " longer than " +
             std::to_string(maxAnswerField) + " bytes",
         ec);
    return;
  }
  std::string name = net::canonicalFieldName(nameText);
  if (name == "Transfer-Encoding") return;
  if (name == "Location" && location.empty()) location = std::string(value);
  headers.emplace(std::move(name), std::string(value));  // the first value of a name stays
}

void AnswerParser::on_header_impl(error_code&) {
  auto encoding = headers.find("Content-Encoding");
  if (decodeGzip_ && encoding != headers.end() && beast::iequals(encoding->second, "gzip")) {
    gzip_.emplace();
    headers.erase(encoding);
    headers.erase("Content-Length");
  }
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

void AnswerParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t AnswerParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code& ec) {
  append(bytes, ec);
  return bytes.size();
}

void AnswerParser::on_finish_impl(error_code& ec) {
  if (!gzip_) return;
  if (Status finished = gzip_->finish(); !finished) fail(finished.error(), ec);
}

}  // namespace quorvane
