/*
 * Drives the reassembler with datagrams built in memory and a clock set by hand. Make turns a Frag
 * description into bytes, and Harness supplies the time and collects the log lines. The tests
 * cover which fragments are accepted, how losses are counted, how much memory stays held and when
 * lines are logged, then finish with a long run of dropped and reordered datagrams.
 */
#include "wire/DgramReassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Quorvane::Stream {
namespace {

// The defaults describe a frame complete in one fragment of 1000 bytes; a test names only the
// fields that differ. The payload length is separate from the header fields, so the two can be
// made to disagree.
struct Frag {
  uint32_t frameId = 1;
  uint32_t frameSize = 1000;
  uint32_t offset = 0;
  uint16_t count = 1;
  uint16_t width = 64;
  uint16_t height = 36;
  uint32_t flags = 1;
  size_t payload = 1000;
  uint8_t fill = 0xAB;
  uint32_t magic = kDgramVideoMagic;
};
std::vector<uint8_t> Make(const Frag& f) {
  QuorvaneDgramVideoHeader h;
  h.magic = f.magic;
  h.frameId = f.frameId;
  h.frameSize = f.frameSize;
  h.fragOffset = f.offset;
  h.fragCount = f.count;
  h.width = f.width;
  h.height = f.height;
  h.flags = f.flags;
  std::vector<uint8_t> out;
  h.AppendTo(out);
  // AppendTo writes the magic it holds; a wrong magic is patched in.
  std::memcpy(out.data(), &f.magic, 4);
  out.resize(out.size() + f.payload, f.fill);
  return out;
}

// r comes last because its constructor already calls the clock, which reads now. Both lambdas hold
// this, so a Harness must stay where it was created.
struct Harness {
  double now = 0;
  std::vector<std::string> lines;
  DgramReassembler r{[this] { return now; }, [this](std::string_view l) { lines.emplace_back(l); }};
};

// A frame is opened on its header alone, before the payload is checked. That is why the datagram
// without payload leaves one frame in flight while adding nothing to it. 2097153 is one more than
// kMaxFrameSize.
TEST(DgramReassemblerTest, WhatOpensAFrame) {
  struct Case {
    const char* name;
    Frag frag;
    size_t inFlight;
  };
  const Case cases[] = {
      {"a first fragment", {.count = 2, .payload = 500}, 1},
      {"FrameSize 2097153", {.frameSize = 2097153, .count = 2, .payload = 10}, 0},
      {"FragCount 0", {.count = 0, .payload = 10}, 0},
      {"FrameSize below FragCount", {.frameSize = 2, .count = 3, .payload = 1}, 0},
      {"Width 0", {.count = 2, .width = 0, .payload = 10}, 0},
      {"a 28-byte datagram opens its frame but adds nothing", {.count = 2, .payload = 0}, 1},
      {"another magic", {.count = 2, .payload = 10, .magic = 0x12345678}, 0},
  };
  for (const auto& c : cases) {
    // A new Harness for each case, so that the counts start from zero.
    Harness h;
    EXPECT_FALSE(h.r.Handle(Make(c.frag))) << c.name;
    EXPECT_EQ(h.r.InFlight(), c.inFlight) << c.name;
    // Refused datagrams count as received too, provided they are long enough to hold a header.
    EXPECT_EQ(h.r.GetStats().fragsRecv, 1u) << c.name;
  }
  Harness h;
  // Without payload the datagram is just the 28-byte header; dropping one byte makes it too short
  // to read.
  auto short27 = Make({.payload = 0});
  short27.pop_back();
  EXPECT_FALSE(h.r.Handle(short27));
  EXPECT_EQ(h.r.GetStats().fragsRecv, 0u) << "a 27-byte datagram is ignored entirely";
}

TEST(DgramReassemblerTest, CompletesInAnyOrderAndDeliversTheFirstFragmentsHeader) {
  Harness h;
  std::vector<std::vector<uint8_t>> frags;
  for (uint32_t i = 0; i < 4; ++i)
    frags.push_back(Make({.frameId = 7,
                          .frameSize = 1000,
                          .offset = i * 250,
                          .count = 4,
                          .flags = 0x01000001,
                          .payload = 250,
                          .fill = static_cast<uint8_t>(i)}));
  // The fragment at offset 750 now arrives first and the one at offset 0 last.
  std::swap(frags[0], frags[3]);
  std::optional<DgramReassembler::Frame> done;
  for (auto& f : frags) {
    // Checked before each datagram, so the frame must not complete ahead of the fourth.
    EXPECT_FALSE(done);
    done = h.r.Handle(f);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->header.frameId, 7u);
  EXPECT_EQ(done->header.dataSize, 1000u);
  EXPECT_EQ(done->header.flags, 0x01000001u);
  EXPECT_EQ(done->header.width, 64);
  ASSERT_EQ(done->data.size(), 1000u);
  // Each fragment is filled with its index, so 0 at the start and 3 at the end show that placement
  // follows the offset, not the arrival.
  EXPECT_EQ(done->data[0], 0);
  EXPECT_EQ(done->data[999], 3);
  EXPECT_EQ(h.r.GetStats().framesDone, 1u);
  EXPECT_EQ(h.r.InFlight(), 0u);
}

TEST(DgramReassemblerTest, DuplicatesOverlapsAndDisagreementsAreRefused) {
  Harness h;
  // Opens the frame and fills bytes 0 to 399. The next four datagrams are refused and must leave
  // the fragment and byte counts alone.
  EXPECT_FALSE(h.r.Handle(Make({.count = 2, .payload = 400, .fill = 1})));
  EXPECT_FALSE(h.r.Handle(Make({.count = 2, .payload = 400, .fill = 2}))) << "duplicate";
  EXPECT_FALSE(h.r.Handle(Make({.offset = 400, .count = 2, .flags = 3, .payload = 400})))
      << "flags disagree with the first fragment";
  EXPECT_FALSE(h.r.Handle(Make({.offset = 999, .count = 2, .payload = 2}))) << "runs past the end";
  EXPECT_FALSE(h.r.Handle(Make({.offset = 1000, .count = 2, .payload = 1}))) << "offset at the end";
  // The count is complete, the bytes are not: logged and lost.
  EXPECT_FALSE(h.r.Handle(Make({.offset = 400, .count = 2, .payload = 400})));
  EXPECT_EQ(h.r.GetStats().framesLost, 1u);
  // Only the two accepted fragments count, 400 bytes each: 800 of 1000.
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "[Dgram] frame 1 has 2 fragments but 800/1000 bytes");
}

TEST(DgramReassemblerTest, EvictionAndOvertakingCountLosses) {
  Harness h;
  // Each frame gets one of its three fragments. Opening the fifth exceeds the limit of four, so
  // frame 1 is dropped with two fragments missing.
  for (uint32_t id = 1; id <= 5; ++id)
    h.r.Handle(Make({.frameId = id, .count = 3, .payload = 100}));
  EXPECT_EQ(h.r.InFlight(), 4u);
  EXPECT_EQ(h.r.GetStats().framesLost, 1u) << "the smallest id goes";
  EXPECT_EQ(h.r.GetStats().fragsMissing, 2u);

  Harness o; // frame 10 completes while 8 and 12 are in flight: 8 is lost, 12 stays
  o.r.Handle(Make({.frameId = 8, .count = 2, .payload = 100}));
  o.r.Handle(Make({.frameId = 12, .count = 2, .payload = 100}));
  auto done = o.r.Handle(Make({.frameId = 10, .frameSize = 100, .count = 1, .payload = 100}));
  ASSERT_TRUE(done);
  EXPECT_EQ(o.r.InFlight(), 1u);
  EXPECT_EQ(o.r.GetStats().framesLost, 1u);
  // Frame 8 had one of its two fragments when frame 10 overtook it.
  EXPECT_EQ(o.r.GetStats().fragsMissing, 1u);
}

// A hostile machine opens frame after frame of up to 2 MiB and never finishes one: one-byte
// fragments at any offset, counts up to 65535, ids in any order. What the reassembler holds stays
// within its bound throughout, and the first newer frame that completes drops every partial one.
TEST(DgramReassemblerTest, PartialFramesFromAHostileMachineStayWithinTheBound) {
  Harness h;
  // A fixed seed repeats the same sequence on every run.
  std::mt19937 rng(44);
  std::vector<uint32_t> opened;
  size_t most = 0;
  for (int i = 0; i < 1500; ++i) {
    Frag f;
    if (opened.empty() || rng() % 2 == 0) {
      // Ids stay below 0x80000000, the id of the closing frame, which is therefore newer than all
      // of them.
      f.frameId = rng() % 0x80000000u;
      f.frameSize = 1 + rng() % DgramReassembler::kMaxFrameSize;
      // The count lies between 1 and the frame size, so the header passes the opening checks.
      f.count = static_cast<uint16_t>(1 + rng() % std::min<uint32_t>(65535, f.frameSize));
      opened.push_back(f.frameId);
    } else {
      f.frameId = opened[rng() % opened.size()]; // a fragment for a frame it opened before
      // The size is drawn anew, so it rarely agrees with a frame still held and the fragment is
      // then refused; if that frame is gone, it may open again.
      f.frameSize = 1 + rng() % DgramReassembler::kMaxFrameSize;
      f.count = 65535;
    }
    f.offset = rng() % f.frameSize;
    f.payload = 1;
    h.r.Handle(Make(f));
    ASSERT_LE(h.r.InFlight(), DgramReassembler::kMaxInFlight);
    ASSERT_LE(h.r.HeldBytes(), DgramReassembler::kMaxHeldBytes);
    most = std::max(most, h.r.HeldBytes());
  }
  // Without this the bound could hold merely because next to nothing was ever stored.
  EXPECT_GT(most, DgramReassembler::kMaxHeldBytes / 4) << "large frames were held";
  EXPECT_GT(h.r.GetStats().framesLost, 500u);
  // Complete in a single fragment, it gives up every older frame, which leaves the map and the
  // held bytes at zero.
  auto done = h.r.Handle(Make({.frameId = 0x80000000u, .frameSize = 100, .payload = 100}));
  ASSERT_TRUE(done);
  EXPECT_EQ(h.r.InFlight(), 0u);
  EXPECT_EQ(h.r.HeldBytes(), 0u);
}

TEST(DgramReassemblerTest, StatisticsLineAtMostEveryFiveSeconds) {
  Harness h;
  h.r.Handle(Make({.frameSize = 10, .payload = 10}));
  // The Harness clock stood at 0 on construction, so 4.9 is still inside the first interval and
  // 5.0 is the first moment a report is due.
  h.now = 4.9;
  h.r.Handle(Make({.frameId = 2, .frameSize = 10, .payload = 10}));
  EXPECT_TRUE(h.lines.empty());
  h.now = 5.0;
  h.r.Handle(Make({.frameId = 3, .frameSize = 10, .count = 2, .payload = 5}));
  ASSERT_EQ(h.lines.size(), 1u);
  // The report follows the handling of the datagram that triggers it, so that one is already in
  // frags and its unfinished frame in pending.
  EXPECT_EQ(h.lines[0], "[Dgram/rx] frags=3 framesDone=2 framesLost=0 fragsMissing=0 pending=1");
}

// 1% loss and reordering over many multi-fragment frames: every frame that got all its
// fragments is delivered whole, the rest are counted.
TEST(DgramReassemblerTest, LossAndReorderingOverManyFrames) {
  Harness h;
  std::mt19937 rng(3);
  // 500 frames of 8 fragments make 4000 datagrams, in order before the swaps.
  std::vector<std::vector<uint8_t>> wire;
  for (uint32_t id = 1; id <= 500; ++id)
    for (uint32_t i = 0; i < 8; ++i)
      wire.push_back(Make({.frameId = id,
                           .frameSize = 8 * 100,
                           .offset = i * 100,
                           .count = 8,
                           .payload = 100,
                           .fill = static_cast<uint8_t>(id)}));
  // Swap neighbours now and then, drop 1%.
  for (size_t i = 1; i < wire.size(); ++i)
    if (rng() % 50 == 0)
      std::swap(wire[i - 1], wire[i]);
  size_t delivered = 0;
  for (auto& d : wire) {
    if (rng() % 100 == 0)
      continue;
    if (auto f = h.r.Handle(d)) {
      ++delivered;
      // The fill is the low byte of the frame id, so a fragment placed in a neighbouring frame
      // would show up.
      EXPECT_TRUE(std::all_of(f->data.begin(), f->data.end(), [&](uint8_t b) {
        return b == static_cast<uint8_t>(f->header.frameId);
      }));
    }
  }
  const auto s = h.r.GetStats();
  EXPECT_EQ(s.framesDone, delivered);
  // With 1% loss about 92% of the frames keep all eight fragments, some 460 of 500, which leaves a
  // wide margin.
  EXPECT_GT(delivered, 400u);
  EXPECT_GT(s.framesLost, 0u);
  // At most, not exactly: a frame whose eight fragments were all dropped is never opened and
  // appears in none of these counts.
  EXPECT_LE(delivered + s.framesLost + h.r.InFlight(), 500u);
}

} // namespace
} // namespace Quorvane::Stream
