/*
 * Feeds hand-built byte sequences to FrameCutter and checks what is cut out, what stays buffered
 * and what is counted as discarded. The cases cover split frames, junk between frames, over-long
 * frames, extreme lengths and leading failover markers.
 */
#include "transport/core/FrameCutter.h"

#include <gtest/gtest.h>

#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {
namespace {

// The fill also covers the header bytes outside the magic and the length. Frame(5, x) is 25 bytes
// long, with its length stored low byte first.
std::vector<uint8_t> Frame(uint32_t payloadLength, uint8_t fill) {
  std::vector<uint8_t> f(20 + payloadLength, fill);
  const uint8_t head[4] = {0x79, 0x79, 0xDA, 0x07};
  std::copy(head, head + 4, f.begin());
  for (int i = 0; i < 4; ++i)
    f[8 + i] = static_cast<uint8_t>(payloadLength >> (8 * i));
  return f;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FrameCutterTest, CutsWholeFramesAndWaitsForTheRest) {
  FrameCutter c;
  auto one = Frame(5, 0xA1), two = Frame(30, 0xB2);
  // The second frame stops at 19 bytes, one short of a header, so its length must not be read yet.
  auto bytes = Cat({one, std::vector<uint8_t>(two.begin(), two.begin() + 19)});
  c.Buffer() = bytes;
  std::vector<uint8_t> out;
  EXPECT_EQ(c.CutInto(out), 1u);
  EXPECT_EQ(out, one);
  EXPECT_EQ(c.Buffer().size(), 19u);
  c.Buffer().insert(c.Buffer().end(), two.begin() + 19, two.end());
  out.clear();
  EXPECT_EQ(c.CutInto(out), 1u);
  EXPECT_EQ(out, two);
  EXPECT_TRUE(c.Buffer().empty());
  EXPECT_EQ(c.DiscardedBytes(), 0u);
}

TEST(FrameCutterTest, BadBytesAreSkippedToTheNextFrame) {
  FrameCutter c;
  auto f = Frame(3, 0x11);
  // The stray 0x79 before the frame gives 79 79 79 DA, which is no magic. It is dropped with the
  // five bytes ahead of it, six in all.
  c.Buffer() = Cat({{1, 2, 3, 4, 5, 0x79}, f, {0x79, 0x79}});
  std::vector<uint8_t> out;
  EXPECT_EQ(c.CutInto(out), 1u);
  EXPECT_EQ(out, f);
  // A tail that may still begin a frame is kept.
  EXPECT_EQ(c.Buffer(), (std::vector<uint8_t>{0x79, 0x79}));
  EXPECT_EQ(c.DiscardedBytes(), 6u);
}

TEST(FrameCutterTest, OversizeFrameIsSkippedAsItArrivesNotBuffered) {
  FrameCutter c(64);
  auto big = Frame(100, 0x22), next = Frame(2, 0x33);
  std::vector<uint8_t> out;
  // Arrives in chunks; the buffer never holds more than one chunk.
  auto all = Cat({big, next});
  // The first frame is 120 bytes and the second 22, so the 16-byte chunks do not line up with the
  // boundary between them.
  for (size_t i = 0; i < all.size(); i += 16) {
    c.Buffer().insert(c.Buffer().end(), all.begin() + i,
                      all.begin() + std::min(all.size(), i + 16));
    c.CutInto(out);
    EXPECT_LE(c.Buffer().size(), 32u);
  }
  EXPECT_EQ(out, next);
  EXPECT_EQ(c.DiscardedBytes(), big.size());
}

TEST(FrameCutterTest, LengthNearTheTopOfItsRangeDoesNotWrap) {
  // A 32-bit sum would make 20 + 0xFFFFFFF0 a 4-byte frame.
  FrameCutter c(0xFFFFFFFFull);
  auto f = Frame(0, 0);
  f[8] = 0xF0, f[9] = f[10] = f[11] = 0xFF;
  c.Buffer() = Cat({f, Frame(1, 7)});
  std::vector<uint8_t> out;
  // The cap admits this length, so the frame counts as incomplete and waits for 4294967300 bytes;
  // the valid frame behind it is taken as payload.
  EXPECT_EQ(c.CutInto(out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(FrameCutterTest, StripsLeadingFailoverRequests) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool keepStripping;
    size_t left;
  };
  std::vector<uint8_t> m(kFailoverRequest, kFailoverRequest + 8);
  auto f = Frame(1, 9);
  // In the last case a marker behind a frame stays, because only the head is stripped.
  const Case cases[] = {
      {Cat({m, m, f}), false, f.size()},
      {Cat({m, {'Q', 'S', 'B'}}), true, 3},
      {{}, true, 0},
      {Cat({f, m}), false, f.size() + 8},
  };
  for (const auto& tc : cases) {
    FrameCutter c;
    c.Buffer() = tc.bytes;
    EXPECT_EQ(c.StripMarkers(kFailoverRequest), tc.keepStripping);
    EXPECT_EQ(c.Buffer().size(), tc.left);
  }
}

} // namespace
} // namespace Quorvane::Transport
