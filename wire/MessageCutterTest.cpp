/*
 * Checks the cutter against four kinds of input: chunk boundaries, stray or refused bytes, a flood
 * of garbage and random traffic. The streams come from MakeStreamMessage with timestamp 0, and
 * some headers are then patched by hand. Each case gets its own cutter, because buffered bytes,
 * counters and the logged flag carry over from one Feed to the next.
 */
#include "wire/MessageCutter.h"
#include "wire/StreamMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Quorvane::Stream {
namespace {

std::vector<uint8_t> Msg(StreamMessageType type, std::vector<uint8_t> body) {
  return MakeStreamMessage(type, body, 0);
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageCutterTest, CutsAcrossSplitsAndInOrder) {
  const auto a = Msg(StreamMessageType::command, {1, 2, 3, 4, 5, 6, 7, 8});
  const auto b = Msg(StreamMessageType::video, std::vector<uint8_t>(40, 9));
  const auto stream = Cat({a, b});
  struct Case {
    const char* name;
    std::vector<size_t> cuts; // chunk sizes; the rest is the last chunk
  };
  // The stream is 28 + 60 = 88 bytes, so the byte-by-byte case makes 87 one-byte cuts and leaves
  // the last byte to the final Feed.
  const Case cases[] = {
      {"one chunk", {}},
      {"message split over three callbacks", {5, 20}},
      {"byte by byte", std::vector<size_t>(stream.size() - 1, 1)},
      {"split inside the magic", {2}},
  };
  for (const auto& c : cases) {
    MessageCutter cutter;
    std::vector<CutMessage> out;
    uint64_t video = 0;
    size_t at = 0;
    std::vector<size_t> whenCut;
    for (size_t n : c.cuts) {
      video += cutter.Feed({stream.data() + at, n}, out);
      at += n;
      whenCut.push_back(out.size());
    }
    // The remainder is fed outside the loop, so an empty cuts list sends the whole stream in one
    // call.
    video += cutter.Feed({stream.data() + at, stream.size() - at}, out);
    ASSERT_EQ(out.size(), 2u) << c.name;
    EXPECT_EQ(out[0].type, 3) << c.name;
    EXPECT_EQ(out[0].body, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << c.name;
    EXPECT_EQ(out[1].type, 1) << c.name;
    EXPECT_EQ(out[1].body.size(), 40u) << c.name;
    EXPECT_EQ(video, 60u) << c.name << ": 20 + Length of the video message";
    EXPECT_EQ(cutter.Buffered(), 0u) << c.name;
  }
}

TEST(MessageCutterTest, SkipsStrayBytesAndRefusesOversizedEnvelopes) {
  const auto good = Msg(StreamMessageType::pong, std::vector<uint8_t>(16, 1));
  std::vector<uint8_t> huge = Msg(StreamMessageType::video, {});
  const uint32_t tooLong = kMaxStreamMessageBody + 1;
  // The length field sits at offset 8, after the magic and the type. Patching it leaves a bare
  // 20-byte header that declares a body one byte over the limit.
  std::memcpy(huge.data() + 8, &tooLong, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    uint64_t skipped;
    uint64_t bad;
  };
  // Stray prefixes raise only the skipped count. The refused envelope raises both counts, its 20
  // header bytes being skipped, and the pong behind it must still be found.
  const Case cases[] = {
      {"three stray bytes", Cat({{0xAA, 0xBB, 0x79}, good}), 3, 0},
      {"a magic-like prefix", Cat({{0x79, 0x79, 0xDA}, good}), 3, 0},
      {"an envelope declaring more than the limit", Cat({huge, good}), 20, 1},
      {"the limit itself is waited for, not refused", {}, 0, 0},
  };
  for (const auto& c : cases) {
    if (c.stream.empty())
      continue;
    std::vector<std::string> lines;
    MessageCutter cutter([&](std::string_view l) { lines.emplace_back(l); });
    std::vector<CutMessage> out;
    cutter.Feed(c.stream, out);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].type, 14) << c.name;
    EXPECT_EQ(cutter.SkippedBytes(), c.skipped) << c.name;
    EXPECT_EQ(cutter.BadEnvelopes(), c.bad) << c.name;
    // Each case has at most one refusal, so the expected bad count is also the expected number of
    // log lines.
    EXPECT_EQ(lines.size(), c.bad) << c.name;
  }
  // Logged once however many bad envelopes follow.
  std::vector<std::string> lines;
  MessageCutter cutter([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<CutMessage> out;
  for (int i = 0; i < 5; ++i)
    cutter.Feed(huge, out);
  EXPECT_EQ(cutter.BadEnvelopes(), 5u);
  EXPECT_EQ(lines.size(), 1u);
  // A body at the limit is legitimate: the cutter waits for it.
  std::vector<uint8_t> atLimit = Msg(StreamMessageType::video, {});
  std::memcpy(atLimit.data() + 8, &kMaxStreamMessageBody, 4);
  MessageCutter waiting;
  waiting.Feed(atLimit, out);
  EXPECT_EQ(waiting.BadEnvelopes(), 0u);
  EXPECT_EQ(waiting.Buffered(), 20u);
}

// Garbage without a magic costs linear time and keeps at most three bytes buffered.
TEST(MessageCutterTest, GarbageDoesNotAccumulate) {
  MessageCutter cutter;
  std::vector<CutMessage> out;
  std::vector<uint8_t> junk(1 << 20, 0x79);
  for (int i = 0; i < 16; ++i)
    cutter.Feed(junk, out);
  EXPECT_TRUE(out.empty());
  // The magic is four bytes long, so three is the longest tail that can still be the start of one.
  EXPECT_LE(cutter.Buffered(), 3u);
}

TEST(MessageCutterTest, RandomSplitsGiveTheSameMessages) {
  // The fixed seed gives the same stream and the same splits on each run.
  std::mt19937 rng(5);
  std::vector<uint8_t> stream;
  std::vector<std::pair<uint8_t, size_t>> want;
  for (int i = 0; i < 200; ++i) {
    // Raw types 1 to 19 are drawn, unassigned ones included, because the cutter hands on the type
    // byte without judging it.
    const auto type = static_cast<StreamMessageType>(1 + rng() % 19);
    std::vector<uint8_t> body(rng() % 3000);
    for (auto& b : body)
      b = static_cast<uint8_t>(rng());
    const auto m = Msg(type, body);
    stream.insert(stream.end(), m.begin(), m.end());
    want.emplace_back(static_cast<uint8_t>(type), body.size());
  }
  MessageCutter cutter;
  std::vector<CutMessage> out;
  for (size_t at = 0; at < stream.size();) {
    // Chunks run from 1 to 4000 bytes and messages from 20 to 3019, so a chunk can end inside a
    // header or a body, or hold several messages.
    const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 4000);
    cutter.Feed({stream.data() + at, n}, out);
    at += n;
  }
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].type, want[i].first);
    EXPECT_EQ(out[i].body.size(), want[i].second);
  }
}

} // namespace
} // namespace Quorvane::Stream
