/*
 * Drives EnvelopeCutter over hand-built streams and compares the envelopes handed over, the skip
 * counts and the bytes left in the buffer. Envelope and Cat build the input, Taken collects the
 * output, and a bad head is made by overwriting the length field of a well-formed envelope. Two of
 * the tests run the same stream through both Feed and the reader-filled buffer, because Feed cuts
 * straight from the caller's bytes while nothing is buffered and both paths must agree. The last
 * two tests cover marker stripping and the byte layout of the head.
 */
#include "wireformat/EnvelopeCutter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace Quorvane::WireFormat {
namespace {

// Fills the whole vector first and then writes the head over its first 20 bytes, so the fill value
// remains in the body alone.
std::vector<uint8_t> Envelope(uint32_t bodyLength, uint8_t fill) {
  std::vector<uint8_t> e(kEnvelopeSize + bodyLength, fill);
  WriteEnvelopeHead(e.data(), {1, bodyLength, 0});
  return e;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Everything the cutter hands over, envelope after envelope.
struct Taken {
  std::vector<uint8_t> bytes;
  size_t count = 0;
  // Copies the bytes, since the span points into the cutter's buffer or the caller's input and the
  // cutter erases what it has cut. The cutter calls this very object through a pointer, so the
  // totals carry over from one call to the next.
  void operator()(std::span<const uint8_t> envelope) {
    bytes.insert(bytes.end(), envelope.begin(), envelope.end());
    ++count;
  }
};

TEST(EnvelopeCutterTest, CutsWholeEnvelopesAndWaitsForTheRest) {
  EnvelopeCutter c;
  const auto one = Envelope(5, 0xA1), two = Envelope(30, 0xB2);
  // 19 bytes are one short of a whole head, so the cutter must hold them although the magic and
  // the length field are already there.
  c.Buffer() = Cat({one, std::vector<uint8_t>(two.begin(), two.begin() + 19)});
  Taken taken;
  c.CutBuffered(taken);
  EXPECT_EQ(taken.bytes, one);
  EXPECT_EQ(c.Buffered(), 19u);
  c.Buffer().insert(c.Buffer().end(), two.begin() + 19, two.end());
  c.CutBuffered(taken);
  EXPECT_EQ(taken.bytes, Cat({one, two}));
  EXPECT_EQ(taken.count, 2u);
  EXPECT_EQ(c.Buffered(), 0u);
  EXPECT_EQ(c.SkippedBytes(), 0u);
}

// Stray bytes and bad envelopes are skipped up to the next magic word; a head that declares more
// than the cap is never trusted to say where the next envelope starts.
TEST(EnvelopeCutterTest, SkipsToTheNextMagic) {
  const auto good = Envelope(3, 0x11);
  auto huge = Envelope(40, 0x22);
  StoreLe32(huge.data() + kEnvelopeLengthAt, kMaxEnvelopeBody + 1);
  auto top = Envelope(0, 0);
  StoreLe32(top.data() + kEnvelopeLengthAt, 0xFFFFFFF0); // 20 + this wraps in 32 bits
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint64_t skipped, bad;
    std::vector<uint8_t> left;
  };
  // In the first case the 0x79 before the good envelope reads as 79 79 79 DA, not the magic 79 79
  // DA 07, so it is skipped with the five bytes before it, making 6. The two at the end could
  // still begin a magic and stay buffered. In the last two cases the rest of the bad envelope
  // contains no magic, so its full size counts as skipped: 60 bytes and 20 bytes.
  const Case cases[] = {
      {"stray bytes, a magic-like byte",
       Cat({{1, 2, 3, 4, 5, 0x79}, good, {0x79, 0x79}}),
       6,
       0,
       {0x79, 0x79}},
      {"a short tail that cannot begin a magic", Cat({good, {1, 2, 3}}), 3, 0, {}},
      {"a body over the cap", Cat({huge, good}), huge.size(), 1, {}},
      {"a length at the top of its range", Cat({top, good}), top.size(), 1, {}},
  };
  for (const auto& tc : cases) {
    for (bool buffered : {false, true}) {
      EnvelopeCutter c;
      Taken taken;
      if (buffered) {
        c.Buffer() = tc.stream;
        c.CutBuffered(taken);
      } else {
        c.Feed(tc.stream, taken);
      }
      EXPECT_EQ(taken.bytes, good) << tc.name;
      EXPECT_EQ(c.SkippedBytes(), tc.skipped) << tc.name;
      EXPECT_EQ(c.BadEnvelopes(), tc.bad) << tc.name;
      EXPECT_EQ(c.Buffer(), tc.left) << tc.name;
    }
  }
}

// Where a read ends is the network's choice, not the peer's: every split of a stream cuts the same
// envelopes and skips the same bytes as the whole stream does, a magic word cut short behind a
// byte that only looked like its start included.
TEST(EnvelopeCutterTest, EverySplitCutsAsTheWholeStreamDoes) {
  const auto good = Envelope(3, 0x11), next = Envelope(0, 0x44);
  auto huge = Envelope(8, 0x22);
  StoreLe32(huge.data() + kEnvelopeLengthAt, kMaxEnvelopeBody + 1);
  // The skipped bytes are 2 before the first envelope, 3 after it, the 28 of the oversize one, 1
  // before the last envelope and the final 0xDA, which cannot begin a magic: 35 in all, with
  // nothing left buffered.
  const auto stream = Cat({{1, 0x79}, good, {0x79, 0x79, 0x79}, huge, {0x79}, next, {0xDA}});
  EnvelopeCutter whole;
  Taken expected;
  whole.Feed(stream, expected);
  ASSERT_EQ(expected.bytes, Cat({good, next}));
  // Starts at 1 and stops before the full size, so neither part is empty.
  for (size_t split = 1; split < stream.size(); ++split) {
    for (bool buffered : {false, true}) {
      const std::span<const uint8_t> all(stream);
      EnvelopeCutter c;
      Taken taken;
      for (auto part : {all.first(split), all.subspan(split)}) {
        if (buffered) {
          c.Buffer().insert(c.Buffer().end(), part.begin(), part.end());
          c.CutBuffered(taken);
        } else {
          c.Feed(part, taken);
        }
      }
      EXPECT_EQ(taken.bytes, expected.bytes) << "split at " << split << " buffered " << buffered;
      EXPECT_EQ(c.SkippedBytes(), whole.SkippedBytes()) << "split at " << split;
      EXPECT_EQ(c.Buffer(), whole.Buffer()) << "split at " << split;
    }
  }
}

TEST(EnvelopeCutterTest, ABodyAtTheCapIsWaitedFor) {
  auto atCap = Envelope(0, 0);
  // The cutter refuses lengths greater than the cap, so the cap itself is the largest length it
  // still waits for.
  StoreLe32(atCap.data() + kEnvelopeLengthAt, kMaxEnvelopeBody);
  EnvelopeCutter c;
  Taken taken;
  c.Feed(atCap, taken);
  EXPECT_EQ(taken.count, 0u);
  EXPECT_EQ(c.BadEnvelopes(), 0u);
  EXPECT_EQ(c.Buffered(), kEnvelopeSize);
  // The bound is one head plus the largest body, so a reader that has just the head may go on
  // until this envelope is whole.
  EXPECT_TRUE(c.WantsMore());
}

// A refused envelope's body streams past in chunks without ever being held.
TEST(EnvelopeCutterTest, AnOversizeBodyIsNotBuffered) {
  auto huge = Envelope(100, 0x22);
  StoreLe32(huge.data() + kEnvelopeLengthAt, kMaxEnvelopeBody + 1);
  const auto next = Envelope(2, 0x33);
  const auto all = Cat({huge, next});
  EnvelopeCutter c;
  Taken taken;
  for (size_t i = 0; i < all.size(); i += 16) {
    c.Buffer().insert(c.Buffer().end(), all.begin() + i,
                      all.begin() + std::min(all.size(), i + 16));
    c.CutBuffered(taken);
    // The first 16 bytes are held because the head is incomplete. The next 16 complete it, the
    // length is refused and all 32 bytes go; later body chunks hold no magic and are dropped as
    // they come.
    EXPECT_LE(c.Buffered(), 32u);
  }
  EXPECT_EQ(taken.bytes, next);
  EXPECT_EQ(c.SkippedBytes(), huge.size());
  EXPECT_EQ(c.FirstRefusedLength(), kMaxEnvelopeBody + 1);
}

TEST(EnvelopeCutterTest, StripsLeadingMarkers) {
  const uint8_t marker[8] = {'M', 'A', 'R', 'K', '-', 'E', 'R', 0x01};
  const std::vector<uint8_t> m(marker, marker + 8);
  const auto e = Envelope(1, 9);
  struct Case {
    std::vector<uint8_t> bytes;
    bool keepStripping;
    size_t left;
  };
  // True means more markers may follow, which covers both a partial marker and an empty buffer. In
  // the last case an envelope leads, so the marker behind it stays: 21 + 8 = 29 bytes.
  const Case cases[] = {
      {Cat({m, m, e}), false, e.size()},
      {Cat({m, {'M', 'A', 'R'}}), true, 3},
      {{}, true, 0},
      {Cat({e, m}), false, e.size() + 8},
  };
  for (const auto& tc : cases) {
    EnvelopeCutter c;
    c.Buffer() = tc.bytes;
    EXPECT_EQ(c.StripMarkers(marker), tc.keepStripping);
    EXPECT_EQ(c.Buffered(), tc.left);
  }
}

TEST(EnvelopeCutterTest, WritesTheHeadByteForByte) {
  uint8_t head[kEnvelopeSize];
  WriteEnvelopeHead(head, {0x13, 0x0102, 0x1122334455667788});
  const uint8_t golden[kEnvelopeSize] = {0x79, 0x79, 0xDA, 0x07, 0x13, 0,    0,
                                         0,    0x02, 0x01, 0,    0,    0x88, 0x77,
                                         0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::vector<uint8_t>(head, head + kEnvelopeSize),
            std::vector<uint8_t>(golden, golden + kEnvelopeSize));
  // Reads the golden bytes rather than the head just written, so a mistake shared by writer and
  // reader cannot cancel out.
  const EnvelopeHead read = ReadEnvelopeHead(golden);
  EXPECT_EQ(read.type, 0x13u);
  EXPECT_EQ(read.length, 0x0102u);
  EXPECT_EQ(read.timestamp, 0x1122334455667788u);
  EXPECT_TRUE(StartsWithEnvelope(golden, kEnvelopeSize));
  EXPECT_FALSE(StartsWithEnvelope(golden, kEnvelopeSize - 1));
}

} // namespace
} // namespace Quorvane::WireFormat
