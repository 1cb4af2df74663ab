/*
 * Tests the optional parts of the tunnel protocol: bodies in base64, header fields as lists, and
 * redirects left to the caller. They follow an extension from the field that announces it, through
 * decoding a request message and building the local request, to encoding the response. A
 * TunnelExtensions value is passed into each decoding, and members of an extension that is not set
 * are treated as unknown. Base64 is also tested alone, one character at a time and in runs, since
 * the message tests rely on it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/forwarder/forwarder.hpp"
#include "cli/tunnel/extensions.hpp"
#include "cli/tunnel/messages.hpp"
#include "core/base64.hpp"
#include "tests/unit/client_frames.hpp"

namespace {

using quorvane::FieldLists;
using quorvane::IncomingRequest;
using quorvane::OutgoingResponse;
using quorvane::TunnelExtensions;
namespace json = quorvane::json;

// The flags stand in the order binary bodies, field lists, manual redirects, and the shorter
// initialisers in the tables use the same order.
constexpr TunnelExtensions allExtensions{true, true, true};

// Holds either a request or the error that prevented one; the error is empty on success.
struct Decoded {
  std::optional<IncomingRequest> request;
  std::string error;
};

// Decoding has two stages, and a failure of the first is marked with "read: ". A test that expects
// an error without the mark thus also shows that the message was well-formed and the request
// decoder refused it.
Decoded decode(std::string_view text, const TunnelExtensions& extensions = allExtensions) {
  auto message = quorvane::readMessage(text);
  if (!message) return {std::nullopt, "read: " + message.error()};
  auto request = quorvane::decodeRequest(*message, extensions);
  if (!request) return {std::nullopt, request.error()};
  return {*request, ""};
}

// Every byte value once, in order, which includes NUL and sequences that are not UTF-8. The
// counter is an int because a char could not reach 256, and the loop would not end.
std::string allBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// ---------------------------------------------------------------------------
// The upgrade answer's field

TEST(TunnelExtensionsField, ReadsTokensInAnyCaseAndSpacing) {
  struct Case {
    std::string value;
    TunnelExtensions expected;
  };
  // The named token with its comma and blank is 15 characters, so this value is 15 over the limit
  // and is ignored whole. The last row pads to exactly the limit and is still read.
  const std::string oversized = "binary-bodies, " + std::string(quorvane::maxExtensionsField, ' ');
  // An unknown token is skipped and the others count, but text that is not a plain list of tokens
  // voids the whole field, even a good token before the fault. Empty elements between commas are
  // allowed.
  const Case cases[] = {
      {"", {}},
      {"binary-bodies, field-lists, manual-redirects", {true, true, true}},
      {"binary-bodies,field-lists,manual-redirects", {true, true, true}},
      {"  BINARY-Bodies\t,\tField-Lists  ", {true, true, false}},
      {"manual-redirects", {false, false, true}},
      {",, ,manual-redirects,,", {false, false, true}},
      {"binary-bodies, zstd-bodies, future-thing", {true, false, false}},  // unknown tokens ignored
      {"binary-bodiesx, field-list", {}},
      {"binary-bodies field-lists", {}},  // not a list of tokens: nothing
      {"binary-bodies, \"field-lists\"", {}},
      {"binary-bodies; q=1", {}},
      {"binary-bodies, f\xC3\xA9", {}},
      {oversized, {}},
      {"binary-bodies, " + std::string(quorvane::maxExtensionsField - 15, ' '), {true, false, false}},
  };
  for (const auto& [value, expected] : cases) {
    // Only the start of the value is shown, as the longest rows are mostly blanks.
    SCOPED_TRACE("value \"" + value.substr(0, 60) + "\"");
    const TunnelExtensions found = quorvane::parseExtensions(value);
    EXPECT_EQ(found.binaryBodies, expected.binaryBodies);
    EXPECT_EQ(found.fieldLists, expected.fieldLists);
    EXPECT_EQ(found.manualRedirects, expected.manualRedirects);
  }
}

// The message lists just the extensions in use, in a fixed order, and ends with a newline that
// belongs to the expected text.
TEST(TunnelExtensionsField, TheClientNamesWhatItUses) {
  const std::pair<TunnelExtensions, std::string_view> cases[] = {
      {allExtensions, R"({"type":"extensions","accepted":["binary-bodies","field-lists","manual-redirects"]})"
                      "\n"},
      {{false, true, false},
       R"({"type":"extensions","accepted":["field-lists"]})"
       "\n"},
      {{true, false, true},
       R"({"type":"extensions","accepted":["binary-bodies","manual-redirects"]})"
       "\n"},
  };
  for (const auto& [extensions, text] : cases) EXPECT_EQ(quorvane::encodeAcceptedExtensions(extensions), text);
}

// ---------------------------------------------------------------------------
// Base64 on its own

TEST(TunnelExtensionsBase64, DecodesOnlyTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;  // none: refused
  };
  // Each byte string must have a single accepted spelling. In YQ== the second character carries
  // 010000, whose last four bits go unused and are zero; in YR== it carries 010001, so a bit is
  // left over and the text is refused.
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AP8A/w==", std::string_view("\x00\xff\x00\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},   // no padding
      {"YQ=", std::nullopt},  // short padding
      {"YQ===", std::nullopt},
      {"Y===", std::nullopt},  // padding too early
      {"====", std::nullopt},
      {"YR==", std::nullopt},  // bits beyond the last byte
      {"YWJ=", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // nothing after padding
      {"Y=Q=", std::nullopt},
      {"YW-j", std::nullopt},  // the URL alphabet is not this one
      {"YW_j", std::nullopt},
      {"YW j", std::nullopt},
      {"YWJj\n", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(std::string(text));
    // Character by character, and whole runs (groups of four at a time), agree.
    std::string out;
    quorvane::Base64Decoder decoder(out);
    // A default Status is a success, which is what lets the loop below start, and what the empty
    // text relies on.
    quorvane::Status status;
    // Feeding stops at the first refusal, so that the later characters cannot replace the error.
    for (char c : text)
      if (status) status = decoder.feed(c);
    // Some faults show only at the end: after YQ more characters could still follow, so the
    // missing padding is noticed here.
    if (status) status = decoder.finish();
    EXPECT_EQ(status.ok(), bytes.has_value()) << status.error();
    if (bytes && status) EXPECT_EQ(out, *bytes);

    const std::string longer = "AAAA" + std::string(text);  // a group before: the run's fast path
    std::string whole;
    quorvane::Base64Decoder runs(whole);
    quorvane::Status fed = runs.feed(longer);
    if (fed) fed = runs.finish();
    EXPECT_EQ(fed.ok(), bytes.has_value()) << fed.error();
    // The group AAAA in front decodes to three zero bytes, which must come out before the row's
    // own bytes.
    if (bytes && fed) EXPECT_EQ(whole, std::string(3, '\0') + std::string(*bytes));
  }
}

// The sizes cover all three remainders by 3, hence no padding, one and two padding characters, as
// well as empty input and inputs long enough to be written in many pieces.
TEST(TunnelExtensionsBase64, EncodesEveryLengthIntoASink) {
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 255, 256, 1024, 3000, 70000}) {
    std::string bytes;
    // The step of 7 has no factor in common with 256, so the pattern runs through all byte values
    // before it repeats, and the size shifts where it starts.
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7 + size) & 0xFF);
    std::string text;
    json::StringSink sink(text);
    quorvane::appendBase64(sink, bytes);
    // The text is looked at only after the flush, when the sink has handed everything on.
    sink.flush();
    // Every started group of three bytes gives four characters: 4 bytes make two groups, (4 + 2) /
    // 3 * 4 = 8.
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    std::string back;
    quorvane::Base64Decoder decoder(back);
    for (char c : text) ASSERT_TRUE(decoder.feed(c).ok());
    ASSERT_TRUE(decoder.finish().ok());
    EXPECT_EQ(back, bytes) << size;
  }
}

// ---------------------------------------------------------------------------
// The request's members

TEST(TunnelExtensionsRequest, DecodesBodyBase64) {
  // A body with bad base64 does not make the message unreadable. The request is still decoded, and
  // the error travels with it in bodyDecoded, so that this one request can be answered with it.
  struct Case {
    std::string message;
    std::optional<std::string> body;
    std::string bodyError;  // what the forwarder answers with, if anything
  };
  // These are raw strings, so the backslashes reach the JSON reader. Offsets count the characters
  // after JSON unescaping: in the row ending in an escaped newline, that newline is the single
  // character at offset 4. A null bodyBase64 counts as absent and leaves the body to "body".
  const Case cases[] = {
      {R"({"type":"request","bodyBase64":"AP+A"})", std::string("\x00\xff\x80", 3), ""},
      {R"({"type":"request","bodyBase64":"YQ\u003d\u003d"})", "a", ""},  // escapes stand for their character
      {R"({"type":"request","bodyBase64":"\/w=="})", "\xff", ""},
      {R"({"type":"request","bodyBase64":""})", std::nullopt, ""},  // 0 bytes: no body, as with "body"
      {R"({"type":"request","bodyBase64":null,"body":"text"})", "text", ""},
      {R"({"type":"request","body":"text","bodyBase64":"Ymlu"})", "bin", ""},  // bodyBase64 wins
      {R"({"type":"request","BODYBASE64":"Ymlu"})", "bin", ""},                // any letter case
      {R"({"type":"request","bodyBase64":"YQ"})", std::nullopt,
       "bodyBase64: invalid base64: length 2 is not a multiple of 4 (padding required)"},
      {R"({"type":"request","bodyBase64":"Y!=="})", std::nullopt,
       "bodyBase64: invalid base64 at offset 1: not a base64 character"},
      {R"({"type":"request","bodyBase64":"YWJj\n"})", std::nullopt,
       "bodyBase64: invalid base64 at offset 4: not a base64 character"},
      {R"({"type":"request","bodyBase64":"\u00e9AAA"})", std::nullopt,
       "bodyBase64: invalid base64 at offset 0: not a base64 character"},
      {R"({"type":"request","bodyBase64":"YR=="})", std::nullopt,
       "bodyBase64: invalid base64 at offset 3: bits set beyond the last byte"},
  };
  for (const auto& [message, body, bodyError] : cases) {
    SCOPED_TRACE(message);
    Decoded decoded = decode(message);
    ASSERT_TRUE(decoded.request) << decoded.error;
    // After a base64 error there is no body at all, not the part decoded before the fault.
    EXPECT_EQ(decoded.request->body, body);
    EXPECT_EQ(decoded.request->bodyDecoded.ok(), bodyError.empty());
    EXPECT_EQ(decoded.request->bodyDecoded.error(), bodyError);
  }
}

// Building the local request passes on the decoding error word for word, so a request with a
// damaged body is not sent with an empty one instead.
TEST(TunnelExtensionsRequest, AMalformedBase64BodyBuildsNoLocalRequest) {
  Decoded decoded = decode(R"({"type":"request","requestId":"r1","bodyBase64":"%%%%"})");
  ASSERT_TRUE(decoded.request);
  auto built = quorvane::buildLocalRequest(*decoded.request, 3000);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "bodyBase64: invalid base64 at offset 0: not a base64 character");
}

// The 256 bytes leave a remainder of one after groups of three, so the text also ends in two
// padding characters.
TEST(TunnelExtensionsRequest, DecodesAllByteValues) {
  const std::string bytes = allBytes();
  std::string text;
  json::StringSink sink(text);
  quorvane::appendBase64(sink, bytes);
  sink.flush();
  // Base64 text has no quotes, backslashes or control characters, so it can be put between the
  // quotes without escaping.
  Decoded decoded = decode(R"({"type":"request","bodyBase64":")" + text + "\"}");
  ASSERT_TRUE(decoded.request);
  EXPECT_EQ(decoded.request->body, bytes);
}

TEST(TunnelExtensionsRequest, DecodesFieldLists) {
  struct Case {
    std::string message;
    FieldLists lists;
  };
  // A null inside a list is an empty string, while null in place of a list leaves the name out. An
  // empty list keeps its name. A name given twice in one object takes the later list whole; the
  // two are not joined.
  const Case cases[] = {
      {R"({"type":"request","headerLists":{"Cookie":["a=1","b=2"]}})", {{"Cookie", {"a=1", "b=2"}}}},
      {R"({"type":"request","headerLists":{"Cookie":[]}})", {{"Cookie", {}}}},
      {R"({"type":"request","headerLists":{"X":["",""," "]}})", {{"X", {"", "", " "}}}},
      {R"({"type":"request","headerLists":{"X":[null,"v"]}})", {{"X", {"", "v"}}}},
      {R"({"type":"request","headerLists":{"X":null}})", {}},
      {R"({"type":"request","headerLists":{}})", {}},
      {R"({"type":"request","headerLists":null})", {}},
      {R"({"type":"request","headerLists":{"X":["1"],"X":["2","3"]}})", {{"X", {"2", "3"}}}},
      {R"({"type":"request","HeaderLists":{"X":["1"],"Y":["y"]},"headerLists":{"X":["2"]}})",
       {{"X", {"2"}}, {"Y", {"y"}}}},  // spellings merge, the later-sorting one winning
  };
  for (const auto& [message, lists] : cases) {
    SCOPED_TRACE(message);
    Decoded decoded = decode(message);
    ASSERT_TRUE(decoded.request) << decoded.error;
    EXPECT_EQ(decoded.request->headerLists, lists);
  }
}

// Unlike bad base64, a member of the wrong JSON type refuses the whole request, and the error
// names the place: the member itself, a list in it, or an element of a list.
TEST(TunnelExtensionsRequest, RejectsNewMembersOfTheWrongType) {
  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"type":"request","bodyBase64":12})",
       "json: cannot decode number into request field \"bodyBase64\" of type string"},
      {R"({"type":"request","bodyBase64":["YQ=="]})",
       "json: cannot decode array into request field \"bodyBase64\" of type string"},
      {R"({"type":"request","headerLists":["a"]})",
       "json: cannot decode array into request field \"headerLists\" of type object"},
      {R"({"type":"request","headerLists":{"X":"v"}})",
       "json: cannot decode string into request field \"headerLists\" value of type array"},
      {R"({"type":"request","headerLists":{"X":[1]}})",
       "json: cannot decode number into request field \"headerLists\" element of type string"},
      {R"({"type":"request","headerLists":{"X":[["v"]]}})",
       "json: cannot decode array into request field \"headerLists\" element of type string"},
      {R"({"type":"request","redirects":true})",
       "json: cannot decode boolean into request field \"redirects\" of type string"},
  };
  for (const auto& [message, error] : cases) {
    SCOPED_TRACE(message);
    Decoded decoded = decode(message);
    EXPECT_FALSE(decoded.request);
    EXPECT_EQ(decoded.error, error);
    // Without the extensions the same members are unknown ones, and the request is usable.
    EXPECT_TRUE(decode(message, {}).request);
  }
}

TEST(TunnelExtensionsRequest, ReadsOnlyTheMembersOfAnnouncedExtensions) {
  // One message carries the members of all three extensions beside a plain body, so the rows
  // differ only in what was announced. With binary bodies the result is "bin", the decoded
  // bodyBase64; without them it stays "text".
  const std::string message = R"({"type":"request","body":"text","bodyBase64":"Ymlu",)"
                              R"("headerLists":{"Cookie":["a","b"]},"redirects":"manual"})";
  struct Case {
    TunnelExtensions extensions;
    std::optional<std::string> body;
    std::size_t lists;
    bool manual;
  };
  const Case cases[] = {
      {{}, "text", 0, false},
      {{true, false, false}, "bin", 0, false},
      {{false, true, false}, "text", 1, false},
      {{false, false, true}, "text", 0, true},
      {allExtensions, "bin", 1, true},
  };
  for (const auto& [extensions, body, lists, manual] : cases) {
    Decoded decoded = decode(message, extensions);
    ASSERT_TRUE(decoded.request) << decoded.error;
    EXPECT_EQ(decoded.request->body, body);
    EXPECT_EQ(decoded.request->headerLists.size(), lists);
    EXPECT_EQ(decoded.request->manualRedirects, manual);
  }
}

// The member's name matches in any letter case, but its value must be exactly "manual". Any other
// string, null or no member leaves redirects to be followed.
TEST(TunnelExtensionsRequest, AsksForManualRedirectsOnlyWithThatWord) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"type":"request","redirects":"manual"})", true},
      {R"({"type":"request","Redirects":"manual"})", true},
      {R"({"type":"request","redirects":"follow"})", false},
      {R"({"type":"request","redirects":"Manual"})", false},
      {R"({"type":"request","redirects":""})", false},
      {R"({"type":"request","redirects":null})", false},
      {R"({"type":"request"})", false},
  };
  for (const auto& [message, manual] : cases) {
    Decoded decoded = decode(message);
    ASSERT_TRUE(decoded.request) << message;
    EXPECT_EQ(decoded.request->manualRedirects, manual) << message;
    auto built = quorvane::buildLocalRequest(*decoded.request, 3000);
    ASSERT_TRUE(built.ok());
    // The decoded flag and the local request's flag have opposite senses, hence the negation.
    EXPECT_EQ(built->followRedirects, !manual) << message;
  }
}

// A list replaces the header of the same name, whatever the letter case, and gives one line for
// each value, empty ones included. An empty list replaces nothing, so the plain header stays.
// Names come out capitalised: cookie as Cookie, x as X.
TEST(TunnelExtensionsRequest, ListedFieldsReachTheLocalRequestLineByLine) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string members;
    Fields fields;
  };
  const Case cases[] = {
      {R"("headers":{"cookie":"a=1"},"headerLists":{"cookie":["a=1","b=2"]})", {{"Cookie", "a=1"}, {"Cookie", "b=2"}}},
      {R"("headers":{"Cookie":"a=1","X-A":"x"},"headerLists":{"Cookie":[]})", {{"Cookie", "a=1"}, {"X-A", "x"}}},
      {R"("headers":{"X":"first"},"headerLists":{"x":["","v",""]})", {{"X", ""}, {"X", "v"}, {"X", ""}}},
      {R"("headerLists":{"Accept":["a","b"]})", {{"Accept", "a"}, {"Accept", "b"}}},
      {R"("headerLists":{"Host":["evil"],"Content-Length":["5","6"]})", {}},  // framing stays the client's
  };
  for (const auto& [members, fields] : cases) {
    SCOPED_TRACE(members);
    Decoded decoded = decode(R"({"type":"request",)" + members + "}");
    ASSERT_TRUE(decoded.request) << decoded.error;
    auto built = quorvane::buildLocalRequest(*decoded.request, 3000);
    ASSERT_TRUE(built.ok());
    // The fields are filled in by a separate step after the request is built, so both calls have
    // to succeed before the fields can be compared.
    ASSERT_TRUE(quorvane::takeFields(*decoded.request, *built).ok());
    EXPECT_EQ(built->fields, fields);
  }
  // The escapes in the first message decode to a real CR and LF, which would end the header line
  // and let the value add a line of its own. In the second the name has a space, which a field
  // name cannot contain.
  const std::string_view refused[] = {
      R"({"type":"request","headerLists":{"X":["a","b\r\nInjected: 1"]}})",
      R"({"type":"request","headerLists":{"bad name":["a"]}})",
  };
  for (std::string_view message : refused) {
    Decoded decoded = decode(message);
    ASSERT_TRUE(decoded.request);
    auto built = quorvane::buildLocalRequest(*decoded.request, 3000);
    ASSERT_TRUE(built.ok());
    // Decoding and building accept these messages; takeFields is the step that checks names and
    // values, so its result must not be ignored.
    EXPECT_FALSE(quorvane::takeFields(*decoded.request, *built).ok()) << message;
  }
}

// ---------------------------------------------------------------------------
// The response's members

TEST(TunnelExtensionsResponse, WritesListsAndBase64OnlyWhereAsked) {
  // base64 is a permission and not an order: it matters only for a body that is not valid UTF-8.
  struct Case {
    std::string body;
    bool base64;
    FieldLists lists;
    std::string expected;
  };
  const std::string head = R"({"type":"response","requestId":"r1","status":200,"headers":{"Set-Cookie":"a=1"})";
  // Without base64 the byte FF is replaced by U+FFFD and is lost to the receiver; with it the byte
  // travels as /w==. A character cut short, such as E2 82, also counts as invalid UTF-8. Lists
  // come before the body, and the angle brackets in a value are written as JSON escapes.
  const Case cases[] = {
      {"text",
       false,
       {},
       head + R"(,"body":"text"})"
              "\n"},
      {"text",
       true,
       {},
       head + R"(,"body":"text"})"
              "\n"},  // valid UTF-8 keeps "body"
      {"",
       true,
       {},
       head + R"(,"body":""})"
              "\n"},
      {"\xff",
       false,
       {},
       head + R"(,"body":"\ufffd"})"
              "\n"},
      {"\xff",
       true,
       {},
       head + R"(,"bodyBase64":"/w=="})"
              "\n"},
      {"\xe2\x82",
       true,
       {},
       head + R"(,"bodyBase64":"4oI="})"
              "\n"},
      {"ok",
       false,
       {{"Set-Cookie", {"a=1", "b=2", ""}}, {"Via", {"x", "<y>"}}},
       head + R"(,"headerLists":{"Set-Cookie":["a=1","b=2",""],"Via":["x","\u003cy\u003e"]},"body":"ok"})"
              "\n"},
  };
  for (const Case& entry : cases) {
    // The response is built afresh for each encoder, so neither depends on what the other did with
    // its argument.
    auto response = [&entry] {
      OutgoingResponse r;
      r.requestId = "r1";
      r.status = 200;
      r.headers = {{"Set-Cookie", "a=1"}};
      r.headerLists = entry.lists;
      r.body = entry.body;
      r.bodyAsBase64 = entry.base64;
      return r;
    };
    EXPECT_EQ(quorvane::encodeResponse(response()), entry.expected);
    const quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(response());
    // The payload taken back out of the WebSocket frames must equal the plain encoding, so the two
    // encoders are held to the same text.
    EXPECT_EQ(quorvane::test::clientMessagePayload(framed.wire()), entry.expected);
  }
}

// Large binary bodies are encoded in pieces: the frames still hold the one base64 text.
TEST(TunnelExtensionsResponse, FramesHoldTheWholeBase64OfALargeBody) {
  // The sizes end differently: 5242881 bytes divide by 3 and need no padding, while 6291458 leave
  // a remainder of 2 and end in one padding character. Padding in the middle, from a piece that is
  // not a multiple of 3, would show in both.
  for (std::size_t size : {std::size_t{5 * 1024 * 1024 + 1}, std::size_t{6 * 1024 * 1024 + 2}}) {
    std::string body;
    body.reserve(size);
    while (body.size() < size) body += allBytes();
    // The loop adds 256 bytes at a time and overshoots, so the body is cut to the exact size. It
    // holds bytes that are not UTF-8, which is what makes the encoder choose base64.
    body.resize(size);
    OutgoingResponse response;
    response.requestId = "r1";
    response.status = 200;
    response.body = body;
    response.bodyAsBase64 = true;
    const std::string text = quorvane::encodeResponse(response);
    // This call is given the response to consume, so the plain encoding has to be made before it
    // and the response is not used afterwards.
    const quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(std::move(response));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of text on a mismatch.
    EXPECT_TRUE(quorvane::test::clientMessagePayload(framed.wire()) == text);
    auto members = json::parseObject(text);
    ASSERT_TRUE(members.ok());
    ASSERT_EQ(members->back().name, "bodyBase64");
    // The member's value is still JSON text with its quotes, so none are added here. Feeding it
    // back as a request closes the circle: the decoder must restore the bytes that the encoder was
    // given.
    const std::string request = R"({"type":"request","bodyBase64":)" + std::string(members->back().value) + "}";
    auto message = quorvane::readMessage(request);
    ASSERT_TRUE(message.ok());
    auto back = quorvane::decodeRequest(*message, allExtensions);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->body == body);
  }
}

}  // namespace
