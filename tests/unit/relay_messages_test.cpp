#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "relay/tunnel/messages.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::relay;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A message written in frames must be the message written at once, wherever the
// frames end: inside a run of escapes, inside a character of several bytes, beside a
// byte that is not UTF-8.
TEST(RequestWriter, PiecesMakeTheWholeMessageWhereverTheyEnd) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"none", ""},
      {"plain", repeated("abcdefgh", 3000)},
      {"escapes", repeated("<\"\\\n", 5000)},
      {"three-byte characters", repeated("\xE2\x82\xAC", 7001)},
      {"four-byte characters", "x" + repeated("\xF0\x9F\x98\x80", 6000)},
      {"invalid bytes", repeated("a\xFF\xC3", 4000) + "\xE2\x82"},
      {"line separators", repeated("\xE2\x80\xA8z", 3000)},
  };
  for (const auto& testCase : cases) {
    TunnelRequest request{"req_1",
                          "POST",
                          "/p",
                          {{"q", "1"}},
                          {{"Content-Type", "text/plain"}},
                          std::make_shared<const std::string>(testCase.body)};
    const std::string whole = encodeRequest(request);
    for (std::size_t least : {1, 100, 4095, 4096, 5000, 65536}) {
      RequestWriter writer(request);
      std::string joined;
      std::size_t pieces = 0;
      for (bool done = false; !done && pieces < 100000; ++pieces) {
        std::string piece;
        done = writer.next(piece, least);
        EXPECT_TRUE(done || piece.size() >= least) << testCase.name << " " << least;
        joined += piece;
      }
      EXPECT_EQ(joined, whole) << testCase.name << " in pieces of at least " << least;
    }
    auto members = json::parseObject(whole);
    ASSERT_TRUE(members) << testCase.name << ": " << members.error();
    if (!isValidUtf8(testCase.body)) continue;
    std::string decoded;
    for (const auto& member : *members) {
      auto value = json::decodeString(member.value);
      if (member.name == "body" && value) decoded = *value;
    }
    EXPECT_EQ(decoded, testCase.body) << testCase.name;
  }
}

}  // namespace
