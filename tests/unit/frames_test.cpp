/*
 * Checks WebSocket framing in both directions by comparing the code's results with bytes and
 * values spelled out here. For reading, serverFrame and frame build unmasked wire bytes, readAll
 * and readAsOffered pass them through a FrameReader, and describe turns the resulting events into
 * comparable lines. Feeding follows a fixed order: prepare gives room, the bytes are copied in,
 * commit reports how many, and next is called until it answers needMore. For writing,
 * decodeClientFrames takes apart what appendFrame, appendMessage and MessageBuilder produce, and a
 * round-trip test joins the two directions. The last tests cover close payloads, close error texts
 * and UTF-8 validation.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tunnel/frames.hpp"
#include "core/utf8.hpp"
#include "tests/unit/client_frames.hpp"

namespace {

using namespace std::string_literals;
using quorvane::ws::FrameReader;
using quorvane::ws::Opcode;
using quorvane::ws::ReadEvent;
using Kind = ReadEvent::Kind;
using quorvane::test::appendMessage;
using quorvane::test::decodeClientFrames;

// How a test server frame writes its payload length.
enum class LengthForm { shortest, sixteenBit, sixtyFourBit };

// A server frame: never masked. `first` is the whole first header byte.
std::string serverFrame(unsigned char first, std::string_view payload, LengthForm form = LengthForm::shortest) {
  std::string frame(1, static_cast<char>(first));
  std::uint64_t length = payload.size();
  // The default form is replaced by the smallest one that fits: 125 stays in the single length
  // byte, 126 takes sixteen bits, 65536 takes sixty-four. A form named by the caller is kept even
  // when it is longer than needed, which lets a test send 3 bytes under a 64-bit length.
  if (form == LengthForm::shortest)
    form = length < 126 ? form : length <= 0xFFFF ? LengthForm::sixteenBit : LengthForm::sixtyFourBit;
  if (form == LengthForm::shortest) {
    // The length is below 126 here unless the caller forced this form, so the top bit of this
    // byte, the mask flag, stays clear.
    frame += static_cast<char>(length);
  } else if (form == LengthForm::sixteenBit) {
    frame += '\x7E';
    // Length bytes go out highest first, and the cast keeps the low eight bits of each shifted
    // value: 300 is 0x012C and is written as 01 then 2C.
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  } else {
    frame += '\x7F';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
  }
  frame.append(payload);
  return frame;
}

// FIN is the top bit of the first byte and the opcode fills the low bits, so a final text frame
// starts with 0x81 and an unfinished one with 0x01.
std::string frame(Opcode op, std::string_view payload, bool fin = true) {
  return serverFrame(static_cast<unsigned char>((fin ? 0x80 : 0) | static_cast<unsigned>(op)), payload);
}

// Feeds `bytes` the way the network layer does, `chunk` bytes per receive, and
// collects every event up to the reader's end or the end of the input.
std::vector<ReadEvent> readAll(FrameReader& reader, std::string_view bytes, std::size_t chunk) {
  std::vector<ReadEvent> events;
  std::size_t offset = 0;
  for (;;) {
    // Draining until needMore before more bytes go in also picks up events left from an earlier
    // call on the same reader. The loop ends only if next() keeps answering needMore once nothing
    // is left, including after a close or an error.
    for (ReadEvent event = reader.next(); event.kind != Kind::needMore; event = reader.next())
      events.push_back(std::move(event));
    // Feeding goes on after a close or error event, so the reader also has to take prepare and
    // commit once it has ended; the tests that put frames behind a close depend on this.
    if (offset == bytes.size()) return events;
    std::size_t wanted = std::min(chunk, bytes.size() - offset);
    std::span<char> space = reader.prepare(wanted);
    EXPECT_GE(space.size(), wanted);
    // The expectation above records a room that is too small but does not stop the test, so the
    // copy is still limited to the room that was given.
    std::size_t received = std::min(wanted, space.size());
    std::memcpy(space.data(), bytes.data() + offset, received);
    reader.commit(received);
    offset += received;
  }
}

// Feeds `bytes` the way the network layer does: each receive fills whatever room
// prepare() offers with its default size. `offered` gets the size of each room.
std::vector<ReadEvent> readAsOffered(std::string_view bytes, std::vector<std::size_t>& offered) {
  FrameReader reader;
  std::vector<ReadEvent> events;
  // With empty input the loop body does not run, so next() is not called and no event is returned.
  for (std::size_t offset = 0; offset < bytes.size();) {
    std::span<char> space = reader.prepare();
    offered.push_back(space.size());
    // The last receive usually fills just part of the room, and commit is told the real count so
    // that the unused tail is not parsed as frame bytes.
    std::size_t received = std::min(space.size(), bytes.size() - offset);
    std::memcpy(space.data(), bytes.data() + offset, received);
    reader.commit(received);
    offset += received;
    for (ReadEvent event = reader.next(); event.kind != Kind::needMore; event = reader.next())
      events.push_back(std::move(event));
  }
  // The reader is destroyed on return while its events live on, so the callers depend on payloads
  // that stay readable without it.
  return events;
}

std::vector<ReadEvent> readAll(std::string_view bytes, std::size_t chunk) {
  FrameReader reader;
  return readAll(reader, bytes, chunk);
}

// One line per event, so that a mismatch reads like a transcript.
std::string describe(const ReadEvent& event) {
  // The view is copied into a string because it is joined to the text below with +.
  const std::string payload(event.payload.view());
  switch (event.kind) {
    case Kind::needMore: return "needMore";
    case Kind::message: return "message " + payload;
    case Kind::ping: return "ping " + payload;
    case Kind::pong: return "pong " + payload;
    // The space after the code is written even when there is no reason, which is why expected
    // lines such as "close 1005 " end in a blank.
    case Kind::close: return "close " + std::to_string(event.closeCode) + " " + payload;
    case Kind::protocolError: return "error " + event.error;
  }
  return "?";
}

std::vector<std::string> describe(const std::vector<ReadEvent>& events) {
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto& event : events) lines.push_back(describe(event));
  return lines;
}

// Bytes 0..255 over and over, so a misplaced or unmasked byte shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Neighbouring bytes differ by 7, and i / 251 adds one more every 251 bytes, so the text does
  // not simply repeat after 256: offset 0 holds 0 and offset 256 holds 1792 + 1, which is 1 as a
  // byte. The result is generally not valid UTF-8, yet tests send it in text frames and expect a
  // message, so the reader must pass text payloads through unchecked.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  return text;
}

std::size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  // The allocator counts blocks it maps directly in hblkhd, apart from uordblks. Large buffers
  // tend to be mapped, so leaving out that term could hide exactly the allocation being measured.
  return info.uordblks + info.hblkhd;
}

TEST(FramesReader, ReadsEveryLengthForm) {
  struct LengthCase {
    std::size_t size;
    LengthForm form;
  };
  // The sizes sit on both sides of each switch of form, 125 and 126, 65535 and 65536. Some use a
  // longer form than needed, such as 0 in sixteen bits and 3 in sixty-four, and the reader has to
  // accept those too.
  const LengthCase cases[] = {
      {0, LengthForm::shortest},          {1, LengthForm::shortest},     {125, LengthForm::shortest},
      {0, LengthForm::sixteenBit},        {126, LengthForm::sixteenBit}, {127, LengthForm::sixteenBit},
      {65535, LengthForm::sixteenBit},    {3, LengthForm::sixtyFourBit}, {65536, LengthForm::sixtyFourBit},
      {200001, LengthForm::sixtyFourBit},
  };
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " form " + std::to_string(int(c.form)) +
                   (binary ? " binary" : " text"));
      std::string payload = pattern(c.size);
      std::string wire = serverFrame(binary ? 0x82 : 0x81, payload, c.form);
      // Whole input, single bytes and pieces of 4093 put the read edges in different places: the
      // first has none inside the frame, the second has one after every byte, header included.
      for (std::size_t chunk : {wire.size(), std::size_t{1}, std::size_t{4093}}) {
        auto events = readAll(wire, chunk);
        ASSERT_EQ(events.size(), 1u) << "chunk " << chunk;
        EXPECT_EQ(events[0].kind, Kind::message);
        // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would try to print
        // payloads of up to 200001 bytes.
        EXPECT_TRUE(events[0].payload == payload) << "chunk " << chunk;
      }
    }
  }
}

// A conversation with fragments, control frames between them, every length form
// and a close; after the close nothing more is read.
TEST(FramesReader, SameEventsWhateverTheSplit) {
  std::string large = std::string(300, 'b');
  std::string wire = frame(Opcode::text, "hel", false) + frame(Opcode::ping, "p") +
                     frame(Opcode::continuation, "lo", false) + frame(Opcode::pong, "") +
                     frame(Opcode::continuation, " world") + frame(Opcode::binary, large) + frame(Opcode::text, "") +
                     serverFrame(0x81, "x", LengthForm::sixtyFourBit) +
                     frame(Opcode::close,
                           "\x03\xE8"
                           "bye") +
                     frame(Opcode::text, "after close");
  // Control frames are reported as they complete, while a fragmented message appears only with its
  // final fragment. That puts the ping and pong ahead of "hello world" although its first fragment
  // came before them.
  const std::vector<std::string> expected = {"ping p",   "pong ",     "message hello world", "message " + large,
                                             "message ", "message x", "close 1000 bye"};

  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(describe(readAll(wire, chunk)), expected);
  }
  // Running from 1 to one below the size leaves both parts non-empty. The same reader takes both,
  // so a half-read header or payload must survive between the two calls.
  for (std::size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    FrameReader reader;
    // substr makes a temporary string that is gone after this statement; that is enough because
    // readAll copies the bytes into the reader's own room.
    auto events = readAll(reader, wire.substr(0, split), split);
    auto rest = readAll(reader, std::string_view(wire).substr(split), wire.size());
    events.insert(events.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    EXPECT_EQ(describe(events), expected);
  }
}

// Frames, and the headers inside them, ending at every offset of a read: the first
// read stops at each offset in turn, the later ones take fixed-size pieces, so every
// header form (including a 64-bit length) and control frames between fragments
// straddle read edges somewhere.
TEST(FramesReader, FramesEndingAtEveryOffsetOfARead) {
  std::string fragment = pattern(300);
  std::string large = pattern(70'000);  // above the size received straight into the message
  // The first five frames take 304, 6, 20, 2 and 5 bytes, so the large frame's ten header bytes
  // stand at offsets 337 to 346 and the first read stops inside them as well. The close frame
  // starts at 70347, and its header is cut, if at all, by the fixed-size pieces.
  std::string wire = frame(Opcode::text, fragment, false) + frame(Opcode::ping, "edge") +
                     serverFrame(0x00, "sixty-four", LengthForm::sixtyFourBit) + frame(Opcode::pong, "") +
                     frame(Opcode::continuation, "end") + serverFrame(0x82, large, LengthForm::sixtyFourBit) +
                     frame(Opcode::close, "\x03\xE9");
  const std::vector<std::string> expected = {"ping edge", "pong ", "message " + fragment + "sixty-fourend",
                                             "message " + large, "close 1001 "};
  const std::size_t edgeRegion = 400;  // the first 400 bytes hold every header but the large frame's
  for (std::size_t piece : {std::size_t{13}, std::size_t{4096}, quorvane::ws::readChunk}) {
    for (std::size_t first = 1; first < edgeRegion; ++first) {
      SCOPED_TRACE("first read " + std::to_string(first) + ", then " + std::to_string(piece));
      FrameReader reader;
      auto events = readAll(reader, wire.substr(0, first), first);
      auto rest = readAll(reader, std::string_view(wire).substr(first), piece);
      events.insert(events.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
      // An assertion rather than an expectation, so the first mismatch ends the test instead of
      // repeating long payloads for hundreds of split positions.
      ASSERT_EQ(describe(events), expected);
    }
  }
}

// A service that writes 4 KiB frames must not cost a receive per frame: the reader
// offers large reads whatever the frame size, and parses every frame in them.
TEST(FramesReader, ManySmallFramesPerRead) {
  const std::size_t frameBytes = 4096, frames = 256;  // a 1 MiB message
  std::string payload = pattern(frameBytes * frames);
  std::string wire;
  for (std::size_t i = 0; i < frames; ++i) {
    auto op = i == 0 ? Opcode::text : Opcode::continuation;
    // The first frame carries the opcode, later ones are continuations, and FIN is set on the last
    // alone, so all 256 frames form one message.
    wire += frame(op, std::string_view(payload).substr(i * frameBytes, frameBytes), i + 1 == frames);
    // This holds for i = 7, 57, 107, 157 and 207, which gives five pings, all of them ahead of the
    // frame that completes the message.
    if (i % 50 == 7) wire += frame(Opcode::ping, std::to_string(i));
  }
  std::vector<std::size_t> reads;
  std::vector<ReadEvent> events = readAsOffered(wire, reads);
  // If each room holds at least readChunk bytes and every receive but the last fills its room, the
  // number of receives cannot exceed the quotient plus one for the remainder.
  EXPECT_LE(reads.size(), wire.size() / quorvane::ws::readChunk + 1);
  for (std::size_t offered : reads) EXPECT_GE(offered, quorvane::ws::readChunk);
  ASSERT_EQ(events.size(), 6u);  // five pings, then the message
  EXPECT_EQ(describe(events[0]), "ping 7");
  EXPECT_EQ(events.back().kind, Kind::message);
  EXPECT_TRUE(events.back().payload == payload);
}

TEST(FramesReader, ProtocolErrorsEndTheReader) {
  struct ErrorCase {
    std::string name;
    std::string wire;
    std::vector<std::string> expected;
  };
  // A valid frame is put behind every faulty one. It must yield no event, which shows that the
  // reader gives up the stream after an error instead of looking for the next frame.
  const std::string validAfter = frame(Opcode::text, "ignored");
  // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are the reserved bits and the low four bits
  // are the opcode; in the second, 0x80 is the mask flag. The s suffix keeps zero bytes that would
  // otherwise end the literal. The masked frame announcing 1 GiB can never be complete here, so
  // its error has to come from the header alone. Events finished before the fault are still
  // expected, such as "message a" ahead of the stray continuation.
  const ErrorCase cases[] = {
      {"rsv1", "\xC1\x00"s, {"error reserved bits set"}},
      {"rsv2", "\xA1\x00"s, {"error reserved bits set"}},
      {"rsv3 on a control frame", "\x99\x00"s, {"error reserved bits set"}},
      {"opcode 3", "\x83\x00"s, {"error unknown opcode 3"}},
      {"opcode 7", "\x87\x00"s, {"error unknown opcode 7"}},
      {"opcode 11", "\x8B\x00"s, {"error unknown opcode 11"}},
      {"opcode 15", "\x8F\x00"s, {"error unknown opcode 15"}},
      {"masked data", "\x81\x81\x01\x02\x03\x04x"s, {"error masked frame from server"}},
      {"masked ping", "\x89\x80\x01\x02\x03\x04"s, {"error masked frame from server"}},
      {"masked, announcing 1 GiB", "\x82\xFF\x00\x00\x00\x00\x40\x00\x00\x00"s, {"error masked frame from server"}},
      {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')), {"error control frame too long"}},
      {"close of 126 bytes", serverFrame(0x88, "\x03\xE8" + std::string(124, 'r')), {"error control frame too long"}},
      {"ping without fin", "\x09\x00"s, {"error fragmented control frame"}},
      {"close without fin", "\x08\x02\x03\xE8"s, {"error fragmented control frame"}},
      {"continuation first", frame(Opcode::continuation, "x"), {"error continuation without a start"}},
      {"continuation after a whole message",
       frame(Opcode::text, "a") + frame(Opcode::continuation, "b"),
       {"message a", "error continuation without a start"}},
      {"text inside a fragmented message",
       frame(Opcode::text, "a", false) + frame(Opcode::ping, "") + frame(Opcode::text, "b"),
       {"ping ", "error new message inside a fragmented message"}},
      {"binary inside a fragmented message",
       frame(Opcode::binary, "a", false) + frame(Opcode::binary, "b"),
       {"error new message inside a fragmented message"}},
      {"length with the top bit set", "\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01"s, {"error invalid payload length"}},
      {"one-byte close", "\x88\x01\x03"s, {"error close frame too short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single bytes show that the error does not depend on what follows, and one large read shows
    // that bytes already buffered behind the faulty frame are ignored.
    for (std::size_t chunk : {std::size_t{1}, c.wire.size() + validAfter.size()}) {
      FrameReader reader;
      EXPECT_EQ(describe(readAll(reader, c.wire + validAfter, chunk)), c.expected) << "chunk " << chunk;
      // Asking again after the error must not repeat it, or the draining loops in the helpers
      // would not end.
      EXPECT_EQ(reader.next().kind, Kind::needMore);
    }
  }
}

TEST(FramesReader, CloseFrames) {
  struct CloseCase {
    std::string payload;
    std::string expected;
  };
  // A close payload is a two-byte code, high byte first, then a UTF-8 reason: 03 E8 is 3 * 256 +
  // 232 = 1000. No payload at all is reported as 1005, yet 1005 sent as a code is an error. The
  // longest reason is 123 bytes, as 125 is the limit for a control frame. 13 88 FF has both a bad
  // code and bad UTF-8 and must name the code, so the code is checked first. Some literals are
  // split because a hex escape would swallow a following letter such as the b of "bye".
  const CloseCase cases[] = {
      {"", "close 1005 "},
      {"\x03\xE8"s, "close 1000 "},
      {"\x03\xE8"
       "bye"s,
       "close 1000 bye"},
      {"\x03\xE9"
       "restarting"s,
       "close 1001 restarting"},
      {"\x03\xEA"s, "close 1002 "},
      {"\x03\xEB"s, "close 1003 "},
      {"\x03\xEF"s, "close 1007 "},
      {"\x03\xF5"s, "close 1013 "},
      {"\x0B\xB8"
       "app"s,
       "close 3000 app"},
      {"\x13\x87"s, "close 4999 "},
      {"\x03\xE8"
       "caf\xC3\xA9 \xF0\x9F\x98\x80"s,
       "close 1000 caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x03\xE8" + std::string(123, 'r'), "close 1000 " + std::string(123, 'r')},
      {"\x03"s, "error close frame too short"},
      {"\x00\x00"s, "error bad close code 0"},
      {"\x03\xE7"s, "error bad close code 999"},
      {"\x03\xEC"s, "error bad close code 1004"},
      {"\x03\xED"s, "error bad close code 1005"},
      {"\x03\xEE"s, "error bad close code 1006"},
      {"\x03\xF6"s, "error bad close code 1014"},
      {"\x0B\xB7"s, "error bad close code 2999"},
      {"\x13\x88"s, "error bad close code 5000"},
      {"\xFF\xFF"s, "error bad close code 65535"},
      {"\x13\x88\xFF"s, "error bad close code 5000"},
      {"\x03\xE8\xFF"s, "error invalid utf8 payload in close frame"},
      {"\x03\xE9"
       "ok\xC3"s,
       "error invalid utf8 payload in close frame"},
      {"\x03\xE9\xED\xA0\x80"s, "error invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FrameReader reader;
    // The ping behind the close must not show up, so exactly one event is expected whether the
    // close is valid or not.
    auto events = readAll(reader, frame(Opcode::close, c.payload) + frame(Opcode::ping, ""), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(describe(events[0]), c.expected);
    EXPECT_EQ(reader.next().kind, Kind::needMore);
  }
}

TEST(FramesReader, AnnouncedLengthAllocatesOnlyWhatArrives) {
  FrameReader reader;
  // Measured once the reader exists, so storage it takes on construction is not counted, while the
  // small test input allocated afterwards is.
  std::size_t before = heapInUse();
  std::string wire = "\x82\x7F\x00\x00\x00\x00\x40\x00\x00\x00"s + pattern(1000);  // announces 1 GiB
  EXPECT_TRUE(readAll(reader, wire, wire.size()).empty());
  // The reader now knows the announced length, which makes this the point where it could ask for
  // the whole gigabyte. The heap is measured after this call so that such a request would be seen.
  std::span<char> space = reader.prepare();
  EXPECT_LE(space.size(), 1u << 20);
  EXPECT_LT(heapInUse() - before, std::size_t{8} << 20);
}

// A 100 MiB message in two fragments with a ping between them, received the way
// the network layer does: into whatever prepare() hands out.
TEST(FramesReader, HundredMebibyteMessage) {
  const std::size_t size = std::size_t{100} << 20;
  std::string payload(size, 'm');
  // Every 65521 bytes the filler is replaced by a value taken from the position, so a block lost
  // or moved within the otherwise uniform payload can be noticed.
  for (std::size_t i = 0; i < size; i += 65521) payload[i] = static_cast<char>(i >> 16);
  // The parts are 60 and 40 MiB, so both data frames need the 64-bit length and the second has to
  // be joined to a large message already in progress.
  const std::size_t firstPart = 60u << 20;
  std::string wire = frame(Opcode::binary, std::string_view(payload).substr(0, firstPart), false) +
                     frame(Opcode::ping, "mid") +
                     frame(Opcode::continuation, std::string_view(payload).substr(firstPart));

  std::vector<std::size_t> reads;
  std::vector<ReadEvent> events = readAsOffered(wire, reads);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(describe(events[0]), "ping mid");
  EXPECT_EQ(events[1].kind, Kind::message);
  EXPECT_EQ(events[1].payload.size(), size);
  EXPECT_TRUE(events[1].payload == payload);
}

TEST(FramesEncoder, MasksEveryLengthFormAndAlignment) {
  // The small sizes lie around multiples of 4 and 8, where masking with a four-byte key can leave
  // a remainder; the others surround the changes of length form and the 4096-byte mark.
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 31, 33, 125, 126, 127, 4095, 4096, 65535, 65536, 70001};
  // The extra 8 bytes leave room for the largest start offset: 7 + 70001 is still inside the
  // source, so substr does not shorten the payload.
  const std::string source = pattern(70001 + 8);
  for (std::size_t size : sizes) {
    for (std::size_t alignment : {0, 1, 3, 7}) {
      SCOPED_TRACE("size " + std::to_string(size) + " alignment " + std::to_string(alignment));
      std::string_view payload = std::string_view(source).substr(alignment, size);
      // Text already in the buffer shows that the frame is appended and that masking leaves
      // earlier bytes alone.
      std::string out = "prefix";
      // FIN is cleared for alignment 3 only, which covers both values of the flag without another
      // loop.
      appendFrame(out, Opcode::binary, alignment != 3, payload);
      ASSERT_EQ(out.substr(0, 6), "prefix");
      auto frames = decodeClientFrames(std::string_view(out).substr(6));
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].fin, alignment != 3);
      EXPECT_EQ(frames[0].reserved, 0);
      EXPECT_EQ(frames[0].code, 0x2u);
      EXPECT_TRUE(frames[0].masked);
      // Two, four or ten bytes of header are followed by the four-byte key, so a 126-byte payload
      // has a header of 8.
      EXPECT_EQ(frames[0].headerLength, (size < 126 ? 2u : size <= 65535 ? 4u : 10u) + 4u);
      EXPECT_TRUE(frames[0].payload == payload);
    }
  }
}

TEST(FramesEncoder, EachFrameGetsAFreshKey) {
  std::string out;
  // Empty payloads are enough, since a masked frame carries its key even when there is nothing to
  // mask.
  for (int i = 0; i < 4; ++i) appendFrame(out, Opcode::ping, true, "");
  auto frames = decodeClientFrames(out);
  ASSERT_EQ(frames.size(), 4u);
  // Four equal random 32-bit keys would happen once in 2^96 runs.
  EXPECT_FALSE(frames[0].key == frames[1].key && frames[1].key == frames[2].key && frames[2].key == frames[3].key);
}

TEST(FramesEncoder, SplitsIntoFramesOfAtMost4096Bytes) {
  struct SplitCase {
    std::size_t size;
    std::vector<std::size_t> frameSizes;
  };
  // An empty message still needs one frame to carry its opcode and FIN, and an exact multiple such
  // as 8192 must not leave an empty frame at the end. 10000 splits into 4096 + 4096 + 1808.
  const SplitCase cases[] = {
      {0, {0}},
      {1, {1}},
      {4095, {4095}},
      {4096, {4096}},
      {4097, {4096, 1}},
      {8192, {4096, 4096}},
      {10000, {4096, 4096, 1808}},
  };
  for (const auto& c : cases) {
    for (Opcode op : {Opcode::text, Opcode::binary}) {
      SCOPED_TRACE("size " + std::to_string(c.size));
      std::string payload = pattern(c.size);
      std::string out;
      appendMessage(out, op, payload);
      auto frames = decodeClientFrames(out);
      ASSERT_EQ(frames.size(), c.frameSizes.size());
      std::string joined;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].payload.size(), c.frameSizes[i]);
        EXPECT_EQ(frames[i].code, i == 0 ? static_cast<unsigned>(op) : 0u);
        EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
        EXPECT_TRUE(frames[i].masked);
        joined += frames[i].payload;
      }
      EXPECT_TRUE(joined == payload);
    }
  }
}

// A message built in place: written through the frames' room (as the JSON writer does,
// taking a new frame when the room left is too small) or appended across frames, it
// comes out as the same payload in masked frames of at most 4096 bytes, with the
// shortest length form, FIN on the last only, and its frame ends recorded.
TEST(FramesEncoder, BuildsMessagesInPlace) {
  struct BuildCase {
    std::string name;
    std::vector<std::size_t> writes;  // room asked for (written in full) when > 0, else an append of -size
  };
  // Negating and casting back marks an append inside an unsigned list: 3 becomes the largest
  // std::size_t minus 2, which reads as -3 when cast to signed. Applying it a second time gives
  // the size back, as the loop below does.
  auto appendOf = [](std::size_t size) { return static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(size)); };
  // The sizes steer when a frame closes. After 4000 bytes at most 96 are left of 4096, so the
  // write of 200 must start a new frame; after 100 the write of 4000 must do so too, which leaves
  // a first frame short enough for the one-byte length. The last case appends 80 * 150000 =
  // 12000000 bytes.
  const std::vector<BuildCase> cases = {
      {"empty", {}},
      {"one byte", {1}},
      {"short frame", {125}},
      {"shortest sixteen-bit length", {126}},
      {"a frame's worth", {4096}},
      {"append across frames", {appendOf(10000)}},
      {"room that no longer fits closes the frame early", {4000, 200, 1024, 1024}},
      {"short last frame after full ones", {appendOf(8192), 3}},
      {"a short frame closed early", {100, 4000}},
      {"writes and appends mixed", {17, appendOf(5000), 1024, 1024, 1024, 1024, appendOf(70001), 9}},
      // From the small storage it starts in to mapped storage, then grown in place.
      {"grows far past the size expected", std::vector<std::size_t>(80, appendOf(150000))},
  };
  const std::string source = pattern(200000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 100 is an expectation and not a limit, as many cases write far more and must still come
    // out whole.
    quorvane::ws::MessageBuilder builder(Opcode::text, 100);
    std::string expected;
    for (std::size_t write : c.writes) {
      // The starting point moves with what has been written so far, so successive writes usually
      // carry different bytes and a swapped or repeated one shows in the joined payload. At least
      // 199000 bytes remain, more than any single write takes.
      const std::string_view bytes = std::string_view(source).substr(expected.size() % 1000);
      if (static_cast<std::ptrdiff_t>(write) < 0) {
        const std::size_t size = appendOf(write);
        builder.append(bytes.data(), size);
        expected.append(bytes.substr(0, size));
        continue;
      }
      std::span<char> room = builder.room();
      // Room is one contiguous piece of a single frame, so a write that does not fit moves to a
      // new frame as a whole, while append may spread over several. A room write must therefore
      // not exceed 4096 bytes.
      if (room.size() < write) room = builder.nextFrame();
      ASSERT_GE(room.size(), write);
      std::memcpy(room.data(), bytes.data(), write);
      // commit makes the copied bytes part of the frame, and it comes before the next call to room
      // or nextFrame.
      builder.commit(write);
      expected.append(bytes.substr(0, write));
    }
    // finish is called on an rvalue because it uses up the builder, which is not touched again in
    // this pass.
    quorvane::ws::OutgoingMessage message = std::move(builder).finish();
    auto frames = decodeClientFrames(message.wire());
    ASSERT_EQ(frames.size(), message.frameEnds().size());
    std::string joined;
    std::size_t end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t size = frames[i].payload.size();
      EXPECT_LE(size, 4096u);
      EXPECT_EQ(frames[i].headerLength, (size < 126 ? 2u : 4u) + 4u);
      EXPECT_EQ(frames[i].code, i == 0 ? 0x1u : 0x0u);
      EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
      EXPECT_TRUE(frames[i].masked);
      end += frames[i].headerLength + size;
      // Ends are offsets from the start of the wire bytes and include headers. For writes of 100
      // and 4000 they are 2 + 4 + 100 = 106 and 106 + 4 + 4 + 4000 = 4114.
      EXPECT_EQ(message.frameEnds()[i], end);
      joined += frames[i].payload;
    }
    // The last frame must end where the message does, with no spare bytes behind it.
    EXPECT_EQ(end, message.size());
    EXPECT_TRUE(joined == expected);
  }
}

// The client's own frames, unmasked into server frames, read back as the same message.
TEST(FramesEncoder, RoundTripsThroughTheReader) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{4097}, std::size_t{1} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string payload = pattern(size);
    std::string out;
    appendMessage(out, Opcode::text, payload);
    std::string asServer;
    // The decoded payload is already unmasked, so serverFrame only has to rebuild the first byte
    // from FIN and the opcode and write a fresh header without a key.
    for (const auto& f : decodeClientFrames(out))
      asServer += serverFrame(static_cast<unsigned char>((f.fin ? 0x80 : 0) | f.code), f.payload);
    auto events = readAll(asServer, 65536);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::message);
    EXPECT_TRUE(events[0].payload == payload);
  }
}

TEST(FramesClose, Payload) {
  EXPECT_EQ(quorvane::ws::closePayload(1000, ""), "\x03\xE8"s);
  EXPECT_EQ(quorvane::ws::closePayload(1002, "bad close code 5000"),
            "\x03\xEA"
            "bad close code 5000"s);
  EXPECT_EQ(quorvane::ws::closePayload(4999, "x"), "\x13\x87x"s);
  // Status 0 gives an empty payload and drops the reason, because a reason can only follow a code.
  EXPECT_EQ(quorvane::ws::closePayload(0, "ignored"), "");
}

TEST(FramesClose, ErrorText) {
  struct TextCase {
    std::uint16_t status;
    std::string reason;
    std::string expected;
  };
  // A name in brackets appears just for the codes that have one; 1012, 1013 and the codes from
  // 3000 up are printed bare. A reason is added after a colon, and an empty one leaves no colon
  // behind.
  const TextCase cases[] = {
      {1000, "", "websocket: close 1000 (normal closure)"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1001, "restarting", "websocket: close 1001 (going away): restarting"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "oops", "websocket: close 1011 (internal server error): oops"},
      {1012, "", "websocket: close 1012"},
      {1013, "later", "websocket: close 1013: later"},
      {3000, "reason", "websocket: close 3000: reason"},
      {4999, "", "websocket: close 4999"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvane::ws::closeErrorText(c.status, c.reason), c.expected);
}

TEST(FramesUtf8, StrictValidation) {
  struct Utf8Case {
    std::string text;
    bool valid;
  };
  // Valid and invalid entries meet at the limits of each sequence length: E0 A0 80 is the lowest
  // three-byte form and E0 9F BF is overlong, while ED 9F BF is the last character before the
  // surrogates and ED A0 80 the first of them. Runs of eight ASCII bytes around a sequence test a
  // validator that skips plain text a word at a time.
  const Utf8Case cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\x00\x7F"s, true},
      {"\xC2\x80", true},          // U+0080
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xEE\x80\x80", true},      // U+E000
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"12345678\xC3\xA9"
       "12345678",
       true},           // after and before an ASCII run
      {"\x80", false},  // lone continuation
      {"\xBF", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},              // truncated
      {"abcdefgh\xE2\x82", false},  // truncated after an ASCII run
      {"\xE2\x28\xA1", false},      // bad second byte
      {"\xF0\x90\x28\x80", false},  // bad third byte
      {"\xF0\x90\x80\x28", false},  // bad fourth byte
  };
  // PrintToString escapes bytes that are not printable, so a failing case can be told apart in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(quorvane::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
