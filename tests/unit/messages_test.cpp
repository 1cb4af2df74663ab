/*
 * Runs JSON text through readMessage and decodeRequest, and builds replies with encodeResponse,
 * encodeResponseFrames and errorBody, checking the results against exact values. Reading comes
 * first: it settles the message type and keeps the members that may match a request field, which
 * decodeRequest then turns into an IncomingRequest. The helper decode() chains these two steps and
 * stops at the first that fails. Reply tests compare exact text or parse the output again with the
 * json helpers. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tunnel/messages.hpp"
#include "tests/unit/client_frames.hpp"

namespace {

using quorvane::FieldMap;
using quorvane::IncomingRequest;
using quorvane::MessageType;
using quorvane::OutgoingResponse;
namespace json = quorvane::json;

// Reads and decodes a message as the receive loop does; the error text on failure.
struct Decoded {
  // Set only when both reading and decoding succeeded, so tests assert on it before they look
  // inside.
  std::optional<IncomingRequest> request;
  // Empty on success. A failure in readMessage carries the prefix "read: ", while one from
  // decodeRequest is passed on unchanged.
  std::string error;
};

// The prefix tells the two steps apart: a test that expects an error without "read: " also proves
// that the text was read and that decodeRequest refused it.
Decoded decode(std::string_view text) {
  auto message = quorvane::readMessage(text);
  if (!message) return {std::nullopt, "read: " + message.error()};
  auto request = quorvane::decodeRequest(*message);
  if (!request) return {std::nullopt, request.error()};
  return {*request, ""};
}

// ---------------------------------------------------------------------------
// Reading and sorting by type

TEST(MessagesRead, SortsByExactType) {
  const std::pair<std::string_view, MessageType> cases[] = {
      {R"({"type":"request"})", MessageType::request},
      {R"({"type":"ping"})", MessageType::ping},
      {R"( {"type" : "ping"} and anything after)", MessageType::ping},
      {R"({"type":"re\u0071uest"})", MessageType::request},
      {R"({"type":"ping","type":"request"})", MessageType::request},  // the last one counts
      {R"({"type":"request","type":"ping"})", MessageType::ping},
      {R"({"type":"request","type":null})", MessageType::other},
      {R"({"type":"request","type":1})", MessageType::other},
      {R"({})", MessageType::other},
      {R"(null)", MessageType::other},
      {R"({"kind":"request"})", MessageType::other},
      {R"({"type":1})", MessageType::other},
      {R"({"type":null})", MessageType::other},
      {R"({"type":["ping"]})", MessageType::other},
      {R"({"type":"Request"})", MessageType::other},
      {R"({"type":"PING"})", MessageType::other},
      {R"({"type":"ping "})", MessageType::other},
      {R"({"type":"response"})", MessageType::other},
      {R"({"Type":"request","requestId":"r1"})", MessageType::other},
      {R"({"TYPE":"ping"})", MessageType::other},
  };
  for (const auto& [text, type] : cases) {
    auto message = quorvane::readMessage(text);
    // Stops the test on failure, because the next line reaches into the message.
    ASSERT_TRUE(message.ok()) << text << " -> " << message.error();
    EXPECT_EQ(message->type, type) << text;
  }
}

TEST(MessagesRead, FailsOnWhatIsNotAnObject) {
  // Offsets count bytes from zero. In {"type":"ping",} the brace opens at 0, the name fills 1 to
  // 6, the colon is 7, the value fills 8 to 13 and the comma is 14, so the unexpected brace is at
  // 15. Input that ends too early is reported without an offset.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "json: unexpected end of input"},
      {"[{\"type\":\"ping\"}]", "json: cannot read array as object"},
      {"42", "json: cannot read number as object"},
      {"\"request\"", "json: cannot read string as object"},
      {"{\"type\":\"ping\"", "json: unexpected end of input"},
      {"{\"type\":\"ping\",}", "json: invalid character '}' looking for a member name at offset 15"},
      {"{\"headers\":{\"a\":[}}", "json: invalid character '}' looking for a value at offset 17"},
      // The body is decoded as it is read; its faults are named as anywhere else.
      {R"({"body":"a\qb"})", "json: invalid character 'q' in escape at offset 11"},
      {R"({"body":"\u12"})", "json: invalid character '\"' in \\u escape at offset 13"},
      {"{\"body\":\"a\n\"}", "json: invalid byte 0x0a in string at offset 10"},
      {R"({"body":"a"x})", "json: invalid character 'x' after an object member at offset 11"},
      {R"({"body":"ab)", "json: unexpected end of input"},
  };
  for (const auto& [text, error] : cases) {
    auto message = quorvane::readMessage(text);
    ASSERT_FALSE(message.ok()) << text;
    EXPECT_EQ(message.error(), error) << text;
  }
}

// Members that no request key can match are dropped on reading, and only the last of
// several members with one name is kept.
TEST(MessagesRead, KeepsOnlyMembersThatCanMatchAKey) {
  // "x" and "extra" match no request key and are dropped. "HEADERS" stays beside "headers" because
  // names are compared exactly here; folding them together is left to decodeRequest. The second
  // "path" takes over the place of the first, so it comes third with the value /b.
  const std::string text = R"({"x":1,"headers":{},"HEADERS":[],"path":"/a","extra":{"type":"ping"},"path":"/b"})";
  auto message = quorvane::readMessage(text);
  ASSERT_TRUE(message.ok()) << message.error();
  // One member per exact name, the last one of that name, in the order first met.
  ASSERT_EQ(message->members.size(), 3u);
  EXPECT_EQ(message->members[0].name, "headers");
  EXPECT_EQ(message->members[1].name, "HEADERS");
  EXPECT_EQ(message->members[2].name, "path");
  // The value is still raw JSON text, quotes included; decodeRequest turns it into a plain string.
  EXPECT_EQ(message->members[2].value, "\"/b\"");
}

// ---------------------------------------------------------------------------
// Decoding requests

TEST(MessagesDecodeRequest, DecodesEveryField) {
  auto result = decode(R"({"type":"request","requestId":"r1","method":"POST","path":"/a/b?x=1",
      "queryParams":{"q":"1","empty":""},"headers":{"Content-Type":"text/plain","X-A":"\u00e9"},
      "body":"line\nnext","unknown":[1,{"a":null}]})");
  ASSERT_TRUE(result.request) << result.error;
  const auto& request = *result.request;
  EXPECT_EQ(request.type, "request");
  EXPECT_EQ(request.requestId, "r1");
  EXPECT_EQ(request.method, "POST");
  // The query string stays part of the path; queryParams is filled from its own member and not
  // from here.
  EXPECT_EQ(request.path, "/a/b?x=1");
  EXPECT_EQ(request.queryParams, (FieldMap{{"q", "1"}, {"empty", ""}}));
  // U+00E9 comes out as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(request.headers, (FieldMap{{"Content-Type", "text/plain"}, {"X-A", "\xC3\xA9"}}));
  EXPECT_EQ(request.body, "line\nnext");
}

TEST(MessagesDecodeRequest, LeavesAbsentAndNullFieldsEmpty) {
  for (std::string_view text : {R"({"type":"request"})",
                                R"({"type":"request","requestId":null,"method":null,"path":null,
                                    "queryParams":null,"headers":null,"body":null})"}) {
    auto result = decode(text);
    ASSERT_TRUE(result.request) << result.error;
    EXPECT_EQ(result.request->requestId, "");
    EXPECT_EQ(result.request->method, "");
    EXPECT_EQ(result.request->path, "");
    EXPECT_TRUE(result.request->queryParams.empty());
    EXPECT_TRUE(result.request->headers.empty());
    // The body is optional, so a missing one shows as no value, where the other fields show as an
    // empty string or map.
    EXPECT_FALSE(result.request->body.has_value());
  }
}

// Which spelling of a key wins: names match by simple case folding, the members are
// taken in ascending byte order of their names, exact duplicates keep the last one,
// and a null member does not undo an earlier value.
TEST(MessagesDecodeRequest, ChoosesAmongSpellingsOfAKey) {
  // Capitals sort before small letters, so requestId ('I' is 0x49) is applied before requestid
  // ('i' is 0x69) and the latter overwrites it, in whichever order the text gives them. The U+0130
  // literal is split because the d that follows is a hex digit and would otherwise be taken into
  // the \xB0 escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"requestId":"a"})", "a"},
      {R"({"requestid":"a"})", "a"},
      {R"({"REQUESTID":"a"})", "a"},
      {R"({"reque\u017ftId":"a"})", "a"},     // U+017F LATIN SMALL LETTER LONG S
      {"{\"reque\xC5\xBFtId\":\"a\"}", "a"},  // the same, raw
      {R"({"requestId":"mixed","requestid":"lower"})", "lower"},
      {R"({"requestid":"lower","requestId":"mixed"})", "lower"},
      {R"({"requestid":"lower","REQUESTID":"upper","RequestId":"title"})", "lower"},
      {R"({"requestId":"first","requestId":"second"})", "second"},
      {R"({"requestid":"lower","requestId":"first","requestId":"second"})", "lower"},
      {R"({"requestId":"kept","requestid":null})", "kept"},
      {"{\"reque\xC5\xBFtId\":\"long s\",\"requestid\":\"lower\"}", "long s"},  // 0xC5 sorts after 's'
      {R"({"request_id":"a","requestIdx":"b","requestI":"c"})", ""},
      {"{\"request\xC4\xB0"
       "d\":\"a\"}",
       ""},  // U+0130 does not fold to i
  };
  for (const auto& [text, id] : cases) {
    auto result = decode(text);
    ASSERT_TRUE(result.request) << text << " -> " << result.error;
    EXPECT_EQ(result.request->requestId, id) << text;
  }
}

// Many spellings of one key, each given twice: the byte order of names still picks
// the winner, and of the same name the last one counts, however many there are.
TEST(MessagesDecodeRequest, ChoosesAmongManySpellings) {
  std::string text = "{";
  const std::string key = "method";
  std::string sortsLast;
  for (int round = 0; round < 2; ++round) {
    // Each bit of the mask picks one letter to turn into a capital, 32 below the small letter in
    // ASCII: mask 0 gives "method", mask 1 "Method", mask 63 "METHOD". Six letters make 64
    // spellings, and two rounds make 128 members.
    for (unsigned mask = 0; mask < (1u << key.size()); ++mask) {
      std::string spelling = key;
      for (std::size_t i = 0; i < key.size(); ++i)
        if (mask & (1u << i)) spelling[i] = static_cast<char>(spelling[i] - 32);
      // The second round repeats the same names, so one round is enough to find the greatest. That
      // is the all-lowercase "method", and the expected value becomes "method1".
      if (round == 0 && (sortsLast.empty() || spelling > sortsLast)) sortsLast = spelling;
      // The value records both the spelling and the round, so a wrong winner shows which rule
      // failed.
      text += "\"" + spelling + "\":\"" + spelling + std::to_string(round) + "\",";
    }
  }
  // Replaces the comma left after the last member, which would otherwise be invalid JSON.
  text.back() = '}';
  auto result = decode(text);
  ASSERT_TRUE(result.request) << result.error;
  EXPECT_EQ(result.request->method, sortsLast + "1");  // the name that sorts last, its last value
}

TEST(MessagesDecodeRequest, MergesSpellingsOfMaps) {
  struct MapCase {
    std::string_view text;
    FieldMap headers;
  };
  // Different spellings are merged key by key in byte order of their names: Headers sets a=1 and
  // b=1, then headers sets b=2 and c=2, leaving a=1, b=2, c=2. Exact duplicates are not merged, as
  // the earlier one is gone after reading. Keys inside a map stay case-sensitive, and a null value
  // there becomes an empty string. The key with a NUL is built with an explicit length, since a
  // plain literal would end at the NUL.
  const MapCase cases[] = {
      {R"({"Headers":{"a":"1","b":"1"},"headers":{"b":"2","c":"2"}})", {{"a", "1"}, {"b", "2"}, {"c", "2"}}},
      {R"({"headers":{"b":"2","c":"2"},"Headers":{"a":"1","b":"1"}})", {{"a", "1"}, {"b", "2"}, {"c", "2"}}},
      {"{\"header\xC5\xBF\":{\"a\":\"long s\"},\"HEADERS\":{\"a\":\"upper\",\"b\":\"upper\"}}",
       {{"a", "long s"}, {"b", "upper"}}},
      {R"({"headers":{"a":"1"},"headers":{"b":"2"}})", {{"b", "2"}}},  // exact duplicates: last only
      {R"({"headers":{"a":"1","a":"2","A":"3"}})", {{"a", "2"}, {"A", "3"}}},
      {R"({"headers":{"a":null,"b\u0000":"x"}})", {{"a", ""}, {std::string("b\0", 2), "x"}}},
      {R"({"Headers":{"a":"1"},"headers":null})", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    auto result = decode(c.text);
    ASSERT_TRUE(result.request) << c.text << " -> " << result.error;
    EXPECT_EQ(result.request->headers, c.headers) << c.text;
  }
  // Applied as QUERYPARAMS, queryParams, queryparams: a goes from 1 to 2, and b from 2 to 3.
  auto query = decode(R"({"QUERYPARAMS":{"a":"1"},"queryParams":{"a":"2","b":"2"},"queryparams":{"b":"3"}})");
  ASSERT_TRUE(query.request) << query.error;
  EXPECT_EQ(query.request->queryParams, (FieldMap{{"a", "2"}, {"b", "3"}}));
}

TEST(MessagesDecodeRequest, RejectsMembersOfTheWrongType) {
  // The error names the field in its standard spelling even when the message wrote METHOD. Inside
  // a map it names the field and says "value", without the key at fault. A wrongly typed body also
  // fails in decodeRequest and not in readMessage, as the missing "read: " prefix shows.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"method":1})", R"(json: cannot decode number into request field "method" of type string)"},
      {R"({"METHOD":true})", R"(json: cannot decode boolean into request field "method" of type string)"},
      {R"({"path":{}})", R"(json: cannot decode object into request field "path" of type string)"},
      {R"({"requestId":["r1"]})", R"(json: cannot decode array into request field "requestId" of type string)"},
      {R"({"body":5})", R"(json: cannot decode number into request field "body" of type string)"},
      {R"({"body":"x","body":5})", R"(json: cannot decode number into request field "body" of type string)"},
      {R"({"type":"request","TYPE":5})", R"(json: cannot decode number into request field "type" of type string)"},
      {R"({"headers":"x"})", R"(json: cannot decode string into request field "headers" of type object)"},
      {R"({"queryParams":[]})", R"(json: cannot decode array into request field "queryParams" of type object)"},
      {R"({"headers":{"a":["x"]}})", R"(json: cannot decode array into request field "headers" value of type string)"},
      {R"({"queryParams":{"a":"1","b":2}})",
       R"(json: cannot decode number into request field "queryParams" value of type string)"},
      // A losing spelling is still decoded, so its type still matters.
      {R"({"Method":1,"method":"GET"})", R"(json: cannot decode number into request field "method" of type string)"},
  };
  for (const auto& [text, error] : cases) {
    auto result = decode(text);
    EXPECT_FALSE(result.request) << text;
    EXPECT_EQ(result.error, error) << text;
  }
  // Of exact duplicates only the last is decoded at all.
  auto duplicate = decode(R"({"method":1,"method":"GET"})");
  ASSERT_TRUE(duplicate.request) << duplicate.error;
  EXPECT_EQ(duplicate.request->method, "GET");
}

TEST(MessagesDecodeRequest, TreatsAnEmptyBodyAsNone) {
  // An empty string does overwrite an earlier spelling, so Body "upper" followed by body "" ends
  // with no body, whereas null leaves "upper" in place. With two exact "body" members the first is
  // dropped on reading, so a final null leaves nothing. A single NUL byte counts as a body, and
  // the invalid byte FF becomes U+FFFD.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"({})", std::nullopt},
      {R"({"body":null})", std::nullopt},
      {R"({"body":""})", std::nullopt},
      {R"({"body":"x"})", "x"},
      {R"({"body":"\u0000"})", std::string(1, '\0')},
      {R"({"Body":"upper","body":""})", std::nullopt},
      {R"({"body":"","Body":"upper"})", std::nullopt},
      {R"({"Body":"upper","body":null})", "upper"},
      {"{\"body\":\"\xFF\"}", "\xEF\xBF\xBD"},
      {R"({"body":"first","body":"second"})", "second"},
      {R"({"body":"first","body":null})", std::nullopt},
      {R"({"body":"lower","BODY":"upper"})", "lower"},
  };
  for (const auto& [text, body] : cases) {
    auto result = decode(text);
    ASSERT_TRUE(result.request) << text << " -> " << result.error;
    EXPECT_EQ(result.request->body, body) << text;
  }
}

// A body decoded while its message is read keeps no room sized by the rest of the message.
TEST(MessagesDecodeRequest, KeepsASmallBodySmallInALargeMessage) {
  const std::string text = R"({"body":"small","padding":")" + std::string(4 << 20, 'p') + "\"}";
  auto message = quorvane::readMessage(text);
  ASSERT_TRUE(message.ok()) << message.error();
  // Calls the two steps directly, because decode() returns a copy and a copied string need not
  // keep the capacity of its source.
  auto request = quorvane::decodeRequest(*message);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(request->body, "small");
  // The size would be 5 either way; only the capacity shows whether room for the 4 MiB of padding
  // was held on to. The limit of 1 MiB leaves space for ordinary rounding up.
  EXPECT_LT(request->body->capacity(), std::size_t{1} << 20);
}

// ---------------------------------------------------------------------------
// Writing responses

TEST(MessagesEncodeResponse, WritesMembersInOrderWithTrailingLineFeed) {
  OutgoingResponse response;
  response.requestId = "r1";
  response.status = 200;
  response.headers = {{"A", "b"}};
  response.body = "x<y";
  EXPECT_EQ(
      quorvane::encodeResponse(response),
      "{\"type\":\"response\",\"requestId\":\"r1\",\"status\":200,\"headers\":{\"A\":\"b\"},\"body\":\"x\\u003cy\"}\n");

  // A response with nothing filled in still writes all five members, so a reader need not handle
  // absent ones.
  OutgoingResponse empty;
  EXPECT_EQ(quorvane::encodeResponse(empty),
            "{\"type\":\"response\",\"requestId\":\"\",\"status\":0,\"headers\":{},\"body\":\"\"}\n");
}

TEST(MessagesEncodeResponse, SortsHeadersByByteAndEscapesEverything) {
  OutgoingResponse response;
  response.requestId = "id\"1";
  response.status = 502;
  response.headers = {{"b", "1"}, {"B", "2"}, {"a&", "<3>"}, {"\xC3\xA9", "\xFF"}};
  response.body = std::string("\x1F\x8B\x08\x00gz&\xE2\x80\xA8", 10);
  EXPECT_EQ(quorvane::encodeResponse(response),
            "{\"type\":\"response\",\"requestId\":\"id\\\"1\",\"status\":502,"
            "\"headers\":{\"B\":\"2\",\"a\\u0026\":\"\\u003c3\\u003e\",\"b\":\"1\",\"\xC3\xA9\":\"\\ufffd\"},"
            "\"body\":\"\\u001f\\ufffd\\b\\u0000gz\\u0026\\u2028\"}\n");
}

// What the client writes, the service reads back unchanged (invalid bytes aside).
TEST(MessagesEncodeResponse, ReadsBackAsTheSameRecord) {
  OutgoingResponse response;
  response.requestId = "r-\xE2\x82\xAC";
  response.status = 201;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"X-Empty", ""}};
  response.body = "<p>a & b</p>\n\t\"q\" \\ \xF0\x9F\x98\x80 \xE2\x80\xA9" + std::string(100000, 'z');
  const std::string text = quorvane::encodeResponse(response);
  ASSERT_EQ(text.back(), '\n');
  // The text still ends in its line feed, which the parser accepts as trailing whitespace.
  auto members = json::parseObject(text);
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_EQ(members->size(), 5u);
  const char* names[] = {"type", "requestId", "status", "headers", "body"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*members)[i].name, names[i]);
  EXPECT_EQ(*json::decodeString((*members)[0].value), "response");
  EXPECT_EQ(*json::decodeString((*members)[1].value), response.requestId);
  // Numbers are compared as raw text, since decodeString is for quoted values.
  EXPECT_EQ((*members)[2].value, "201");
  EXPECT_EQ(*json::decodeString((*members)[4].value), response.body);
  auto headers = json::parseObject((*members)[3].value);
  ASSERT_TRUE(headers.ok());
  ASSERT_EQ(headers->size(), 2u);
  EXPECT_EQ(*json::decodeString((*headers)[0].value), "text/html; charset=utf-8");
}

// The reply written straight into frames is the same JSON text, whatever the body:
// small, escaped, and large enough to be encoded in pieces, with characters of two,
// three and four bytes (and bytes that are no character) across the pieces' edges.
TEST(MessagesEncodeResponse, FramesHoldTheSameText) {
  std::vector<std::string> bodies = {"", "plain", "<a href=\"x\">\n\t&amp;</a>\x01\xff\xe2\x80\xa8"};
  for (std::string_view unit : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x82", "a\""}) {
    // Adds whole units until there are at least 5242887 bytes: the three-byte unit lands on that
    // exactly, the two-byte and four-byte ones on 5242888. Units of different widths put different
    // bytes at the edges between pieces.
    std::string body;
    while (body.size() < 5 * 1024 * 1024 + 7) body += unit;
    bodies.push_back(std::move(body));
  }
  for (const auto& body : bodies) {
    SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
    // Builds a fresh response for each call, so that nothing one encoder does to its argument can
    // affect the other.
    auto response = [&body] {
      OutgoingResponse r;
      r.requestId = "r1";
      r.status = 201;
      r.headers = {{"Content-Type", "text/html"}, {"X-A", "\"quoted\""}};
      r.body = body;
      return r;
    };
    const std::string text = quorvane::encodeResponse(response());
    const quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(response());
    // Compares inside EXPECT_TRUE, so a mismatch does not print two texts of several megabytes;
    // the trace above gives the body size instead.
    EXPECT_TRUE(quorvane::test::clientMessagePayload(framed.wire()) == text);
  }
}

TEST(MessagesErrorBody, IsValidJsonHoldingTheText) {
  for (std::string_view text :
       {"dial tcp 127.0.0.1:3000: connection refused", "quote \" back \\ slash", "ctl \x01\n<&>", "bad \xFF byte"}) {
    const std::string body = quorvane::errorBody(text);
    auto members = json::parseObject(body);
    ASSERT_TRUE(members.ok()) << body;
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].name, "error");
    std::string expected(text);
    // Each text has at most one FF, so a single replacement gives the expected result: the decoded
    // string holds U+FFFD where the bad byte was.
    if (auto bad = expected.find('\xFF'); bad != std::string::npos) expected.replace(bad, 1, "\xEF\xBF\xBD");
    EXPECT_EQ(*json::decodeString((*members)[0].value), expected);
  }
  // The exact text also shows that, unlike encodeResponse, errorBody adds no line feed at the end.
  EXPECT_EQ(quorvane::errorBody("a \"b\""), R"({"error":"a \"b\""})");
}

}  // namespace
