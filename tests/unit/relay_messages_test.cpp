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

const TunnelExtensions allExtensions{.binaryBodies = true, .fieldLists = true, .manualRedirects = true};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

DecodedMessage decode(std::string_view message, const TunnelExtensions& inUse) {
  ByteBuffer text(message);
  return decodeClientMessage(text, inUse);
}

// The body a message carries, decoded from "body" or "bodyBase64".
std::string bodyOf(const std::string& message) {
  DecodedMessage decoded = decode(
      R"({"type":"response","requestId":"r","status":200,)" + message.substr(message.find("\"body")), allExtensions);
  return decoded.response ? std::string(decoded.response->body.view()) : "(" + decoded.response.error() + ")";
}

// A message written in frames must be the message written at once, wherever the
// frames end: inside a run of escapes, inside a character of several bytes, beside a
// byte that is not UTF-8, inside a group of base64.
TEST(RequestWriter, PiecesMakeTheWholeMessageWhereverTheyEnd) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"plain", repeated("abcdefgh", 3000)},
      {"escapes", repeated("<\"\\\n", 5000)},
      {"three-byte characters", repeated("\xE2\x82\xAC", 7001)},
      {"four-byte characters", "x" + repeated("\xF0\x9F\x98\x80", 6000)},
      {"invalid bytes", repeated("a\xFF\xC3", 4000) + "\xE2\x82"},
      {"line separators", repeated("\xE2\x80\xA8z", 3000)},
      {"all byte values", repeated(std::string("\x00", 1) + "\x01\x7F\x80\xBF\xC0\xFE\xFF", 2000)},
  };
  for (const auto& testCase : cases) {
    TunnelRequest request{
        "req_1", "POST", "/p", {{"q", "1"}}, {{"Content-Type", "text/plain"}}, share(ByteBuffer(testCase.body))};
    for (const TunnelExtensions& inUse : {TunnelExtensions{}, allExtensions}) {
      const std::string whole = encodeRequest(request, inUse);
      for (std::size_t least : {1, 100, 4095, 4096, 5000, 65536}) {
        RequestWriter writer(request, inUse);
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
      ASSERT_TRUE(json::parseObject(whole)) << testCase.name;
      // The plain format can carry only text; with binary bodies every byte arrives.
      if (inUse.binaryBodies || isValidUtf8(testCase.body)) EXPECT_EQ(bodyOf(whole), testCase.body) << testCase.name;
    }
  }
}

// The members each extension adds to a request, and none without it.
TEST(RequestWriter, ExtensionMembersOnlyWhereAccepted) {
  TunnelRequest request{"r",
                        "POST",
                        "/login",
                        {},
                        {{"Cookie", "a=1"}, {"Accept", "*/*"}, {"cookie", "b=2"}, {"Cookie", ""}},
                        share(ByteBuffer("\xFF")),
                        true};
  const std::string head = R"({"type":"request","requestId":"r","method":"POST","path":"/login","queryParams":{},)"
                           R"("headers":{"Cookie":"a=1","Accept":"*/*"})";
  struct Case {
    TunnelExtensions inUse;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {{}, R"(,"body":"\ufffd"})"},
      {{.binaryBodies = true}, R"(,"bodyBase64":"/w=="})"},
      {{.fieldLists = true}, R"(,"headerLists":{"Cookie":["a=1","b=2",""]},"body":"\ufffd"})"},
      {{.manualRedirects = true}, R"(,"redirects":"manual","body":"\ufffd"})"},
      {allExtensions, R"(,"headerLists":{"Cookie":["a=1","b=2",""]},"redirects":"manual","bodyBase64":"/w=="})"},
  };
  for (const auto& testCase : cases) EXPECT_EQ(encodeRequest(request, testCase.inUse), head + testCase.rest);
  request.manualRedirects = false;
  EXPECT_EQ(encodeRequest(request, allExtensions),
            head + R"(,"headerLists":{"Cookie":["a=1","b=2",""]},"bodyBase64":"/w=="})");
  request.body = share(ByteBuffer("{\"text\":\"é\"}"));
  EXPECT_EQ(encodeRequest(request, {.binaryBodies = true}), head + R"(,"body":"{\"text\":\"é\"}"})");
}

TEST(ClientMessage, ResponseMembersOfTheExtensions) {
  const std::string start =
      R"({"type":"response","requestId":"r","status":302,"headers":{"Location":"/","Set-Cookie":"a=1"})";
  struct Case {
    const char* name;
    std::string rest;
    TunnelExtensions inUse;
    FieldList headers;  // or the error
    std::string bodyOrError;
    bool ok = true;
  };
  const FieldList plainHeaders{{"Location", "/"}, {"Set-Cookie", "a=1"}};
  const std::vector<Case> cases = {
      {"plain", R"(,"body":"x"})", {}, plainHeaders, "x"},
      {"base64", R"(,"bodyBase64":"AP8="})", allExtensions, plainHeaders, std::string("\x00\xFF", 2)},
      {"base64 wins over body", R"(,"body":"x","bodyBase64":"/w=="})", allExtensions, plainHeaders, "\xFF"},
      {"escaped base64", R"(,"bodyBase64":"\/w=="})", allExtensions, plainHeaders, "\xFF"},
      {"empty base64", R"(,"bodyBase64":""})", allExtensions, plainHeaders, ""},
      {"null base64", R"(,"bodyBase64":null,"body":"x"})", allExtensions, plainHeaders, "x"},
      {"base64 not accepted", R"(,"body":"x","bodyBase64":"/w=="})", {.fieldLists = true}, plainHeaders, "x"},
      {"malformed base64",
       R"(,"bodyBase64":"/w="})",
       allExtensions,
       {},
       "bodyBase64: invalid base64: length 3 is not a multiple of 4 (padding required)",
       false},
      {"base64 not a string",
       R"(,"bodyBase64":7})",
       allExtensions,
       {},
       "\"bodyBase64\" is a number, not a string",
       false},
      {"lists",
       R"(,"headerLists":{"set-cookie":["a=1","b=2; Path=/",null,""]}})",
       allExtensions,
       {{"Location", "/"},
        {"set-cookie", "a=1"},
        {"set-cookie", "b=2; Path=/"},
        {"set-cookie", ""},
        {"set-cookie", ""}},
       ""},
      {"a list of a name not in headers",
       R"(,"headerLists":{"Vary":["a","b"]}})",
       allExtensions,
       {{"Location", "/"}, {"Set-Cookie", "a=1"}, {"Vary", "a"}, {"Vary", "b"}},
       ""},
      {"an empty or null list keeps headers", R"(,"headerLists":{"Set-Cookie":[],"Location":null}})", allExtensions,
       plainHeaders, ""},
      {"lists not accepted", R"(,"headerLists":{"Set-Cookie":["a","b"]}})", {.binaryBodies = true}, plainHeaders, ""},
      {"lists not an object",
       R"(,"headerLists":[]})",
       allExtensions,
       {},
       "\"headerLists\" is a array, not an object",
       false},
      {"a list not an array",
       R"(,"headerLists":{"Set-Cookie":"a"}})",
       allExtensions,
       {},
       "header list \"Set-Cookie\" is a string, not an array",
       false},
      {"a value not a string",
       R"(,"headerLists":{"Set-Cookie":["a",1]}})",
       allExtensions,
       {},
       "header list \"Set-Cookie\": a value is a number, not a string",
       false},
  };
  for (const auto& testCase : cases) {
    DecodedMessage decoded = decode(start + testCase.rest, testCase.inUse);
    EXPECT_EQ(decoded.requestId, "r") << testCase.name;
    EXPECT_FALSE(decoded.accepted) << testCase.name;
    ASSERT_EQ(decoded.response.ok(), testCase.ok) << testCase.name;
    if (!testCase.ok) {
      EXPECT_EQ(decoded.response.error(), testCase.bodyOrError) << testCase.name;
      continue;
    }
    EXPECT_EQ(decoded.response->headers, testCase.headers) << testCase.name;
    EXPECT_EQ(decoded.response->body.view(), testCase.bodyOrError) << testCase.name;
  }
}

TEST(ClientMessage, AcceptedExtensions) {
  struct Case {
    std::string message;
    std::optional<std::string> names;  // none: not read as an extensions message
  };
  const std::vector<Case> cases = {
      {R"({"type":"extensions","accepted":["binary-bodies","field-lists","manual-redirects"]})",
       "binary-bodies, field-lists, manual-redirects"},
      {R"({"type":"extensions","accepted":["Field-Lists","compression-9"]})", "field-lists"},
      {R"({"type":"extensions","accepted":[]})", ""},
      {R"({"type":"extensions","accepted":"binary-bodies"})", std::nullopt},
      {R"({"type":"extensions","accepted":[1]})", std::nullopt},
      {R"({"type":"extensions"})", std::nullopt},
  };
  for (const auto& testCase : cases) {
    DecodedMessage decoded = decode(testCase.message, {});
    ASSERT_EQ(decoded.accepted.has_value(), testCase.names.has_value()) << testCase.message;
    if (decoded.accepted) EXPECT_EQ(extensionNames(*decoded.accepted), *testCase.names) << testCase.message;
    EXPECT_FALSE(decoded.response) << testCase.message;
  }
}

}  // namespace
