/*
 * Checks how the relay turns a recorded exchange into what its inspector shows: curl commands,
 * JSON with bounded previews, and replies charged to a memory budget. Other tests cover the
 * history that numbers, trims and drops records, the parsing of replay changes and public URLs,
 * and the routing of request targets on the owner and ingest sides. Helpers build records in
 * memory, either as a request with headers or as a pair of bodies of given sizes, and the
 * functions under test are called directly, with no server. Each test builds its own history,
 * budget or records, so no order among tests is needed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "relay/front/public_url.hpp"
#include "relay/front/routes.hpp"
#include "relay/inspector/api.hpp"
#include "relay/inspector/curl_command.hpp"
#include "relay/inspector/exchange_json.hpp"
#include "relay/inspector/replay_request.hpp"
#include "relay/state/history.hpp"

namespace {

using namespace quorvane::relay;
using quorvane::isValidUtf8;
namespace http = boost::beast::http;

// A body stored whole.
StoredBody storedBody(std::string text) {
  // The size field is the full length of the body, which may exceed the bytes kept. Here the two
  // agree; a test that needs a cut body changes the size afterwards or lets fitBodies trim it.
  auto size = text.size();
  return StoredBody{quorvane::share(quorvane::ByteBuffer(text)), size};
}

// What "expected" holds depends on the test: the whole output for quoting and accepted URLs, the
// reason in the middle of the message for refused URLs, and the start of the message for refused
// replay changes.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(ShellQuote, EveryWordIsSingleQuoted) {
  // Inside single quotes a shell expands nothing, so only the single quote itself needs care: it
  // closes the word, adds an escaped quote and opens the word again. An empty word still gives a
  // pair of quotes, or the argument would vanish.
  const std::vector<TextCase> cases{
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(touch x) `id` $HOME ${HOME}", "'$(touch x) `id` $HOME ${HOME}'"},
      {"a\nb\tc", "'a\nb\tc'"},
      {"\\\"; !x", "'\\\"; !x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.input), c.expected) << c.input;
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(isValidUtf8("plain ✓ 𝄞"));
  // The length is given because the NUL would otherwise end the literal: 3 bytes, the NUL and 6
  // more make 10. A NUL is valid UTF-8.
  EXPECT_TRUE(isValidUtf8(std::string("nul\0inside", 10)));
  // In order: a byte that UTF-8 never uses, two overlong forms of "/", a surrogate, a code point
  // past U+10FFFF and a sequence missing its last byte. The message prints the size, since the
  // bytes themselves don't print.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x9c"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad.size();
}

// Builds a record with no response. The number is fixed at 7, which is why the body file names
// expected below contain "d-7".
ExchangeRecord requestRecord(std::string method, FieldList headers, std::string body) {
  ExchangeRecord record;
  record.number = 7;
  record.method = std::move(method);
  record.path = "/hook";
  record.requestHeaders = std::move(headers);
  record.requestBody = storedBody(std::move(body));
  return record;
}

TEST(CurlCommand, QuotesEveryArgumentAndReadsNoFileItWasNotGiven) {
  struct Case {
    ExchangeRecord record;
    std::string url;
    std::string expected;
  };
  // Three bytes are kept of a body that claims ten. Inlining them would replay a different
  // request, so the command must point to the body file.
  ExchangeRecord cut = requestRecord("POST", {}, "abc");
  cut.requestBody.size = 10;
  // With -q curl skips its config file, so the user's defaults can't change the command; --globoff
  // keeps brackets and braces in the URL literal.
  const std::string start = "curl -q --globoff ";
  // curl adds a form Content-Type to data it sends. A name with a colon and no value removes that
  // header, so this is expected wherever a body goes out and the record has no Content-Type.
  const std::string noType = "-H 'Content-Type:' ";
  // Host, Content-Length and Accept-Encoding are not copied. A plain GET needs no -X, but a GET
  // with a body does, as data options make curl send POST. "X-Empty;" with a semicolon is curl's
  // form for a header with an empty value. --path-as-is stops curl from resolving "/../", a raw
  // "#" is encoded so that it doesn't start a fragment, and a URL that begins with "-" goes behind
  // --url so that it isn't read as an option.
  const std::vector<Case> cases{
      {requestRecord("GET", {{"Host", "x"}, {"Accept", "*/*"}}, ""), "http://h/demo/hook",
       start + "-H 'Accept: */*' 'http://h/demo/hook'"},
      {requestRecord("POST",
                     {{"Content-Type", "application/json"}, {"Content-Length", "9"}, {"Accept-Encoding", "gzip"}},
                     "{\"a\":\"'\"}"),
       "https://h/d/hook?a=1",
       start + "-X 'POST' -H 'Content-Type: application/json' --data-raw '{\"a\":\"'\\''\"}' 'https://h/d/hook?a=1'"},
      {requestRecord("GET", {{"X-Empty", ""}}, "body"), "http://h/d/hook",
       start + "-X 'GET' -H 'X-Empty;' " + noType + "--data-raw 'body' 'http://h/d/hook'"},
      {requestRecord("HEAD", {}, ""), "http://h/d/hook", start + "--head 'http://h/d/hook'"},
      // Text that curl would read as a file name elsewhere is only text to --data-raw.
      {requestRecord("POST", {{"Content-Type", "text/plain"}}, "@/home/dev/.ssh/id_ed25519"), "http://h/d/hook",
       start + "-X 'POST' -H 'Content-Type: text/plain' --data-raw '@/home/dev/.ssh/id_ed25519' 'http://h/d/hook'"},
      {requestRecord("POST", {}, "<.env"), "http://h/d/hook",
       start + "-X 'POST' " + noType + "--data-raw '<.env' 'http://h/d/hook'"},
      {requestRecord("POST", {}, "line\n\ttab ✓"), "http://h/d/hook",
       start + "-X 'POST' " + noType + "--data-raw 'line\n\ttab ✓' 'http://h/d/hook'"},
      // Bytes a pasted or quoted argument can't carry as they are: from the download.
      {requestRecord("PUT", {}, std::string("\xff\x00", 2)), "http://h/d/hook",
       start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {requestRecord("PUT", {}, std::string("a\0b", 3)), "http://h/d/hook",
       start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {requestRecord("PUT", {}, "a\r\nb"), "http://h/d/hook",
       start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {requestRecord("PUT", {}, "\x1b]0;title\x07"), "http://h/d/hook",
       start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {requestRecord("PUT", {},
                     "\xe2\x80\xae"
                     "evil"),
       "http://h/d/hook", start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {requestRecord("PUT", {}, std::string(commandLineBodyBytes + 1, 'x')), "http://h/d/hook",
       start + "-X 'PUT' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      {cut, "http://h/d/hook", start + "-X 'POST' " + noType + "--data-binary '@d-7-request.body' 'http://h/d/hook'"},
      // Fields no command line carries faithfully are left out; none becomes "-H @file".
      {requestRecord("GET", {{"@file", "x"}, {"X-Line", "a\r\nInjected: 1"}, {"X-Bad", "\xff"}, {"X-At", "@.env"}}, ""),
       "http://h/d/hook", start + "-H 'X-At: @.env' 'http://h/d/hook'"},
      {requestRecord("GET", {}, ""), "http://h/d/[x]/../y", start + "--path-as-is 'http://h/d/[x]/../y'"},
      {requestRecord("GET", {}, ""), "http://h/d/a#b c\xc3\xa9", start + "'http://h/d/a%23b%20c%C3%A9'"},
      {requestRecord("GET", {}, ""), "-K/etc/passwd", start + "--url '-K/etc/passwd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(curlCommand(c.record, c.url, "d-7-request.body"), c.expected) << c.url;
}

// The raw text of member `name` of a JSON object (the first one with that name).
std::string memberOf(std::string_view object, std::string_view name) {
  // The value comes back as raw JSON, so a string keeps its quotes and escapes, and an object can
  // be passed in again to reach a nested member.
  auto members = quorvane::json::parseObject(object);
  // Text that is no object and a missing member both give "", which no JSON value can be, so the
  // comparison in the calling test fails visibly.
  if (!members) return "";
  for (const auto& member : *members)
    if (member.name == name) return std::string(member.value);
  return "";
}

TEST(ExchangeJson, PreviewsAreBoundedAfterEscapingAndTheWholeFitsItsBound) {
  struct Case {
    std::string what;
    std::string body;
    std::string encoding;
    std::size_t dataBytes;  // body bytes the preview covers
  };
  const std::size_t mebibyte = std::size_t{1} << 20;
  // The preview is limited by its escaped size. A control byte escapes to six characters, so a
  // sixth of bodyPreviewBytes fits; a quote takes two, so half fits. Letters stop at one MiB. In
  // "character cut" one MiB would end inside the two-byte character, so the preview ends a byte
  // earlier, and the invalid bytes behind it don't turn the encoding to base64.
  const std::vector<Case> cases{
      {"small text", "{\"a\":1}", "utf8", 7},
      {"control bytes", std::string(3 * mebibyte, '\x01'), "utf8", bodyPreviewBytes / 6},
      {"quotes", std::string(3 * mebibyte, '"'), "utf8", bodyPreviewBytes / 2},
      {"letters", std::string(3 * mebibyte, 'a'), "utf8", mebibyte},
      {"character cut", std::string(mebibyte - 1, 'a') + "\xc3\xa9" + std::string(mebibyte, '\xff'), "utf8",
       mebibyte - 1},
      {"binary", std::string(3 * mebibyte, '\xff'), "base64", mebibyte},
  };
  for (const auto& c : cases) {
    ExchangeRecord record = requestRecord("POST", {{"Content-Type", "text/plain"}}, c.body);
    record.responded = true;
    record.status = 200;
    record.responseBody = storedBody(c.body);
    std::string json = exchangeJson("d", record, "http://h");
    // The bound is worked out from the record apart from the JSON itself, so it has to cover the
    // real size for each kind of body.
    EXPECT_LE(json.size(), exchangeJsonBound("d", record, "http://h")) << c.what;
    std::string request = memberOf(memberOf(json, "request"), "body");
    std::string data = memberOf(request, "data");
    EXPECT_LE(data.size(), bodyPreviewBytes + 2) << c.what;  // and its quotes
    EXPECT_LE(c.dataBytes, shownBodyBytes) << c.what;
    EXPECT_EQ(memberOf(request, "encoding"), "\"" + c.encoding + "\"") << c.what;
    EXPECT_EQ(memberOf(request, "dataBytes"), std::to_string(c.dataBytes)) << c.what;
    auto decoded = quorvane::json::decodeString(data);
    ASSERT_TRUE(decoded) << c.what;
    // For base64 the decoded JSON string is still base64 text, so only the UTF-8 cases compare
    // with the body.
    if (c.encoding == "utf8") {
      EXPECT_EQ(*decoded, c.body.substr(0, c.dataBytes)) << c.what;
    }
    // A body too large for the command line is named, never inlined.
    bool onLine = c.body.size() <= commandLineBodyBytes;
    // Without a file the member is a bare null; with one it is a quoted name made from the
    // endpoint id, the record's number and the side.
    EXPECT_EQ(memberOf(json, "curlBodyFile"), onLine ? "null" : "\"d-7-request.body\"") << c.what;
    // Six is the most characters one body byte can escape to; the 1024 covers the rest of the
    // command.
    EXPECT_LE(memberOf(json, "curl").size(), 1024 + 6 * commandLineBodyBytes) << c.what;
  }
}

// Fields and paths that escape to six bytes each stay within the bound too.
TEST(ExchangeJson, TheBoundHoldsForFieldsThatEscapeWorst) {
  // Header names and values, path, query, error, endpoint id and origin are all filled with long
  // runs of such characters. A bound that left one of them out, or counted it unescaped, could be
  // exceeded here.
  std::string worst(4000, '<');
  ExchangeRecord record = requestRecord("POST", {{"X-" + worst, worst}, {"Content-Type", worst}}, worst);
  record.path = "/" + worst;
  record.query = worst;
  record.error = std::string(4000, '\x01');
  record.responded = true;
  record.responseHeaders = {{"X-Ctl", std::string(4000, '\x02')}};
  record.responseBody = storedBody(std::string(4000, '\x03'));
  std::string id(40, '\x04');
  std::string json = exchangeJson(id, record, "http://" + worst);
  EXPECT_LE(json.size(), exchangeJsonBound(id, record, "http://" + worst));
}

// A read of an exchange takes its JSON from the memory budget and holds it until the
// answer is gone; without room it is refused and nothing stays taken.
TEST(ExchangeReply, TakesItsSizeFromTheMemoryBudget) {
  RequestHistory history;
  // Both byte limits far exceed the 3 MiB body, so the history keeps it whole and the memory
  // budget alone decides the outcome.
  history.limits = HistoryLimits{10, 64 << 20, 64 << 20};
  std::uint64_t number = addExchange(history, "d", requestRecord("POST", {}, std::string(3 << 20, '\x01')));
  Route target;
  target.kind = Route::exchange;
  target.endpointId = "d";
  target.number = number;
  struct Case {
    std::uint64_t limit;
    unsigned status;
  };
  // The same exchange is read twice: 64 MiB has room for its JSON, while 512 KiB does not, because
  // the control bytes escape to a preview larger than that.
  for (const Case& c : std::vector<Case>{{64 << 20, 200}, {512 << 10, 503}}) {
    // Declared outside the inner block so that it outlives the answer, which gives its share back
    // on destruction.
    MemoryBudget budget{.limit = c.limit};
    {
      Reply answer = exchangeReply(history, target, "http://h", budget);
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.status == 200) {
        ASSERT_TRUE(answer.held);
        // What is taken must cover the body, yet may not be more than twice its size, or a loose
        // estimate would refuse readers while memory is still free.
        EXPECT_GE(budget.used.load(), answer.body.size());
        EXPECT_LE(budget.used.load(), 2 * answer.body.size());
      } else {
        EXPECT_EQ(memberOf(answer.body, "error"),
                  "\"the relay is busy: its memory for answers in flight is used up (try again)\"");
        // The refusal has a body of its own, but that body is not charged; nothing may stay taken
        // after a failed attempt.
        EXPECT_EQ(budget.used.load(), 0U);
      }
    }
    // The answer is gone at the end of the block, and with it whatever it held.
    EXPECT_EQ(budget.used.load(), 0U);
  }
}

TEST(ParsePublicUrl, KeepsSchemeHostAndPortOnly) {
  // Scheme and host are lower-cased, a port is kept as given and a lone trailing slash is dropped.
  // IPv6 hosts keep their brackets.
  const std::vector<TextCase> good{
      {"https://tunnel.example.test", "https://tunnel.example.test"},
      {"HTTP://Tunnel.Example.TEST:8080/", "http://tunnel.example.test:8080"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1", "http://127.0.0.1"},
  };
  for (const auto& c : good) {
    auto parsed = parsePublicUrl(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
  // Each row breaks one rule. Ports run from 1 to 65535, so 0 and 65536 are both refused, as is a
  // colon with no digits after it.
  const std::vector<TextCase> bad{
      {"tunnel.example.test", "no scheme"},
      {"ftp://h", "the scheme must be http or https"},
      {"https://", "no host"},
      {"https://u:p@h", "no user information allowed"},
      {"https://h/path", "no path, query or fragment allowed"},
      {"https://h?x", "no path, query or fragment allowed"},
      {"https://h#x", "no path, query or fragment allowed"},
      {"https://h:0", "invalid port \"0\""},
      {"https://h:65536", "invalid port \"65536\""},
      {"https://h:", "invalid port \"\""},
      {"https://h:8x", "invalid port \"8x\""},
      {"https://h h", "invalid host \"h h\""},
      {"https://[::1", "unterminated IPv6 address"},
      {"https://[zz]", "invalid IPv6 address"},
  };
  for (const auto& c : bad) {
    auto parsed = parsePublicUrl(c.input);
    ASSERT_FALSE(parsed) << c.input;
    // The message is compared whole: the input as given, the reason, then a hint with the accepted
    // form.
    EXPECT_EQ(parsed.error(), "invalid public URL \"" + c.input + "\": " + c.expected +
                                  "; want http(s)://HOST[:PORT], e.g. https://tunnel.example.test");
  }
}

TEST(PublicOrigin, ConfiguredOrTheCallersHost) {
  // A configured origin wins over everything else. Without one the host comes from the second
  // argument, or from the third if that is empty, and the flag picks http or https.
  EXPECT_EQ(publicOrigin(std::string("https://p.test"), "h:1", "l:2", false), "https://p.test");
  EXPECT_EQ(publicOrigin(std::nullopt, "h:1", "l:2", false), "http://h:1");
  EXPECT_EQ(publicOrigin(std::nullopt, "h:1", "l:2", true), "https://h:1");
  EXPECT_EQ(publicOrigin(std::nullopt, "", "l:2", false), "http://l:2");
}

// Builds a record where only the body sizes matter. The number is left unset because addExchange
// assigns it.
ExchangeRecord bodies(std::size_t request, std::size_t response) {
  ExchangeRecord record;
  record.method = "POST";
  record.requestBody = storedBody(std::string(request, 'q'));
  record.responded = true;
  record.responseBody = storedBody(std::string(response, 's'));
  return record;
}

TEST(FitBodies, ShareTheRoomLeftAfterTheFields) {
  struct Case {
    std::size_t request, response, room;  // room: what the bodies may take together
    std::size_t keptRequest, keptResponse;
  };
  // A body smaller than half the room is kept whole and the other takes the rest: with 1000 bytes,
  // 100 leaves 900. If both exceed half, each gets 500. No room leaves both empty.
  const std::vector<Case> cases{
      {100, 200, 1000, 100, 200},   // both fit
      {100, 5000, 1000, 100, 900},  // the small one stays whole
      {5000, 100, 1000, 900, 100}, {5000, 5000, 1000, 500, 500}, {0, 5000, 1000, 0, 1000}, {5000, 5000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ExchangeRecord record = bodies(c.request, c.response);
    // fitBodies takes a limit for the whole record, so the cost of everything but the bodies is
    // measured first and added to the room.
    std::size_t fields = recordBytes(record) - c.request - c.response;
    fitBodies(record, fields + c.room);
    EXPECT_EQ(record.requestBody.stored(), c.keptRequest) << c.request << " " << c.response << " " << c.room;
    EXPECT_EQ(record.responseBody.stored(), c.keptResponse);
    // Only the stored bytes are cut. The size keeps the original length, which is how a cut body
    // can be told from a whole one.
    EXPECT_EQ(record.requestBody.size, c.request);
    EXPECT_EQ(record.responseBody.size, c.response);
  }
}

std::vector<std::uint64_t> numbersOf(const RequestHistory& history, std::string_view endpointId) {
  std::vector<std::uint64_t> numbers;
  // An unknown endpoint has no list at all, a null pointer, and gives an empty vector. Known
  // records come newest first.
  if (const auto* records = recordsOf(history, endpointId))
    for (const auto& record : *records) numbers.push_back(record.number);
  return numbers;
}

TEST(RequestHistory, DropsTheOldestAndNeverReusesNumbers) {
  RequestHistory history;
  // The limits are, in order, records per endpoint, bytes per endpoint and bytes in total. The
  // byte limits are roomy here, so the count of 3 does the dropping.
  history.limits = HistoryLimits{3, 1 << 20, 1 << 20};
  for (int i = 0; i < 5; ++i) addExchange(history, "a", bodies(10, 10));
  // Five were added, so 1 and 2 have gone; the remaining ones keep their numbers.
  EXPECT_EQ(numbersOf(history, "a"), (std::vector<std::uint64_t>{5, 4, 3}));
  EXPECT_EQ(findExchange(history, "a", 2), nullptr);
  ASSERT_NE(findExchange(history, "a", 4), nullptr);
  EXPECT_EQ(findExchange(history, "a", 4)->number, 4u);
  EXPECT_EQ(nextNumber(history, "a"), 6u);
  // Endpoints count separately, and one never seen starts at 1.
  EXPECT_EQ(nextNumber(history, "b"), 1u);
}

TEST(RequestHistory, TheTotalDropsTheOldestOfAllEndpoints) {
  RequestHistory history;
  ExchangeRecord sample = bodies(1000, 0);
  // The 300 bytes are slack for what the history counts beyond the record, so that three records
  // fit in the total and a fourth does not.
  std::size_t one = recordBytes(sample) + 300;  // a record and its endpoint's share
  history.limits = HistoryLimits{100, 1 << 20, 3 * one};
  addExchange(history, "a", bodies(1000, 0));  // a1
  addExchange(history, "b", bodies(1000, 0));  // b1
  addExchange(history, "a", bodies(1000, 0));  // a2
  addExchange(history, "b", bodies(1000, 0));  // b2: a1 goes
  // Age is compared across endpoints: b2 came in, but a1 was the oldest of all and had to go.
  EXPECT_EQ(numbersOf(history, "a"), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(numbersOf(history, "b"), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_LE(history.bytes, history.limits.bytesTotal);
  addExchange(history, "c", bodies(1000, 0));  // b1 goes
  addExchange(history, "c", bodies(1000, 0));  // a2 goes, and with it endpoint a
  // An endpoint whose last record is dropped loses its list too, so the lookup gives null and not
  // an empty list.
  EXPECT_EQ(recordsOf(history, "a"), nullptr);
  EXPECT_EQ(numbersOf(history, "b"), (std::vector<std::uint64_t>{2}));
  // An endpoint that comes back counts on past every number given before.
  std::uint64_t next = nextNumber(history, "a");
  EXPECT_GT(next, 2u);
  // nextNumber only looks ahead; the number is taken when the exchange is added, so the two agree.
  EXPECT_EQ(addExchange(history, "a", bodies(10, 0)), next);
}

TEST(RequestHistory, BodiesOverTheEndpointBoundAreKeptCut) {
  RequestHistory history;
  // The endpoint may take 64 KiB, while the request body alone is 200 KiB. The record is still
  // added, with its bodies trimmed to fit.
  history.limits = HistoryLimits{100, 64 * 1024, 1 << 20};
  addExchange(history, "a", bodies(200 * 1024, 10));
  const auto* record = findExchange(history, "a", 1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->requestBody.size, 200u * 1024);
  EXPECT_LT(record->requestBody.stored(), 64u * 1024);
  // The ten response bytes stay whole and the request takes the rest. The lower bound of 60 KiB
  // shows that the fields cost less than 4 KiB and little room is wasted.
  EXPECT_GT(record->requestBody.stored(), 60u * 1024);
  EXPECT_EQ(record->responseBody.stored(), 10u);
  EXPECT_LE(history.bytes, 64u * 1024);
}

TEST(ParseReplayChanges, ReadsEachMember) {
  // A blank body is accepted and means a replay without changes. An absent member stays an empty
  // optional, which is how "leave as it was" is told from "set to empty".
  auto none = parseReplayChanges("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->method || none->path || none->headers || none->body);
  auto all =
      parseReplayChanges(R"({"method":"PUT","path":"/x/y?a=1&b","headers":[["A","b"],["C",""]],"body":"t\u00e9xt"})");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all->method, "PUT");
  // The path is split at the "?", which belongs to neither part.
  EXPECT_EQ(*all->path, "/x/y");
  EXPECT_EQ(*all->query, "a=1&b");
  EXPECT_EQ(*all->headers, (FieldList{{"A", "b"}, {"C", ""}}));
  EXPECT_EQ(*all->body, "t\xc3\xa9xt");
  auto binary = parseReplayChanges(R"({"bodyBase64":"AP8K"})");
  ASSERT_TRUE(binary);
  // The bytes start with a NUL, so the length is given. bodyBase64 fills the same member as body,
  // which is why a request may not give both.
  EXPECT_EQ(*binary->body, std::string("\x00\xff\n", 3));
  auto emptyHeaders = parseReplayChanges(R"({"headers": [ ]})");
  ASSERT_TRUE(emptyHeaders);
  // An empty list is still a value: the optional is set and holds no fields, unlike a missing
  // member.
  EXPECT_TRUE(emptyHeaders->headers->empty());
}

TEST(ParseReplayChanges, RefusesBadInput) {
  std::vector<TextCase> cases{
      {"nope", "the body is not a JSON object"},
      {"[]", "the body is not a JSON object"},
      {"null", "the body is not a JSON object"},
      {R"({"method":"GET POST"})", "invalid method \"GET POST\""},
      {R"({"method":7})", "\"method\" is a number, not a string"},
      {R"({"path":"x"})", "invalid path"},
      {R"({"path":"/a b"})", "invalid path"},
      {R"({"path":"/a#b"})", "invalid path"},
      {R"({"headers":{"A":"b"}})", "\"headers\" must be a list"},
      {R"({"headers":[["A"]]})", "\"headers\" must be a list"},
      {R"({"headers":[["A","b","c"]]})", "\"headers\" must be a list"},
      {R"({"headers":[["A",1]]})", "\"headers\" must be a list"},
      {R"({"headers":["A","b"]})", "\"headers\" must be a list"},
      {R"({"headers":[["A b","c"]]})", "invalid header name \"A b\""},
      {R"({"headers":[["A","b\r\nC: d"]]})", "the value of header \"A\" holds CR, LF or NUL"},
      {R"({"headers":[["A","\u0000"]]})", "the value of header \"A\" holds CR, LF or NUL"},
      {R"({"bodyBase64":"a$=="})", "\"bodyBase64\" is not valid base64"},
      {R"({"bodyBase64":"a"})", "\"bodyBase64\" is not valid base64"},
      {R"({"body":"a","bodyBase64":"YQ=="})", "give \"body\" or \"bodyBase64\", not both"},
      {R"({"replay":true})", "unknown member \"replay\""},
  };
  // A request head may take 64 KiB: each field counts its name, its value and 4 bytes.
  std::string value(64 * 1024 - 5, 'v');
  // The largest head that is accepted: 1 byte of name, 65531 of value and 4 more make exactly
  // 65536.
  std::string fits = R"({"headers":[["A",")" + value + R"("]]})";
  ASSERT_TRUE(parseReplayChanges(fits)) << parseReplayChanges(fits).error();
  // One more "v" makes 65537 and is refused.
  cases.push_back({R"({"headers":[["A",")" + value + R"(v"]]})", "the header fields take more than 65536 bytes"});
  // Fields are added up: the short one costs 1 + 1 + 4 = 6 bytes, so a value that fits alone no
  // longer does.
  cases.push_back(
      {R"({"headers":[["A","b"],["B",")" + value + R"("]]})", "the header fields take more than 65536 bytes"});
  cases.push_back({R"({"path":"/)" + std::string(70000, 'p') + R"("})", "the path takes more than 65536 bytes"});
  for (const auto& c : cases) {
    auto parsed = parseReplayChanges(c.input);
    ASSERT_FALSE(parsed) << c.input;
    // Only the start is compared, so the rows can leave out the end of longer messages.
    EXPECT_TRUE(parsed.error().starts_with(c.expected)) << c.input << ": " << parsed.error();
  }
}

TEST(RouteOf, InspectorRoutesNeverShadowForwardedPaths) {
  struct Case {
    Side side;
    http::verb method;
    std::string target;
    Route::Kind kind;
    std::string endpointId;
    std::string path;
    std::uint64_t number;
  };
  // On the ingest side the first segment is the endpoint and the rest is forwarded untouched, even
  // if it looks like an inspector path. On the owner side segments are split before decoding, so
  // "de%2Fmo%25" is the single id "de/mo%". A known path with the wrong method still reports its
  // id and number, while notFound leaves them empty. Number 0, a negative one and one too large to
  // hold are not found.
  const std::vector<Case> cases{
      {Side::owner, http::verb::get, "/demo", Route::inspect, "demo", "", 0},
      {Side::ingest, http::verb::post, "/demo", Route::forward, "demo", "/", 0},
      {Side::ingest, http::verb::get, "/demo/_relay/api/demo/exchanges", Route::forward, "demo",
       "/_relay/api/demo/exchanges", 0},
      {Side::ingest, http::verb::post, "/demo/_relay/api/demo/exchanges/1/replay", Route::forward, "demo",
       "/_relay/api/demo/exchanges/1/replay", 0},
      {Side::ingest, http::verb::delete_, "/demo/tunnel/x", Route::forward, "demo", "/tunnel/x", 0},
      {Side::ingest, http::verb::get, "/demo/_relay", Route::forward, "demo", "/_relay", 0},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges", Route::exchangeList, "demo", "", 0},
      {Side::owner, http::verb::head, "/_relay/api/demo/exchanges", Route::exchangeList, "demo", "", 0},
      {Side::owner, http::verb::get, "/_relay/api/de%2Fmo%25/exchanges/12", Route::exchange, "de/mo%", "", 12},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/3/request.body", Route::requestBody, "demo", "", 3},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/3/response.body", Route::responseBody, "demo", "", 3},
      {Side::owner, http::verb::post, "/_relay/api/demo/exchanges/3/replay", Route::replay, "demo", "", 3},
      {Side::owner, http::verb::get, "/_relay/api/demo/events", Route::events, "demo", "", 0},
      {Side::owner, http::verb::get, "/_relay/exchange/demo/5", Route::exchangePage, "demo", "", 5},
      {Side::owner, http::verb::get, "/_relay/static/inspector.js", Route::staticAsset, "", "inspector.js", 0},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/3/replay", Route::wrongMethod, "demo", "", 3},
      {Side::owner, http::verb::post, "/_relay/api/demo/events", Route::wrongMethod, "demo", "", 0},
      {Side::owner, http::verb::delete_, "/_relay/api/demo/exchanges", Route::wrongMethod, "demo", "", 0},
      {Side::owner, http::verb::get, "/_relay", Route::notFound, "", "", 0},
      {Side::owner, http::verb::post, "/_relay/x", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/0", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/-1", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/api/demo/exchanges/99999999999999999999999", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/api/%zz/exchanges", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/api//exchanges", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/exchange/demo/5/x", Route::notFound, "", "", 0},
      {Side::owner, http::verb::get, "/_relay/static/", Route::notFound, "", "", 0},
      // The owner's side forwards nothing; the ingest side serves nothing but forwarding.
      {Side::owner, http::verb::post, "/demo", Route::ingestOnly, "demo", "", 0},
      {Side::owner, http::verb::get, "/demo/hook", Route::ingestOnly, "demo", "", 0},
      {Side::owner, http::verb::get, "/tunnel", Route::notFound, "", "", 0},
      {Side::ingest, http::verb::get, "/demo", Route::forward, "demo", "/", 0},
      {Side::ingest, http::verb::get, "/", Route::notFound, "", "", 0},
      {Side::ingest, http::verb::get, "/_relay/api/demo/exchanges", Route::notFound, "", "", 0},
      {Side::ingest, http::verb::get, "/tunnel/demo", Route::notFound, "", "", 0},
  };
  for (const auto& c : cases) {
    Route route = routeOf(c.target, c.method, c.side);
    EXPECT_EQ(route.kind, c.kind) << c.target;
    EXPECT_EQ(route.endpointId, c.endpointId) << c.target;
    EXPECT_EQ(route.path, c.path) << c.target;
    EXPECT_EQ(route.number, c.number) << c.target;
  }
  // Both words are first segments the relay keeps for itself. An endpoint with such an id could
  // not be reached, as ingest answers "/tunnel/demo" with notFound.
  EXPECT_TRUE(isReservedId("_relay"));
  EXPECT_TRUE(isReservedId("tunnel"));
  EXPECT_FALSE(isReservedId("demo"));
}

TEST(IdSegment, DecodesBackToTheId) {
  EXPECT_EQ(idSegment("demo-1_a.b~c"), "demo-1_a.b~c");
  // The percent sign is encoded too: "x%22" becomes "x%2522", so that one decoding gives the id
  // back and not a quote.
  EXPECT_EQ(idSegment("x%22/<b>"), "x%2522%2F%3Cb%3E");
  // For a file name each of the quote, slash and angle brackets becomes "_". That can't be undone,
  // so different ids may share a name; the number and the side follow.
  EXPECT_EQ(bodyFileName("x\"/<b>", 3, "request"), "x___b_-3-request.body");
}

}  // namespace
