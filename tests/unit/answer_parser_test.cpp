/*
 * Runs AnswerParser over literal HTTP answers and checks the status, body, refusal text and fields
 * it ends up with. The chunk framing test goes through a helper that delivers the bytes in pieces
 * and carries unconsumed ones over to the next feed; the two field tests feed the whole answer in
 * one call. Each parser serves a single answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "cli/forwarder/answer_parser.hpp"

namespace {

using quorvane::AnswerParser;

struct Outcome {
  int status = 0;
  std::string body;
  std::string failure;  // the reader's own refusal; empty when it took the answer
  // False with an empty `failure` means the stream ended before the answer was complete.
  bool done = false;
};

// Feeds `wire` as a read buffer of `piece` bytes at a time would, then the end of the
// stream: what readAnswer does with a socket.
Outcome read(const std::string& wire, std::size_t piece) {
  AnswerParser parser(false);
  std::string pending;
  boost::beast::error_code ec;
  for (std::size_t at = 0; at < wire.size() && !parser.is_done();) {
    std::size_t take = std::min(piece, wire.size() - at);
    pending.append(wire, at, take);
    at += take;
    ec = {};
    // feed returns how many bytes it used. The rest stay at the front of `pending`, so a size line
    // split between reads is seen again with its next bytes attached.
    pending.erase(0, parser.feed(boost::asio::buffer(pending), ec));
    if (ec && ec != boost::beast::http::error::need_more) break;
  }
  // The end of the stream is reported only to a parser that is still waiting. The error put_eof
  // sets is not returned, so a cut answer shows only as `done` being false.
  if ((!ec || ec == boost::beast::http::error::need_more) && !parser.is_done()) {
    ec = {};
    parser.put_eof(ec);
  }
  return {parser.status, std::string(parser.body.view()), parser.failure, parser.is_done()};
}

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(AnswerParser, ChunkFramingTheSameInEveryPieceSize) {
  // The oversized cases carry 70,000 filler bytes, which passes 65,536. They still expect status
  // 200, because the head was parsed before the framing was refused.
  const std::string framing = "response chunk line or trailer larger than 65536 bytes";
  struct Case {
    std::string name;
    std::string wire;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      // Only the last chunk: after "0\r\n" the parser must not see four bytes.
      {"last chunk alone", chunkedHead + "0\r\n\r\n", {200, "", "", true}},
      {"chunks and a last chunk", chunkedHead + "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", {200, "abc", "", true}},
      {"trailer dropped", chunkedHead + "0\r\nX-T: 1\r\nLocation: /x\r\n\r\n", {200, "", "", true}},
      {"extension", chunkedHead + "1;name=value\r\nx\r\n0;last\r\n\r\n", {200, "x", "", true}},
      {"trailer past the bound",
       chunkedHead + "0\r\nX-T: " + std::string(70'000, 't') + "\r\n\r\n",
       {200, "", framing, false}},
      {"extension past the bound",
       chunkedHead + "1;" + std::string(70'000, 'e') + "\r\nx\r\n0\r\n\r\n",
       {200, "", framing, false}},
      {"size line that never ends", chunkedHead + std::string(70'000, '0'), {200, "", framing, false}},
      {"cut inside the last chunk", chunkedHead + "0\r\n\r", {200, "", "", false}},
  };
  for (const auto& c : cases) {
    // Small pieces split line ends and size lines at different offsets; 1 << 20 is longer than any
    // wire here, so it delivers everything in one read.
    for (std::size_t piece : {1, 2, 3, 7, 1 << 20}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(piece) + " bytes a read");
      Outcome got = read(c.wire, piece);
      EXPECT_EQ(got.status, c.expected.status);
      EXPECT_EQ(got.body, c.expected.body);
      EXPECT_EQ(got.failure, c.expected.failure);
      EXPECT_EQ(got.done, c.expected.done);
    }
  }
}

TEST(AnswerParser, TrailerFieldsNeverReachTheFields) {
  AnswerParser parser(true);
  std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Head: h\r\n\r\n1\r\nx\r\n0\r\n"
      "Content-Encoding: gzip\r\nSet-Cookie: s=1\r\nX-Head: t\r\n\r\n";
  boost::beast::error_code ec;
  parser.feed(boost::asio::buffer(wire), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_done());
  // X-Head stands in both head and trailer: it must stay "h", neither replaced by "t" nor joined
  // with it.
  EXPECT_EQ(parser.headers, (quorvane::FieldMap{{"X-Head", "h"}}));
  EXPECT_EQ(parser.body.view(), "x");
}

// Every value of a repeated field, when asked for; only the first otherwise.
TEST(AnswerParser, KeepsTheListsOfRepeatedFieldsWhenAsked) {
  // Repeated names differ in case and must still count as one field. The empty third Set-Cookie is
  // a value too, while X-One occurs once and so gets no list.
  const std::string wire =
      "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX-One: 1\r\nSet-Cookie:\r\n"
      "Content-Encoding: br\r\nContent-Encoding: x\r\nVia: p\r\nVIA: q\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    bool keep;
    quorvane::FieldLists lists;
  };
  const Case cases[] = {
      {false, {}}, {true, {{"Set-Cookie", {"a=1", "b=2", ""}}, {"Via", {"p", "q"}}}},  // Content-Encoding is joined
  };
  for (const auto& [keep, lists] : cases) {
    AnswerParser parser(false, keep);
    boost::beast::error_code ec;
    parser.feed(boost::asio::buffer(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The same map is expected for both values of `keep`: asking for the lists must not change the
    // plain fields.
    EXPECT_EQ(parser.headers, (quorvane::FieldMap{{"Content-Encoding", "br, x"},
                                                  {"Content-Length", "0"},
                                                  {"Set-Cookie", "a=1"},
                                                  {"Via", "p"},
                                                  {"X-One", "1"}}));
    EXPECT_EQ(parser.headerLists, lists);
  }
}

}  // namespace
