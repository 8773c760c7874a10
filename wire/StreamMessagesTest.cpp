/*
 * Pins the stream's wire format from both sides: builders and records must produce exact bytes,
 * and readers must accept those bytes and refuse damaged ones with a particular error. Most build
 * tests pass a fixed timestamp so that whole messages can be compared with hex text, then cut off
 * the 20-byte envelope and hand the body to its reader. The read tests make bodies whose declared
 * sizes and counts can disagree with the bytes present, and run them through tables of cases. The
 * last test covers the stored client id, using an in-memory map as its store.
 */
#include "wire/StreamMessages.h"

#include "wire/ClientIdentity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace Quorvane::Stream {
namespace {

// Spaces are removed before the digits are paired, so spacing is free and strings can be joined
// without a separator, as when kTsHex is followed directly by "07 00". A leftover single digit at
// the end is dropped without notice.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ')
      digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The last argument is a length, not an end position: Slice(msg, 20, 28) gives bytes 20 to 47.
// Nothing is checked here, so from + n must not exceed the size of v.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

// All eight bytes differ, so a swapped or shifted byte shows up in the comparison. Written
// little-endian, the lowest byte 08 comes first, as in kTsHex.
constexpr uint64_t kTs = 0x0102030405060708;
const char* kTsHex = "08 07 06 05 04 03 02 01";

TEST(StreamMessageBuildTest, HelloMatchesTheDocumentedBytes) {
  auto msg = MakeHelloMessage(Capabilities::ClientWord(false, false),
                              Capabilities::ClientWord2(false), 0, kTs);
  // The body reads as version 7, the first capability word 0x2B9F (0x0B9F | 0x2000, sent as 9F
  // 2B), a zero codec and spare byte, then the second word 0x0001. Changing the protocol version
  // or the fixed bits means changing this text too.
  EXPECT_EQ(msg, Hex(std::string("79 79 DA 07 06 00 00 00 08 00 00 00") + kTsHex +
                     "07 00 9F 2B 00 00 01 00"));
}

TEST(StreamMessageBuildTest, FrameAckAndCommandAreGolden) {
  auto ack = MakeFrameAckMessage(5, 1200, kTs);
  ASSERT_EQ(ack.size(), 28u);
  // The type is 4 and the body length 8; 1200 is 0x04B0 and so goes out as B0 04 00 00.
  EXPECT_EQ(ack, Hex(std::string("79 79 DA 07 04 00 00 00 08 00 00 00") + kTsHex +
                     "05 00 00 00 B0 04 00 00"));
  auto cmd = MakeCommandMessage({4, 1, 0x1234, 0xBEEF}, kTs);
  EXPECT_EQ(cmd, Hex(std::string("79 79 DA 07 03 00 00 00 08 00 00 00") + kTsHex +
                     "04 00 01 00 34 12 EF BE"));
}

TEST(StreamMessageBuildTest, EnvelopeTimestampComesFromTheMonotonicClock) {
  uint64_t before = HostClockTicks();
  // The default timestamp argument is evaluated afresh at each call, so it must fall between the
  // two readings around it. The bounds are inclusive because a monotonic clock may return the same
  // value twice.
  auto msg = MakeFrameAckMessage(1, 2);
  uint64_t after = HostClockTicks();
  auto h = StreamMessageHeader::Read(msg);
  ASSERT_TRUE(h.Ok());
  EXPECT_GE(h->timestamp, before);
  EXPECT_LE(h->timestamp, after);
}

TEST(StreamMessageBuildTest, InputMessageCountsRecordsAndEmptyListBuildsNothing) {
  std::vector<QuorvaneInputEvent> events = {
      {1, 0, 10, 20, 0}, {2, 0x80, 0xFFFF, 0, 7}, {3, 1, 0x0102, 0x0304, 0x0506}};
  auto msg = MakeInputMessage(events, kTs);
  // The body is a 4-byte count and three 8-byte records, 4 + 3 * 8 = 28, which is the 1C in the
  // length field below.
  ASSERT_EQ(msg.size(), 20u + 28u);
  EXPECT_EQ(Slice(msg, 0, 12), Hex("79 79 DA 07 02 00 00 00 1C 00 00 00"));
  EXPECT_EQ(Slice(msg, 20, 28), Hex("03 00 00 00"
                                    "01 00 0A 00 14 00 00 00"
                                    "02 80 FF FF 00 00 07 00"
                                    "03 01 02 01 04 03 06 05"));
  auto back = ReadInputBody(Slice(msg, 20, 28));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back.Value(), events);
  // An empty list gives no bytes at all, not an envelope around a zero count, so a caller can test
  // for empty before sending.
  EXPECT_TRUE(MakeInputMessage({}, kTs).empty());
}

TEST(StreamMessageBuildTest, MonitorLayoutIsGolden) {
  // The second monitor lies left of and above the first, which exercises the signed fields: -1920
  // is 0xF880 in two's complement and goes out as 80 F8, and -200 is 0xFF38, sent as 38 FF.
  std::vector<QuorvaneMonitorDesc> monitors = {{0, 1, 2560, 1440, 0, 0, 60},
                                               {1, 0, 1920, 1080, -1920, -200, 144}};
  auto msg = MakeMonitorLayoutMessage(monitors, kTs);
  EXPECT_EQ(Slice(msg, 0, 12), Hex("79 79 DA 07 0C 00 00 00 1C 00 00 00"));
  EXPECT_EQ(Slice(msg, 20, 28), Hex("02 00 00 00"
                                    "00 01 00 0A A0 05 00 00 00 00 3C 00"
                                    "01 00 80 07 38 04 80 F8 38 FF 90 00"));
  auto back = ReadClientLayoutBody(Slice(msg, 20, 28));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->monitors, monitors);
}

// The name field is 64 bytes but at most 63 are used, so at least one zero byte follows the name.
// In the fourth case 61 + 2 bytes fill the limit exactly: the two-byte character stays and the "x"
// is dropped.
TEST(StreamMessageBuildTest, IdentityNameIsCutAtACharacterBoundaryWithinSixtyThreeBytes) {
  Uuid id = *ParseUuid("00112233-4455-6677-8899-AABBCCDDEEFF");
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {std::string(70, 'a'), std::string(63, 'a')},
      {"Mac", "Mac"},
      // 62 ASCII bytes then a 2-byte character: the character would end at byte 64, so it stops.
      {std::string(62, 'b') + "\xC3\xA9", std::string(62, 'b')},
      {std::string(61, 'c') + "\xC3\xA9" + "x", std::string(61, 'c') + "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto msg = MakeIdentityMessage(id, c.name, kTs);
    // 20 bytes of envelope, 16 of id and 64 of name field; the body length is therefore 80, the 50
    // in the header bytes.
    ASSERT_EQ(msg.size(), 100u);
    EXPECT_EQ(Slice(msg, 0, 12), Hex("79 79 DA 07 12 00 00 00 50 00 00 00"));
    EXPECT_EQ(Slice(msg, 20, 16), Hex("00112233445566778899AABBCCDDEEFF"));
    // Starting from zeros makes the comparison cover the padding after the name as well as the
    // name itself.
    std::vector<uint8_t> field(64, 0);
    std::copy(c.sent.begin(), c.sent.end(), field.begin());
    EXPECT_EQ(Slice(msg, 36, 64), field) << c.name;
    auto back = ReadPeerNameBody(Slice(msg, 20, 80));
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(back->deviceName, c.sent);
    EXPECT_EQ(back->clientId, id);
  }
}

// Every record written with distinct field values must land on the documented offsets.
TEST(StreamRecordTest, RecordsAreGoldenAndReadBack) {
  std::vector<uint8_t> out;
  // The flags word packs several values: 0x02 in the top byte is the monitor, 0x01 below it the
  // epoch, and 0x0D01 sets tenBit, chroma444, hevc and keyFrame.
  QuorvaneVideoHeader video{0x11223344, 1920, 1080, 0x02010D01, 0x1000};
  video.AppendTo(out);
  EXPECT_EQ(out, Hex("44 33 22 11 80 07 38 04 01 0D 01 02 00 10 00 00"));
  auto v = QuorvaneVideoHeader::Read(out);
  EXPECT_EQ(v->frameId, 0x11223344u);
  EXPECT_EQ(v->flags, 0x02010D01u);
  EXPECT_EQ(VideoFlags::Epoch(v->flags), 1);
  EXPECT_EQ(VideoFlags::Monitor(v->flags), 2);

  out.clear();
  QuorvaneDgramVideoHeader dgram;
  dgram.frameId = 7;
  dgram.frameSize = 0x010000;
  dgram.fragOffset = 1200;
  dgram.fragCount = 3;
  dgram.width = 640;
  dgram.height = 480;
  // The reserved field is written as given, not forced to zero, so a recognisable value shows
  // where it lands.
  dgram.reserved = 0xAAAA;
  dgram.flags = 0x101;
  dgram.AppendTo(out);
  EXPECT_EQ(out, Hex("80 79 DA 07 07 00 00 00 00 00 01 00 B0 04 00 00 03 00 80 02 E0 01 AA AA"
                     "01 01 00 00"));
  auto d = ReadDgramVideo(out);
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(d->header.fragOffset, 1200u);
  // A datagram of exactly 28 bytes is a header with nothing after it; the reader accepts it and
  // returns an empty payload.
  EXPECT_TRUE(d->payload.empty());

  out.clear();
  // The fields are set by position, so reordering the members of QuorvaneStats would break this
  // line as well as the byte layout. Comparing the record read back with the original covers every
  // field.
  QuorvaneStats stats{60,  20'000'000, 2560,       1440, 500, 2,  1, 1000, 123456,    60,
                      120, 50'000'000, 19'000'000, 12,   9,   95, 1, 3,    25'000'000};
  stats.AppendTo(out);
  EXPECT_EQ(out, Hex("3C 00 00 00 00 2D 31 01 00 0A A0 05 F4 01 02 01 E8 03 00 00 40 E2 01 00"
                     "3C 00 78 00 80 F0 FA 02 C0 EA 21 01 0C 00 09 00 5F 00 01 00 03 00 00 00"
                     "40 78 7D 01"));
  EXPECT_EQ(QuorvaneStats::Read(out).Value(), stats);
  EXPECT_EQ(StreamingModeFromRaw(stats.mode), StreamingMode::responsive);

  out.clear();
  QuorvaneAudioHeader audio{kTs, 48000, 2, 20, 3};
  audio.AppendTo(out);
  EXPECT_EQ(out, Hex(std::string(kTsHex) + "80 BB 00 00 02 14 03 00"));

  out.clear();
  // These numbers describe a final chunk: offset 65536 plus size 34464 reaches the total of
  // 100000.
  QuorvaneClipboardHeader clip{3, 0x81, 0x0102, 100000, 65536, 34464};
  clip.AppendTo(out);
  EXPECT_EQ(out, Hex("03 81 02 01 A0 86 01 00 00 00 01 00 A0 86 00 00"));
  EXPECT_EQ(QuorvaneClipboardHeader::Read(out).Value(), clip);

  out.clear();
  // The head occupies 16 bytes but only 8 carry fields; bytes 0 to 3 and 10 to 13 are written as
  // zero. The tile record is appended to the same buffer, just as the tile table follows the head
  // in a body.
  TiledFrameHead head{1920, 1080, 4, 3, 12};
  head.AppendTo(out);
  QuorvaneTileInfo tile{1, 2, 480, 720, 480, 360, 0x8001, 77};
  tile.AppendTo(out);
  EXPECT_EQ(out, Hex("00 00 00 00 80 07 38 04 04 03 00 00 00 00 0C 00"
                     "01 02 E0 01 D0 02 E0 01 68 01 01 80 4D 00 00 00"));
}

TEST(StreamMessageTypeTest, OnlyOneToNineteenHaveCasesAndThreeNameNoMessage) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int raw = 0; raw < 256; ++raw) {
    auto t = StreamMessageTypeFromRaw(static_cast<uint8_t>(raw));
    EXPECT_EQ(t.has_value(), raw >= 1 && raw <= 19) << raw;
    if (t) {
      EXPECT_EQ(NamesMessage(*t), raw != 10 && raw != 16 && raw != 17) << raw;
    }
  }
  EXPECT_EQ(HostCursorShapeFromRaw(11), HostCursorShape::appStarting);
  EXPECT_FALSE(HostCursorShapeFromRaw(12));
  EXPECT_FALSE(StreamingModeFromRaw(3));
}

TEST(StreamMessageTypeTest, ClientCapabilityWords) {
  EXPECT_EQ(Capabilities::ClientWord(false, false), 0x2B9F);
  EXPECT_EQ(Capabilities::ClientWord(true, false), 0x6B9F);
  EXPECT_EQ(Capabilities::ClientWord(true, true), 0xEB9F);
  // The client words leave the datagram video bit clear: 0x0400 is not part of the fixed bits
  // 0x0B9F, and ClientWord does not add it.
  EXPECT_EQ(Capabilities::ClientWord(false, false) & Capabilities::datagramVideo, 0);
  EXPECT_EQ(Capabilities::ClientWord2(false), 0x0001);
  EXPECT_EQ(Capabilities::ClientWord2(true), 0x0003);
}

TEST(StreamMessageReadTest, EnvelopeReaderTable) {
  auto good = MakeFrameAckMessage(9, 10, kTs);
  // Overwrites the whole little-endian type word at offsets 4 to 7 in a copy, leaving the good
  // message untouched for the other cases.
  auto withType = [&](uint32_t word) {
    auto m = good;
    m[4] = static_cast<uint8_t>(word), m[5] = static_cast<uint8_t>(word >> 8);
    m[6] = static_cast<uint8_t>(word >> 16), m[7] = static_cast<uint8_t>(word >> 24);
    return m;
  };
  auto badMagic = good;
  badMagic[3] = 0x08;
  auto huge = good;
  // Byte 11 is the top byte of the length field. Only 28 bytes are present, yet the expected
  // answer is tooLong, so the limit must be checked before completeness; otherwise a receiver
  // would wait for a body it is going to refuse.
  huge[11] = 0x10; // 256 MiB declared
  auto trailing = good;
  // One byte of a following message must neither cause an error nor be counted: consumed stays 28,
  // which tells the caller where the next message starts.
  trailing.push_back(0x79);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    WireError error;
  } cases[] = {
      {"empty", {}, WireError::tooShort},
      {"19 bytes", Slice(good, 0, 19), WireError::tooShort},
      {"body incomplete", Slice(good, 0, 27), WireError::tooShort},
      {"bad magic", badMagic, WireError::badMagic},
      {"length over limit", huge, WireError::tooLong},
      {"exact", good, WireError::none},
      {"next message follows", trailing, WireError::none},
  };
  for (const auto& c : cases) {
    auto r = ReadStreamMessage(c.bytes);
    EXPECT_EQ(r.Error(), c.error) << c.what;
    if (r.Ok()) {
      EXPECT_EQ(r->consumed, 28u);
      EXPECT_EQ(r->header.timestamp, kTs);
      EXPECT_EQ(ReadFrameAckBody(r->body)->decodeUs, 10u);
    }
  }
  // Only byte 4 names the type on receipt.
  auto r = ReadStreamMessage(withType(0xFFFFFF04));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(StreamMessageTypeFromRaw(r->header.TypeByte()), StreamMessageType::frameAck);
}

// The declared size and the real number of data bytes are separate arguments so that they can
// disagree. VideoBody(900, 984) is a 1000-byte body whose header admits to only 900 bytes of data.
std::vector<uint8_t> VideoBody(uint32_t declared, size_t actual) {
  std::vector<uint8_t> b;
  QuorvaneVideoHeader{1, 64, 36, VideoFlags::keyFrame, declared}.AppendTo(b);
  b.resize(16 + actual, 0xAB);
  return b;
}

std::vector<uint8_t> AudioBody(uint32_t rate, uint8_t channels, uint16_t declared, size_t actual) {
  std::vector<uint8_t> b;
  QuorvaneAudioHeader{0, rate, channels, 20, declared}.AppendTo(b);
  b.resize(16 + actual, 0x55);
  return b;
}

// The count byte is independent of the number of entries appended. Each entry is built at 12 bytes
// and cut to entryBytes, which must not exceed 12; a value of 10 removes just the trailing refresh
// rate.
std::vector<uint8_t> LayoutBody(uint8_t count, size_t entryBytes, size_t entries) {
  std::vector<uint8_t> b = {count, 0, 0, 0};
  for (size_t i = 0; i < entries; ++i) {
    std::vector<uint8_t> e;
    QuorvaneMonitorDesc{static_cast<uint8_t>(i), 0, 1920, 1080, 0, 0, 60}.AppendTo(e);
    b.insert(b.end(), e.begin(), e.begin() + static_cast<long>(entryBytes));
  }
  return b;
}

TEST(StreamMessageReadTest, BodyReadersRefuseShortLongAndMalformedBodies) {
  // Only the error codes are kept, since the bodies are temporaries that are gone once the table
  // is built. A declared video size of 0xFFFFFFFF must not pass through wrap-around: adding 16 in
  // 32 bits would give 15. The host layout may have either of two entry sizes, so 23 bytes for two
  // entries is a sizeMismatch, while the client layout has one size and reports tooShort or
  // tooLong.
  struct Case {
    const char* what;
    WireError got;
    WireError want;
  } cases[] = {
      {"video 15 bytes", ReadVideoBody(Slice(VideoBody(0, 0), 0, 15)).Error(), WireError::tooShort},
      {"video 1000/900", ReadVideoBody(VideoBody(900, 984)).Error(), WireError::sizeMismatch},
      {"video 1000/984", ReadVideoBody(VideoBody(984, 984)).Error(), WireError::none},
      {"video size over body", ReadVideoBody(VideoBody(0xFFFFFFFF, 4)).Error(),
       WireError::sizeMismatch},
      {"audio ok", ReadAudioBody(AudioBody(48000, 2, 10, 10)).Error(), WireError::none},
      {"audio 44100", ReadAudioBody(AudioBody(44100, 2, 10, 10)).Error(), WireError::badValue},
      {"audio 0 channels", ReadAudioBody(AudioBody(8000, 0, 1, 1)).Error(), WireError::badValue},
      {"audio 9 channels", ReadAudioBody(AudioBody(8000, 9, 1, 1)).Error(), WireError::badValue},
      {"audio size", ReadAudioBody(AudioBody(24000, 1, 11, 10)).Error(), WireError::sizeMismatch},
      {"clipboard 15", ReadClipboardBody(std::vector<uint8_t>(15)).Error(), WireError::tooShort},
      {"command 7", QuorvaneCommand::Read(std::vector<uint8_t>(7)).Error(), WireError::tooShort},
      {"stats 51", QuorvaneStats::Read(std::vector<uint8_t>(51)).Error(), WireError::tooShort},
      {"stats 60", QuorvaneStats::Read(std::vector<uint8_t>(60)).Error(), WireError::none},
      {"handshake 7", QuorvaneHandshake::Read(std::vector<uint8_t>(7)).Error(),
       WireError::tooShort},
      {"dgram 27", ReadDgramVideo(std::vector<uint8_t>(27)).Error(), WireError::tooShort},
      {"dgram magic", ReadDgramVideo(std::vector<uint8_t>(28)).Error(), WireError::badMagic},
      {"layout three 10-byte", ReadHostLayoutBody(LayoutBody(3, 10, 3)).Error(), WireError::none},
      {"layout count 5", ReadHostLayoutBody(LayoutBody(5, 12, 5)).Error(), WireError::badValue},
      {"layout 27 bytes for 2", ReadHostLayoutBody(Slice(LayoutBody(2, 12, 2), 0, 27)).Error(),
       WireError::sizeMismatch},
      {"layout empty + extra", ReadHostLayoutBody(LayoutBody(0, 12, 1)).Error(),
       WireError::tooLong},
      {"layout 3 bytes", ReadHostLayoutBody(std::vector<uint8_t>(3)).Error(), WireError::tooShort},
      {"client layout long", ReadClientLayoutBody(LayoutBody(1, 12, 2)).Error(),
       WireError::tooLong},
      {"client layout short", ReadClientLayoutBody(LayoutBody(2, 12, 1)).Error(),
       WireError::tooShort},
      {"input count over body", ReadInputBody(Hex("02 00 00 00 01 00 00 00 00 00 00 00")).Error(),
       WireError::tooShort},
      {"input trailing byte", ReadInputBody(Hex("00 00 00 00 00")).Error(), WireError::tooLong},
      {"frame ack 9", ReadFrameAckBody(std::vector<uint8_t>(9)).Error(), WireError::tooLong},
      {"peer name 79", ReadPeerNameBody(std::vector<uint8_t>(79)).Error(), WireError::tooShort},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;

  // The entries were built with 60 Hz, but the 10-byte form cuts that field off, so it must read
  // as 0. The body is 4 + 3 * 10 = 34 bytes.
  auto layout = ReadHostLayoutBody(LayoutBody(3, 10, 3));
  ASSERT_EQ(layout->monitors.size(), 3u);
  for (const auto& m : layout->monitors)
    EXPECT_EQ(m.refreshHz, 0);
  EXPECT_EQ(layout->monitors[2].monitorId, 2);
  EXPECT_EQ(ReadVideoBody(VideoBody(984, 984))->data.size(), 984u);
}

TEST(StreamMessageReadTest, TiledVideoTable) {
  // Writes the head, the tile records, then as many zero bytes as the tiles declare together, plus
  // extra to make the total wrong on purpose.
  auto body = [](TiledFrameHead head, std::vector<QuorvaneTileInfo> tiles, size_t extra) {
    std::vector<uint8_t> b;
    head.AppendTo(b);
    size_t data = 0;
    for (auto& t : tiles) {
      t.AppendTo(b);
      data += t.dataSize;
    }
    b.resize(b.size() + data + extra, 0);
    return b;
  };
  QuorvaneTileInfo a{0, 0, 0, 0, 960, 540, 0, 100};
  // This tile ends exactly at the right edge, 960 + 960 = 1920, and is allowed. The next one
  // starts a pixel later, reaches 1921 and must be refused.
  QuorvaneTileInfo b{1, 0, 960, 0, 960, 540, 0, 50};
  QuorvaneTileInfo outside{1, 0, 961, 0, 960, 540, 0, 50};
  // Its pixels lie inside the picture, so the column alone is at fault: a grid of two columns has
  // only 0 and 1.
  QuorvaneTileInfo badColumn{2, 0, 0, 0, 10, 10, 0, 0};
  TiledFrameHead head{1920, 1080, 2, 2, 2};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    WireError want;
  } cases[] = {
      {"two tiles", body(head, {a, b}, 0), WireError::none},
      {"data longer", body(head, {a, b}, 1), WireError::sizeMismatch},
      {"tile outside picture", body(head, {a, outside}, 0), WireError::badValue},
      {"tile column out of range", body(head, {a, badColumn}, 0), WireError::badValue},
      {"more tiles than grid", body({1920, 1080, 1, 1, 2}, {a, b}, 0), WireError::badValue},
      {"zero width", body({0, 1080, 2, 2, 2}, {a, b}, 0), WireError::badValue},
      {"table cut", Slice(body(head, {a, b}, 0), 0, 40), WireError::tooShort},
      {"no tiles exact", body({1920, 1080, 0, 0, 0}, {}, 0), WireError::none},
      {"no tiles extra", body({1920, 1080, 0, 0, 0}, {}, 1), WireError::tooLong},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadTiledVideoBody(c.bytes).Error(), c.want) << c.what;
  // A span does not own its bytes, and the body passed here lives only until the end of this
  // statement. Later lines may use the size of data, 100 + 50, but must not read its contents.
  auto ok = ReadTiledVideoBody(body(head, {a, b}, 0));
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(ok->data.size(), 150u);
}

TEST(StreamMessageReadTest, PeerNameStopsAtZeroAndRepairsUtf8) {
  std::vector<uint8_t> body(80, 0);
  // The 64-byte field is filled with no zero to end it, so the name must stop at the end of the
  // field and not run on into the extra byte.
  std::fill(body.begin() + 16, body.end(), 'z');
  body.push_back('!'); // longer bodies are accepted, the extra ignored
  EXPECT_EQ(ReadPeerNameBody(body)->deviceName, std::string(64, 'z'));

  std::vector<uint8_t> broken(80, 0);
  // 0xC3 opens a two-byte character but 0x28 cannot continue it, so only 0xC3 is replaced and the
  // "(" survives. 0xFF never occurs in UTF-8 and is replaced too, each by U+FFFD (EF BF BD). The
  // zero then hides "hi".
  const uint8_t name[] = {'P', 'C', 0xC3, 0x28, 'x', 0xFF, 0, 'h', 'i'};
  std::copy(std::begin(name), std::end(name), broken.begin() + 16);
  EXPECT_EQ(ReadPeerNameBody(broken)->deviceName, "PC\xEF\xBF\xBD(x\xEF\xBF\xBD");
}

TEST(ClientIdentityTest, StoredIdIsKeptAndABrokenOneReplaced) {
  std::map<std::string, std::string> store;
  // Both callbacks capture the map by reference, so the test can see what was stored and can spoil
  // it between calls.
  IdentityDefaults defaults{
      [&](std::string_view k) -> std::optional<std::string> {
        auto it = store.find(std::string(k));
        if (it == store.end())
          return std::nullopt;
        return it->second;
      },
      [&](std::string_view k, const std::string& v) { store[std::string(k)] = v; }};

  Uuid first = LoadOrCreateClientInstanceId(defaults); // absent: made and stored
  ASSERT_EQ(store.count("quorvane.clientInstanceId"), 1u);
  EXPECT_EQ(ParseUuid(store["quorvane.clientInstanceId"]), first);
  // The high half of byte 6 holds the UUID version; 4 marks a random one.
  EXPECT_EQ(first[6] >> 4, 4);
  EXPECT_EQ(LoadOrCreateClientInstanceId(defaults), first); // kept

  store["quorvane.clientInstanceId"] = "not-a-uuid";
  Uuid second = LoadOrCreateClientInstanceId(defaults);
  EXPECT_NE(second, first);
  EXPECT_EQ(store["quorvane.clientInstanceId"], UuidText(second));

  // A lower-case id is valid and kept, but UuidText prints it in upper case, so ids should be
  // compared as parsed values and not as stored text.
  store["quorvane.clientInstanceId"] = "00112233-4455-6677-8899-aabbccddeeff";
  EXPECT_EQ(UuidText(LoadOrCreateClientInstanceId(defaults)),
            "00112233-4455-6677-8899-AABBCCDDEEFF");
  // The first is one digit short, the second has the right length of 36 but lacks the first
  // hyphen, and the third contains a letter that is not a hex digit.
  for (const char* bad :
       {"00112233-4455-6677-8899-aabbccddeef", "001122334455-6677-8899-aabbccddeeff0",
        "0011223g-4455-6677-8899-aabbccddeeff"})
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  EXPECT_EQ(AppBuildTag(), "dev");
}

} // namespace
} // namespace Quorvane::Stream
