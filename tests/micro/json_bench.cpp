// Throughput of the tunnel's JSON reader and writer on large bodies, the hot path of
// every forwarded request and response (bodies of up to 100 MiB).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/tunnel/messages.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"

namespace {

namespace json = quorvane::json;

constexpr std::size_t bodySize = 64 << 20;

// Repeats `pattern` up to `size` bytes, cut only between patterns so the text stays valid UTF-8.
std::string repeat(std::string_view pattern, std::size_t size) {
  std::string text;
  text.reserve(size + pattern.size());
  while (text.size() + pattern.size() <= size) text += pattern;
  return text;
}

const std::string& plainText() {
  static const std::string text =
      repeat("Lorem ipsum dolor sit amet, consectetur adipiscing elit; sed do eiusmod tempor (42). ", bodySize);
  return text;
}

// HTML with line breaks and quotes: about every third byte needs an escape.
const std::string& escapedText() {
  static const std::string text = repeat("<a href=\"/x?a=1&b=2\">\"q\"</a>\n\t\\<br/>\r\n", bodySize);
  return text;
}

// Cyrillic, CJK and emoji: nearly every byte belongs to a multi-byte character.
const std::string& utf8Text() {
  static const std::string text = repeat(
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xB8\x96\xE7\x95\x8C\xE4\xBD\xA0\xE5\xA5\xBD "
      "\xF0\x9F\x8C\x8D\xF0\x9F\x98\x80 \xC3\xA9t\xC3\xA9 ",
      bodySize);
  return text;
}

// Log-like text: lines of 64 bytes, so a line feed to escape every 64 bytes.
const std::string& linesText() {
  static const std::string text = repeat("0000000042 the quick brown fox jumps over the lazy dog ........\n", bodySize);
  return text;
}

// The benchmark driver's body text: a quote, <, >, & or line feed about every ten bytes.
const std::string& everyTenText() {
  static const std::string text =
      repeat("0000000042 the \"quick\" brown fox <jumps> over the lazy dog & co\n", bodySize);
  return text;
}

const std::string& textFor(int which) {
  switch (which) {
    case 0: return plainText();
    case 1: return escapedText();
    case 2: return utf8Text();
    case 3: return linesText();
    default: return everyTenText();
  }
}

void labelFor(benchmark::State& state, int which) {
  static const char* const labels[] = {"plain", "escape-heavy", "utf8-heavy", "lines", "escape-every-10"};
  state.SetLabel(labels[which]);
}

void bmAppendString(benchmark::State& state) {
  const std::string& text = textFor(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();  // keeps the buffer: measures the writer, not the allocator
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  labelFor(state, static_cast<int>(state.range(0)));
}

void bmDecodeString(benchmark::State& state) {
  std::string raw;
  json::appendString(raw, textFor(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto decoded = json::decodeString(raw);
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  labelFor(state, static_cast<int>(state.range(0)));
}

void bmEncodeResponse(benchmark::State& state) {
  quorvane::OutgoingResponse response;
  response.requestId = "0f9c2a4e-5b7d-4c1e-9a3f-2d8e6b1c7a90";
  response.status = 200;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  response.body = textFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = quorvane::encodeResponse(response);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.body.size()));
  labelFor(state, static_cast<int>(state.range(0)));
}

void bmReadRequest(benchmark::State& state) {
  std::string message =
      R"({"type":"request","requestId":"0f9c2a4e","method":"POST","path":"/upload","queryParams":{"a":"1"},)"
      R"("headers":{"Content-Type":"text/plain","User-Agent":"bench"},"body":)";
  json::appendString(message, textFor(static_cast<int>(state.range(0))));
  message += "}";
  for (auto _ : state) {
    auto read = quorvane::readMessage(message);
    auto request = quorvane::decodeRequest(*read);
    benchmark::DoNotOptimize(request->body->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  labelFor(state, static_cast<int>(state.range(0)));
}

// 1 MiB of pseudo-random bytes: a binary body (an image, a compressed payload).
const std::string& binaryBody() {
  static const std::string bytes = [] {
    std::string out(std::size_t{1} << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return out;
  }();
  return bytes;
}

const char* bodyMember(bool base64) { return base64 ? "bodyBase64" : "body"; }

// A binary reply written into its frames, as the plain format carries it (each byte that
// is no character as \ufffd) and as binary-bodies does (base64). Both copy the body in.
void bmBinaryReply(benchmark::State& state) {
  const bool base64 = state.range(0) != 0;
  for (auto _ : state) {
    quorvane::OutgoingResponse response;
    response.requestId = "0f9c2a4e";
    response.status = 200;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.body = binaryBody();
    response.bodyAsBase64 = base64;
    quorvane::ws::OutgoingMessage framed = quorvane::encodeResponseFrames(std::move(response));
    benchmark::DoNotOptimize(framed.wire().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * binaryBody().size()));
  state.SetLabel(bodyMember(base64));
}

// A binary upload read and decoded: as the plain format's text (what a service sends for
// those bytes) and as bodyBase64.
void bmBinaryRequest(benchmark::State& state) {
  const bool base64 = state.range(0) != 0;
  std::string message = R"({"type":"request","requestId":"0f9c2a4e","method":"POST","path":"/upload",)"
                        R"("queryParams":{},"headers":{"Content-Type":"application/octet-stream"},")";
  message += bodyMember(base64);
  message += "\":";
  if (base64) {
    message += '"';
    json::StringSink sink(message);
    quorvane::appendBase64(sink, binaryBody());
    sink.flush();
    message += '"';
  } else {
    json::appendString(message, binaryBody());
  }
  message += "}";
  const quorvane::TunnelExtensions extensions{base64, false, false};
  for (auto _ : state) {
    auto read = quorvane::readMessage(message);
    auto request = quorvane::decodeRequest(*read, extensions);
    benchmark::DoNotOptimize(request->body->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * binaryBody().size()));
  state.SetLabel(bodyMember(base64));
}

BENCHMARK(bmAppendString)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(bmDecodeString)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(bmEncodeResponse)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(bmReadRequest)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(bmBinaryReply)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(bmBinaryRequest)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
