#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace {

using namespace std::string_literals;
namespace json = quorvane::json;

std::string encoded(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// parseObject

struct ParseCase {
  std::string input;
  std::string error;  // empty: must parse
};

TEST(JsonParseObject, AcceptsObjectsAndNullRejectsTheRest) {
  const ParseCase cases[] = {
      {"{}", ""},
      {" \t\r\n{ } ", ""},
      {"null", ""},
      {"{\"a\":{\"b\":[true,false,null,-0.5e+3,1E2,0,\"s\\u0041\\n\"]},\"c\":{}}", ""},
      {"{\"a\":1} trailing garbage", ""},
      {"{\"a\":1}{", ""},
      {"null, not looked at", ""},
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"[]", "json: cannot read array as object"},
      {"[1,{\"a\":2}]", "json: cannot read array as object"},
      {"42", "json: cannot read number as object"},
      {"-1.5e3", "json: cannot read number as object"},
      {"\"request\"", "json: cannot read string as object"},
      {"true", "json: cannot read boolean as object"},
      {"[1,2", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {"{\"a\"", "json: unexpected end of input"},
      {"{\"a\":", "json: unexpected end of input"},
      {"{\"a\":1", "json: unexpected end of input"},
      {"{\"a\":\"xy", "json: unexpected end of input"},
      {"{\"a\":\"x\\", "json: unexpected end of input"},
      {"{\"a\":[1,", "json: unexpected end of input"},
      {"nul", "json: unexpected end of input"},
      {"nulL", "json: invalid character 'L' at offset 3"},
      {"{\"a\" 1}", "json: invalid character '1' after a member name at offset 5"},
      {"{a:1}", "json: invalid character 'a' looking for a member name at offset 1"},
      {"{\"a\":1,}", "json: invalid character '}' looking for a member name at offset 7"},
      {"{,}", "json: invalid character ',' looking for a member name at offset 1"},
      {"{\"a\":1 \"b\":2}", "json: invalid character '\"' after an object member at offset 7"},
      {"{\"a\":[1,]}", "json: invalid character ']' looking for a value at offset 8"},
      {"{\"a\":[1}", "json: invalid character '}' after an array element at offset 7"},
      {"{\"a\":{\"b\":1]}", "json: invalid character ']' after an object member at offset 11"},
      {"{\"a\":01}", "json: invalid character '1' after an object member at offset 6"},
      {"{\"a\":-}", "json: invalid character '}' in number at offset 6"},
      {"{\"a\":1.}", "json: invalid character '}' in number at offset 7"},
      {"{\"a\":1e+}", "json: invalid character '}' in number at offset 8"},
      {"{\"a\":.5}", "json: invalid character '.' looking for a value at offset 5"},
      {"{\"a\":tru}", "json: invalid character '}' at offset 8"},
      {"{\"a\":\"x\ny\"}", "json: invalid byte 0x0a in string at offset 7"},
      {"{\"a\":\"\x01\"}", "json: invalid byte 0x01 in string at offset 6"},
      {"{\"a\":\"\\x\"}", "json: invalid character 'x' in escape at offset 7"},
      {"{\"a\":\"\\u12g4\"}", "json: invalid character 'g' in \\u escape at offset 10"},
      {"{\"a\":'x'}", "json: invalid character ''' looking for a value at offset 5"},
      {"\xEF\xBB\xBF{}", "json: invalid byte 0xef looking for a value at offset 0"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parseObject(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.input << " -> " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.input;
      EXPECT_EQ(parsed.error(), c.error) << c.input;
    }
  }
}

TEST(JsonParseObject, KeepsRawValuesAndDecodedNamesInOrder) {
  const std::string text = R"({ "a\u0062" : [1, 2] , "c":"x\"y","a\u0062":null,"":-0.0e-1 })";
  auto members = json::parseObject(text);
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].name, "ab");
  EXPECT_EQ((*members)[0].value, "[1, 2]");
  EXPECT_EQ((*members)[1].name, "c");
  EXPECT_EQ((*members)[1].value, R"("x\"y")");
  EXPECT_EQ((*members)[2].name, "ab");
  EXPECT_EQ((*members)[2].value, "null");
  EXPECT_EQ((*members)[3].name, "");
  EXPECT_EQ((*members)[3].value, "-0.0e-1");
  // The views point into the input, not into a copy.
  EXPECT_EQ((*members)[0].value.data(), text.data() + text.find('['));
}

TEST(JsonParseObject, BoundsNestingWithoutRecursing) {
  const std::string deepArray = "{\"a\":" + std::string(100000, '[');
  auto deep = json::parseObject(deepArray);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "json: nesting deeper than 10000 levels");

  std::string deepObjects;
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  EXPECT_EQ(json::parseObject(deepObjects).error(), "json: nesting deeper than 10000 levels");
  EXPECT_EQ(json::parseObject(std::string(100000, '[')).error(), "json: nesting deeper than 10000 levels");

  // The outer object counts as one level.
  auto nested = [](std::size_t arrays) {
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_TRUE(json::parseObject(nested(json::maxDepth - 1)).ok());
  EXPECT_FALSE(json::parseObject(nested(json::maxDepth)).ok());
}

// A raw string must be scanned correctly whichever byte of an eight-byte word holds
// its quote, escape or control byte.
TEST(JsonParseObject, FindsStringEndsAtEveryOffset) {
  for (std::size_t before = 0; before < 24; ++before) {
    const std::string prefix = std::string(before, 'p');
    const std::string plain = "{\"a\":\"" + prefix + "\"}";
    auto members = json::parseObject(plain);
    ASSERT_TRUE(members.ok()) << before;
    EXPECT_EQ((*members)[0].value, "\"" + prefix + "\"");

    const std::string escaped = "{\"a\":\"" + prefix + "\\\"" + prefix + "\"}";
    members = json::parseObject(escaped);
    ASSERT_TRUE(members.ok()) << before;
    EXPECT_EQ((*members)[0].value, "\"" + prefix + "\\\"" + prefix + "\"");

    const std::string control = "{\"a\":\"" + prefix + "\t" + prefix + "\"}";
    EXPECT_FALSE(json::parseObject(control).ok()) << before;
  }
}

// Where a raw string ends, the plain way: the offset after its closing quote, or the
// offset of the byte that makes it invalid (npos: it never ends).
struct StringEnd {
  bool valid;
  std::size_t at;
};
StringEnd referenceStringEnd(std::string_view text, std::size_t i) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (++i; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {true, i + 1};
    if (c < 0x20) return {false, i};
    if (c != '\\') continue;
    if (++i == text.size()) return {false, i};
    if (text[i] == 'u') {
      for (std::size_t k = i + 1; k < i + 5; ++k)
        if (k >= text.size() || !isHex(text[k])) return {false, k};
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
      return {false, i};
    }
  }
  return {false, std::string_view::npos};
}

// Long strings are scanned in blocks: escapes, backslash runs of each length, quotes,
// control bytes and cut \u escapes at every distance from a block's edge must end
// (or fail) the string exactly where a byte-by-byte reading does.
TEST(JsonParseObject, LongStringsEndWhereAByteWiseReadingEndsThem) {
  // The first eleven keep the string going; the last five end or break it.
  const std::vector<std::string> pieces = {
      "plain text ",    "\\\"", "\\\\", "\\\\\\\"", "\\\\\\\\", "\\n", "\\u00e9", "\\u00E9",
      "\\uD83D\\uDE00", "é",    "\\/",  "\\\\\\",   "\\u12",    "\\x", "\t",      "\""};
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  auto offsetIn = [](const std::string& error) {
    const auto at = error.rfind("at offset ");
    return at == std::string::npos ? std::string::npos : std::stoul(error.substr(at + 10));
  };
  for (int round = 0; round < 4000; ++round) {
    std::string body(next() % 130, 'p');
    while (body.size() < 400) {
      const std::size_t pick = next() % 100 < 98 ? next() % 11 : 11 + next() % 5;
      body += pieces[pick];
      body.append(next() % 9, 'q');
    }
    const std::string text = "{\"a\":\"" + body + "\"}";
    const StringEnd expected = referenceStringEnd(text, 5);
    auto members = json::parseObject(text);
    if (expected.valid && expected.at == text.size() - 1) {
      ASSERT_TRUE(members.ok()) << members.error() << " round " << round;
      EXPECT_EQ((*members)[0].value, std::string_view(text).substr(5, expected.at - 5)) << round;
    } else if (expected.valid) {
      // A quote ended the string early: what follows it is not JSON.
      ASSERT_FALSE(members.ok()) << round;
      const std::size_t at = offsetIn(members.error());
      EXPECT_TRUE(at != std::string::npos && at >= expected.at) << members.error() << " round " << round;
    } else {
      ASSERT_FALSE(members.ok()) << round;
      EXPECT_EQ(offsetIn(members.error()), expected.at) << members.error() << " round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// decodeString

struct DecodeCase {
  std::string raw;
  std::string decoded;
};

TEST(JsonDecodeString, DecodesEscapesAndSurrogates) {
  const DecodeCase cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000x")", "A\xC3\xA9\xE2\x82\xAC\0x"s},
      {R"("\u003c\u003e\u0026\u2028")", "<>&\xE2\x80\xA8"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // valid pair
      {R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                  // lone high
      {R"("\ud83d")", "\xEF\xBF\xBD"},                    // lone high at the end
      {R"("\ude00")", "\xEF\xBF\xBD"},                    // lone low
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    auto decoded = json::decodeString(c.raw);
    ASSERT_TRUE(decoded.ok()) << c.raw << " -> " << decoded.error();
    EXPECT_EQ(*decoded, c.decoded) << c.raw;
  }
}

// Raw bytes that are not UTF-8 become one U+FFFD each; valid characters stay.
TEST(JsonDecodeString, ReplacesEachInvalidByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},  // truncated three-byte sequence
      {"\"\xE2\x82"
       "b\"",
       fffd + fffd + "b"},
      {"\"\xC0\x80\"", fffd + fffd},                        // overlong NUL
      {"\"\xE0\x80\xAF\"", fffd + fffd + fffd},             // overlong '/'
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xF5\xBF\"", fffd + fffd},
      {"\"\x80\xBF\"", fffd + fffd},  // stray continuation bytes
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F"},
  };
  for (const auto& c : cases) {
    // At every position within an eight-byte word.
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string prefix(before, 'p');
      const std::string raw = "\"" + prefix + c.raw.substr(1, c.raw.size() - 2) + "tail\"";
      auto decoded = json::decodeString(raw);
      ASSERT_TRUE(decoded.ok()) << raw << " -> " << decoded.error();
      EXPECT_EQ(*decoded, prefix + c.decoded + "tail") << raw;
    }
  }
}

TEST(JsonDecodeString, RejectsWhatIsNotOneString) {
  const ParseCase cases[] = {
      {"42", "json: cannot read number as string"},
      {"null", "json: cannot read null as string"},
      {"", "json: cannot read null as string"},
      {"\"abc", "json: unexpected end of input"},
      {"\"abc\\", "json: unexpected end of input"},
      {"\"a\"b", "json: invalid character 'b' after a string at offset 3"},
      {"\"a\nb\"", "json: invalid byte 0x0a in string at offset 2"},
      {"\"\\q\"", "json: invalid character 'q' in escape at offset 2"},
      {"\"\\u00\"", "json: invalid character '\"' in \\u escape at offset 5"},
  };
  for (const auto& c : cases) {
    auto decoded = json::decodeString(c.input);
    ASSERT_FALSE(decoded.ok()) << c.input;
    EXPECT_EQ(decoded.error(), c.error) << c.input;
  }
}

// A byte-wise reading of a raw string, written for plainness, that the decoder is
// held against: the decoded text, or the offset the decoder must name in its error.
struct Reading {
  std::string decoded;
  std::size_t errorAt = SIZE_MAX;
};

Reading readByteWise(std::string_view raw) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
  const auto hex = [&](std::size_t k) { return k < raw.size() && std::isxdigit(byte(k)) != 0; };
  const auto hex4 = [&](std::size_t at) {
    return static_cast<char32_t>(std::stoul(std::string(raw.substr(at, 4)), nullptr, 16));
  };
  const auto continuation = [&](std::size_t k, unsigned low, unsigned high) {
    return k < raw.size() && byte(k) >= low && byte(k) <= high;
  };
  auto putUtf8 = [](std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  };
  Reading r;
  std::size_t i = 1;
  for (;;) {
    if (i >= raw.size()) return {"", i};
    const unsigned char c = byte(i);
    if (c == '"') return i + 1 == raw.size() ? r : Reading{"", i + 1};
    if (c < 0x20) return {"", i};
    if (c >= 0x80) {
      std::size_t length = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        length = continuation(i + 1, 0x80, 0xBF) ? 2 : 0;
      } else if (c >= 0xE0 && c <= 0xEF) {
        const bool ok =
            continuation(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && continuation(i + 2, 0x80, 0xBF);
        length = ok ? 3 : 0;
      } else if (c >= 0xF0 && c <= 0xF4) {
        const bool ok = continuation(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) &&
                        continuation(i + 2, 0x80, 0xBF) && continuation(i + 3, 0x80, 0xBF);
        length = ok ? 4 : 0;
      }
      r.decoded += length == 0 ? std::string_view("\xEF\xBF\xBD") : raw.substr(i, length);
      i += length == 0 ? 1 : length;
      continue;
    }
    if (c != '\\') {
      r.decoded += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= raw.size()) return {"", i + 1};
    const std::string_view simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
    bool found = false;
    for (std::size_t k = 0; k < simple.size(); k += 2) {
      if (simple[k] == raw[i + 1]) {
        r.decoded += simple[k + 1];
        found = true;
      }
    }
    if (found) {
      i += 2;
      continue;
    }
    if (raw[i + 1] != 'u') return {"", i + 1};
    for (std::size_t k = i + 2; k < i + 6; ++k)
      if (!hex(k)) return {"", k};
    char32_t c32 = hex4(i + 2);
    if (c32 >= 0xD800 && c32 <= 0xDBFF) {
      const bool pair = i + 7 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u' && hex(i + 8) && hex(i + 9) &&
                        hex(i + 10) && hex(i + 11) && hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF;
      if (pair) {
        c32 = 0x10000 + ((c32 - 0xD800) << 10) + (hex4(i + 8) - 0xDC00);
        i += 6;
      } else {
        c32 = 0xFFFD;
      }
    } else if (c32 >= 0xDC00 && c32 <= 0xDFFF) {
      c32 = 0xFFFD;
    }
    putUtf8(r.decoded, c32);
    i += 6;
  }
}

// Decoding in place gives what decodeStringAt gives, behind leads of other text
// shorter and longer than the reach of a block copy (a message's members before its
// body), errors and their offsets included.
void expectSameInPlace(const std::string& raw) {
  for (const std::size_t lead : {0, 1, 3, 80}) {
    const std::string text = std::string(lead, '{') + raw;
    auto expected = json::decodeStringAt(text, lead);
    quorvane::ByteBuffer buffer(text);
    quorvane::Status decoded = json::decodeStringInPlace(buffer, lead);
    if (expected.ok()) {
      ASSERT_TRUE(decoded.ok()) << raw << " after " << lead << " -> " << decoded.error();
      ASSERT_EQ(buffer.view(), expected->text) << raw << " after " << lead;
    } else {
      ASSERT_FALSE(decoded.ok()) << raw << " after " << lead;
      ASSERT_EQ(decoded.error(), expected.error()) << raw << " after " << lead;
    }
  }
}

// Each piece that needs care, at every offset of a 64-byte block and at every distance
// from the end of a string, in plain text, in text with escapes close together and in
// text of other scripts; read whole and in place.
TEST(JsonDecodeString, DecodesAsAByteWiseReadingAtEveryOffset) {
  const std::string pieces[] = {
      R"(\")",
      R"(\\)",
      R"(\/)",
      R"(\n\t)",
      R"(\u003c)",
      R"(\u00e9)",
      R"(\u20AC)",
      R"(\u0000)",
      R"(\ud83d\ude00)",
      R"(\ud83d)",
      R"(\ud83dx)",
      R"(\ude00)",
      R"(\ud83d\u0041)",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xED\xA0\x80",
      "\xC0\x80",
      "\x80",
      "\xF4\x90\x80\x80",
      "\x01",
      R"(\q)",
      R"(\u12)",
      R"(\u12x4)",
      "\"",
      "\\",
  };
  // Plain text, escapes close together, and stretches of characters of other scripts
  // (cut anywhere by the prefix, so also cut sequences inside a stretch).
  const std::string fillers[] = {"abcdefghijklmnopqrstuvwxyz0123456789", R"(a\"b<\u003c\n>)",
                                 "\xD0\x9F\xD1\x80\xD0\xB8 \xE4\xB8\x96\xE7\x95\x8C\xF0\x9F\x98\x80\xC3\xA9t"};
  constexpr std::size_t distancesFromTheEnd[] = {0, 1, 2, 5, 15, 16, 17, 31, 40, 70};
  for (const auto& filler : fillers) {
    std::string text;
    while (text.size() < 200) text += filler;
    for (const auto& piece : pieces) {
      for (std::size_t before = 0; before <= 70; ++before) {
        for (const std::size_t after : distancesFromTheEnd) {
          const std::string raw = "\"" + text.substr(0, before) + piece + text.substr(0, after) + "\"";
          const Reading expected = readByteWise(raw);
          auto decoded = json::decodeString(raw);
          if (expected.errorAt == SIZE_MAX) {
            ASSERT_TRUE(decoded.ok()) << raw << " -> " << decoded.error();
            ASSERT_EQ(*decoded, expected.decoded) << raw;
          } else {
            ASSERT_FALSE(decoded.ok()) << raw;
            const std::string where = expected.errorAt >= raw.size() ? "unexpected end of input"
                                                                     : "at offset " + std::to_string(expected.errorAt);
            ASSERT_NE(decoded.error().find(where), std::string::npos) << raw << " -> " << decoded.error();
          }
          expectSameInPlace(raw);
        }
      }
    }
  }
}

// Bytes that are not UTF-8 each become three: in place, the output catches up with the
// input still to be read, and the rest is decoded beside it. Escapes first put the
// output far enough behind for whole blocks, or not.
TEST(JsonDecodeString, InPlaceKeepsEveryByteWhereReplacementsOutgrowTheInput) {
  for (const std::size_t invalid : {1, 2, 40, 41, 1000}) {
    for (const std::string& between : {""s, "ab"s, R"(\u0041\n)"s, "\xC3\xA9 text \xE2\x82\xAC"s}) {
      for (const std::size_t escapesFirst : {0, 10, 100}) {
        std::string raw = "\"";
        for (std::size_t i = 0; i < escapesFirst; ++i) raw += R"(\u003c)";
        for (std::size_t i = 0; i < invalid; ++i) raw += "\xFF"s + between;
        raw += std::string(300, 'z') + "\"";
        expectSameInPlace(raw);
        ASSERT_EQ(*json::decodeString(raw), readByteWise(raw).decoded);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// appendString

struct EncodeCase {
  std::string text;
  std::string json;  // without the surrounding quotes
};

const EncodeCase encodeCases[] = {
    {"plain/text 123", "plain/text 123"},
    {"\"\\", R"(\"\\)"},
    {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
    {"\x01\x1f\x0b"s + '\0', R"(\u0001\u001f\u000b\u0000)"},
    {"<>&", R"(\u003c\u003e\u0026)"},
    {"\x7F", "\x7F"},
    {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
    {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay
    {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    {"\xFF", R"(\ufffd)"},
    {"a\xE2\x82"
     "b",
     R"(a\ufffd\ufffdb)"},                                // truncated sequence
    {"\xE2\x82", R"(\ufffd\ufffd)"},                      // truncated at the end
    {"\xC0\x80", R"(\ufffd\ufffd)"},                      // overlong
    {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
    {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
    {"\x80", R"(\ufffd)"},
    {"\x1F\x8B\x08\x00"s, R"(\u001f\ufffd\b\u0000)"},  // the start of a gzip stream
};

TEST(JsonAppendString, EscapesExactly) {
  for (const auto& c : encodeCases) EXPECT_EQ(encoded(c.text), "\"" + c.json + "\"") << c.text;
}

TEST(JsonAppendString, AppendsToWhatIsThere) {
  std::string out = "x:";
  json::appendString(out, "<y>");
  EXPECT_EQ(out, R"(x:"\u003cy\u003e")");
}

// Every special byte is found whichever position in an eight-byte word it takes,
// and the plain runs around it are copied whole.
TEST(JsonAppendString, EscapesAtEveryOffset) {
  for (const auto& c : encodeCases) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string prefix(before, 'p');
      const std::string suffix(27 - before, 's');
      EXPECT_EQ(encoded(prefix + c.text + suffix), "\"" + prefix + c.json + suffix + "\"") << c.text << before;
      // Read back and written again, the text is the same but for U+FFFD, now a valid character.
      const std::string json = "\"" + prefix + c.json + suffix + "\"";
      auto decoded = json::decodeString(json);
      ASSERT_TRUE(decoded.ok());
      std::string rewritten = json;
      for (std::size_t at; (at = rewritten.find("\\ufffd")) != std::string::npos;)
        rewritten.replace(at, 6, "\xEF\xBF\xBD");
      EXPECT_EQ(encoded(*decoded), rewritten) << c.text << before;
    }
  }
}

// Escapes close together (markup, quoted text) are written a block at a time: every
// case follows every other at each distance up to past a block, from each start
// offset, so escapes land at every place in a block, next to non-ASCII bytes and
// at block edges.
TEST(JsonAppendString, CloseEscapesAtEveryDistance) {
  for (std::size_t gap = 1; gap <= 18; ++gap) {
    for (std::size_t start = 0; start < 16; ++start) {
      std::string text(start, 'p'), json(start, 'p');
      for (const auto& c : encodeCases) {
        text += c.text + std::string(gap, 'g');
        json += c.json + std::string(gap, 'g');
      }
      text += std::string(40, 's');
      json += std::string(40, 's');
      ASSERT_EQ(encoded(text), "\"" + json + "\"") << "gap " << gap << ", start " << start;
    }
  }
}

// Long texts are scanned many bytes at a time (wider blocks where the processor has
// them): each byte that needs care, at every offset of a 200-byte text, is found by
// the writer, the reader's string skip and the decoder alike.
TEST(JsonAppendString, FindsEachSpecialByteAtEveryOffsetOfALongText) {
  const EncodeCase specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)"},
      {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& c : specials) {
    for (std::size_t at = 0; at < 200; ++at) {
      const std::string before(at, 'b'), after(200 - at, 'a');
      const std::string json = "\"" + before + c.json + after + "\"";
      ASSERT_EQ(encoded(before + c.text + after), json) << c.text << " at " << at;
      const std::string object = "{\"k\":" + json + "}";  // the members point into it
      auto members = json::parseObject(object);
      ASSERT_TRUE(members.ok()) << c.text << " at " << at;
      ASSERT_EQ((*members)[0].value, json);
      auto decoded = json::decodeString(json);
      ASSERT_TRUE(decoded.ok()) << c.text << " at " << at;
      ASSERT_EQ(*decoded, before + (c.text == "\xFF" ? std::string("\xEF\xBF\xBD") : c.text) + after);
    }
  }
  // A control byte stops the reader wherever it is.
  for (std::size_t at = 0; at < 200; ++at) {
    std::string raw(202, 'a');
    raw.front() = raw.back() = '"';
    raw[1 + at] = '\t';
    EXPECT_FALSE(json::parseObject("{\"k\":" + raw + "}").ok()) << at;
    EXPECT_FALSE(json::decodeString(raw).ok()) << at;
  }
}

// What the writer produces reads back as the same text, once invalid bytes are replaced.
TEST(JsonAppendString, RoundTripsThroughDecodeString) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  const std::string texts[] = {
      "",
      everyAscii,
      "multi\nline <b>bold</b> & \"quoted\" \\ path/to",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x8C\x8D",
      std::string(1000, 'x') + "\x01" + std::string(1000, 'y'),
  };
  for (const auto& text : texts) {
    auto decoded = json::decodeString(encoded(text));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, text);
  }
  std::string everyByte;
  for (int c = 0; c < 0x100; ++c) everyByte += static_cast<char>(c);
  auto decoded = json::decodeString(encoded(everyByte));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  std::string expected = everyAscii;
  for (int c = 0x80; c < 0x100; ++c) expected += "\xEF\xBF\xBD";
  EXPECT_EQ(*decoded, expected);
}

// ---------------------------------------------------------------------------
// kindOf

TEST(JsonKindOf, NamesEachKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "null"},  {"true", "boolean"}, {"false", "boolean"}, {"-1", "number"},
      {"0.5", "number"}, {"\"s\"", "string"}, {"[1]", "array"},     {"{}", "object"},
  };
  for (const auto& [raw, name] : cases) EXPECT_EQ(json::kindName(json::kindOf(raw)), name) << raw;
}

// ---------------------------------------------------------------------------
// equalFold

struct FoldCase {
  std::string a;
  std::string b;
  bool equal;
};

TEST(JsonEqualFold, FoldsSimpleCases) {
  const FoldCase cases[] = {
      {"requestId", "requestid", true},
      {"requestId", "REQUESTID", true},
      {"requestId", "reque\xC5\xBFtId", true},  // U+017F LATIN SMALL LETTER LONG S
      {"S", "\xC5\xBF", true},
      {"k", "\xE2\x84\xAA", true},  // U+212A KELVIN SIGN
      {"K", "\xE2\x84\xAA", true},
      {"\xC3\xA5", "\xE2\x84\xAB", true},                // å and U+212B ANGSTROM SIGN
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Latin-1 É é
      {"\xC3\xBF", "\xC5\xB8", true},                    // ÿ Ÿ
      {"\xC2\xB5", "\xCE\xBC", true},                    // micro sign and Greek mu
      {"\xC4\x80", "\xC4\x81", true},                    // Latin Extended-A Ā ā
      {"\xC5\x81", "\xC5\x82", true},                    // Ł ł
      {"\xC5\xBD", "\xC5\xBE", true},                    // Ž ž
      {"\xCE\xA3", "\xCF\x83", true},                    // Σ σ
      {"\xCF\x82", "\xCE\xA3", true},                    // final ς and Σ
      {"\xCE\x86", "\xCE\xAC", true},                    // Ά ά
      {"\xE2\x84\xA6", "\xCF\x89", true},                // OHM SIGN and ω
      {"\xD0\x96", "\xD0\xB6", true},                    // Ж ж
      {"\xD0\x81", "\xD1\x91", true},                    // Ё ё
      {"\xD1\xA2", "\xD1\xA3", true},                    // Ѣ ѣ
      {"\xD3\x80", "\xD3\x8F", true},                    // Ӏ ӏ
      {"\xE1\xB2\x80", "\xD0\xB2", true},                // Cyrillic Extended-C rounded ve
      {"requestId", "requestI", false},
      {"requestId", "requestIds", false},
      {"\xC4\xB0", "i", false},  // İ has no simple fold
      {"\xC4\xB1", "I", false},  // nor has ı
      {"stra\xC3\x9F"
       "e",
       "strasse", false},  // ß folds to ss only in full folding
      {"\xFF", "\xFE", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json::equalFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
