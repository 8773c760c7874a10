/*
 * Tests the sorting, the single-handshake rule and the per-type checks of the message router.
 * Small builders make bodies that are right, or wrong in one chosen length or field, and a
 * recording delegate notes what gets through, so a dropped message shows up as an empty call list.
 * The dispatch tests send single messages, the sorting test sends one mixed batch and then a short
 * one without a USB sink, and the last test runs batches against a handshake count carried in from
 * before.
 */
#include "app/stream/link/MessageRouter.h"

#include "wire/ByteOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quorvane::Stream {
namespace MessageRouterTestLocal {
namespace {

// Notes calls as short strings in order of arrival, so a test can compare a whole sequence at
// once. USB sizes are kept out of calls, which lets the sorting test show that nothing else
// reached the sink.
struct Recorder : NetworkClientDelegate {
  std::vector<std::string> calls;
  std::vector<QuorvaneMonitorDesc> monitors;
  std::vector<size_t> usbSizes;
  // Payload size of the latest video or audio call, with the header already taken off.
  size_t dataSize = 0;
  void IngestUsbMessage(std::span<const uint8_t> b) override { usbSizes.push_back(b.size()); }
  void IngestVideoFrame(const QuorvaneVideoHeader&, std::span<const uint8_t> d) override {
    calls.push_back("video");
    dataSize = d.size();
  }
  void IngestAudioPacket(const QuorvaneAudioHeader&, std::span<const uint8_t> d) override {
    calls.push_back("audio");
    dataSize = d.size();
  }
  void OnCommand(const QuorvaneCommand&) override { calls.push_back("command"); }
  void OnStats(const QuorvaneStats&) override { calls.push_back("stats"); }
  void OnHandshake(const QuorvaneHandshake&) override { calls.push_back("handshake"); }
  void OnTiledFrame() override { calls.push_back("tiled"); }
  void OnPong() override { calls.push_back("pong"); }
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout&) override {
    calls.push_back("layout");
    monitors = m;
  }
  void OnPeerName(const std::string& n) override { calls.push_back("peer:" + n); }
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override {}
  void OnAudioTransport(const std::string& l) override { calls.push_back("transport:" + l); }
  void IngestClipboard(const QuorvaneClipboardHeader&, std::span<const uint8_t>) override {
    calls.push_back("clipboard");
  }
  void ClipboardMessagesLost(uint64_t count) override {
    calls.push_back("clipboard lost " + std::to_string(count));
  }
};

// total is the length of the whole body, while dataSize is only what the header claims. With a
// 16-byte header, 1000 and 984 agree; 1000 and 900 leave 84 bytes unexplained, so that body must
// be refused.
std::vector<uint8_t> VideoBody(size_t total, uint32_t dataSize) {
  std::vector<uint8_t> b;
  QuorvaneVideoHeader{1, 64, 36, 1, dataSize}.AppendTo(b);
  b.resize(total, 0);
  return b;
}
// The body is always 20 bytes, which leaves four bytes of sound after the header, so only the rate
// and the channel count can make it fail.
std::vector<uint8_t> AudioBody(uint32_t rate, uint8_t channels) {
  std::vector<uint8_t> b;
  QuorvaneAudioHeader{0, rate, channels, 20, 4}.AppendTo(b);
  b.resize(20, 7);
  return b;
}
// count is what the head claims and entries is how many really follow. entrySize cuts or pads each
// entry: at 12 bytes the refresh rate is kept, at 10 it is lost.
std::vector<uint8_t> LayoutBody(uint8_t count, size_t entries, size_t entrySize) {
  std::vector<uint8_t> b{count, 0, 0, 0};
  for (size_t i = 0; i < entries; ++i) {
    std::vector<uint8_t> e;
    QuorvaneMonitorDesc{static_cast<uint8_t>(i), 0, 1920, 1080, 0, 0, 60}.AppendTo(e);
    e.resize(entrySize);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}
// The valid tiles claim 3 and 2 bytes, and five follow. In the invalid body the claims add up to 3
// + 4294967295 = 4294967298, which is 2 in 32 bits.
std::vector<uint8_t> TiledBody(bool valid) {
  std::vector<uint8_t> b;
  TiledFrameHead{64, 36, 2, 1, 2}.AppendTo(b);
  QuorvaneTileInfo{0, 0, 0, 0, 32, 36, 0, 3}.AppendTo(b);
  QuorvaneTileInfo{1, 0, 32, 0, 32, 36, 0, valid ? 2u : 0xFFFFFFFFu}.AppendTo(b);
  // Invalid: the second tile claims 2^32 - 1 bytes, which a 32-bit sum would wrap to a match
  // of the two data bytes present.
  if (valid)
    b.insert(b.end(), {1, 2, 3, 4, 5});
  else
    b.insert(b.end(), {1, 2});
  return b;
}

TEST(MessageRouterTest, EachTypeIsCheckedBeforeTheControllerSeesIt) {
  // The device name starts at byte 16, and the zeros after the two letters end it, so the expected
  // call is "peer:PC".
  std::vector<uint8_t> name(80, 0);
  name[16] = 'P';
  name[17] = 'C';
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> body;
    std::vector<std::string> calls; // empty: dropped
    size_t dataSize = 0;
  };
  const std::vector<Case> cases = {
      {"video with DataSize 984 of 1000", 1, VideoBody(1000, 984), {"video"}, 984},
      {"video with DataSize 900 of 1000", 1, VideoBody(1000, 900), {}},
      {"video shorter than its header", 1, std::vector<uint8_t>(15), {}},
      {"command", 3, std::vector<uint8_t>(8), {"command"}},
      {"command of 7 bytes", 3, std::vector<uint8_t>(7), {}},
      {"stats of 60 bytes", 5, std::vector<uint8_t>(60), {"stats"}},
      {"stats of 51 bytes", 5, std::vector<uint8_t>(51), {}},
      {"handshake of 7 bytes", 6, std::vector<uint8_t>(7), {}},
      {"tiled video", 7, TiledBody(true), {"tiled"}},
      {"tiled video whose tile sizes overflow 32 bits", 7, TiledBody(false), {}},
      {"audio at 48000 Hz", 8, AudioBody(48000, 2), {"audio"}, 4},
      {"audio at 44100 Hz", 8, AudioBody(44100, 2), {}},
      {"audio with 0 channels", 8, AudioBody(48000, 0), {}},
      {"layout of three 10-byte entries", 11, LayoutBody(3, 3, 10), {"layout"}},
      {"layout of five monitors", 11, LayoutBody(5, 5, 12), {}},
      {"layout of 27 bytes for two",
       11,
       [] {
         // Two 12-byte entries after the 4-byte head make 28 bytes; cutting to 27 leaves the
         // second entry one byte short.
         auto b = LayoutBody(2, 2, 12);
         b.resize(27);
         return b;
       }(),
       {}},
      {"empty layout", 11, LayoutBody(0, 0, 12), {"layout"}},
      {"pong", 14, std::vector<uint8_t>(16), {"pong"}},
      {"pong of 15 bytes", 14, std::vector<uint8_t>(15), {}},
      {"clipboard", 15, std::vector<uint8_t>(20), {"clipboard"}},
      {"peer name", 18, name, {"peer:PC"}},
      {"peer name of 79 bytes", 18, std::vector<uint8_t>(79), {}},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so a call from an earlier one cannot hide a dropped message.
    Recorder r;
    DispatchMessage(c.type, c.body, r);
    EXPECT_EQ(r.calls, c.calls) << c.name;
    // A dataSize of 0 in the table means that the case does not check the payload size.
    if (!c.calls.empty() && c.dataSize != 0) {
      EXPECT_EQ(r.dataSize, c.dataSize) << c.name;
    }
  }
  // The 100-byte body is longer than the 80 bytes of the peer name, the longest fixed size tried
  // above, so the refusal comes from the type and not from a short body. Type 19 is USB, which is
  // delivered while sorting.
  for (uint8_t type : {0, 2, 4, 9, 10, 12, 13, 16, 17, 19, 20, 255}) {
    Recorder r;
    EXPECT_FALSE(DispatchMessage(type, std::vector<uint8_t>(100), r)) << +type;
    EXPECT_TRUE(r.calls.empty()) << +type;
  }
}

TEST(MessageRouterTest, TenByteLayoutEntriesHaveNoRefreshRate) {
  Recorder r;
  // The builder writes a rate of 60 into each entry before cutting it to 10 bytes, so the 0
  // expected below shows that the rate was absent and not misread.
  ASSERT_TRUE(DispatchMessage(11, LayoutBody(3, 3, 10), r));
  ASSERT_EQ(r.monitors.size(), 3u);
  for (const auto& m : r.monitors) {
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.refreshHz, 0);
  }
}

// Sound is handed on packet by packet; which way it came is the link's to tell (BrokerClient's
// audio lane, once), never the dispatch's.
TEST(MessageRouterTest, AudioIsHandedOnAndItsTransportIsNotTheDispatchsToTell) {
  Recorder r;
  EXPECT_TRUE(DispatchMessage(8, AudioBody(48000, 2), r));
  EXPECT_TRUE(DispatchMessage(8, AudioBody(24000, 1), r));
  EXPECT_EQ(r.calls, (std::vector<std::string>{"audio", "audio"}));
}

TEST(MessageRouterTest, SortingSendsUsbAtOnceAndKeepsOrderWithinEachList) {
  Recorder sink;
  std::vector<CutMessage> in;
  in.push_back({6, {7, 0, 0x00, 0x04, 0, 0, 1, 0}});
  in.push_back({1, {1}});
  // Of the three USB messages only this one passes, being exactly at the limit; the next is one
  // byte over it and the last is empty.
  in.push_back({19, std::vector<uint8_t>(kMaxUsbBody)});
  in.push_back({19, std::vector<uint8_t>(kMaxUsbBody + 1)});
  in.push_back({19, {}});
  in.push_back({15, {9}});
  in.push_back({3, {2}});
  in.push_back({8, {4}});
  in.push_back({7, {3}});
  in.push_back({15, {10}});
  in.push_back({8, {5}});
  std::optional<uint16_t> caps;
  auto routed = SortMessages(std::move(in), &sink, caps);
  EXPECT_EQ(sink.usbSizes, std::vector<size_t>{kMaxUsbBody});
  EXPECT_TRUE(sink.calls.empty()) << "only USB reaches the sink while sorting";
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, 0x0400);
  // Plain and tiled video share one list in order of arrival, although other types came between
  // them in the batch.
  ASSERT_EQ(routed.video.size(), 2u);
  EXPECT_EQ(routed.video[0].type, 1);
  EXPECT_EQ(routed.video[1].type, 7);
  ASSERT_EQ(routed.main.size(), 2u);
  EXPECT_EQ(routed.main[0].type, 6);
  EXPECT_EQ(routed.main[1].type, 3);
  // The clipboard has a lane of its own, so a file's chunks never queue among control messages.
  ASSERT_EQ(routed.clipboard.size(), 2u);
  EXPECT_EQ(routed.clipboard[0].body, std::vector<uint8_t>{9});
  EXPECT_EQ(routed.clipboard[1].body, std::vector<uint8_t>{10});
  ASSERT_EQ(routed.audio.size(), 2u) << "sound passes the main thread by";
  EXPECT_EQ(routed.audio[0].body, std::vector<uint8_t>{4});
  EXPECT_EQ(routed.audio[1].body, std::vector<uint8_t>{5});

  // A short handshake says nothing about datagram video; without a sink USB is dropped.
  std::vector<CutMessage> more;
  // One byte short of counting, so the capabilities stay unset, yet the message is still sorted
  // into the main list.
  more.push_back({6, std::vector<uint8_t>(7)});
  more.push_back({19, {1}});
  std::optional<uint16_t> none;
  auto routed2 = SortMessages(std::move(more), nullptr, none);
  EXPECT_FALSE(none);
  EXPECT_EQ(routed2.main.size(), 1u);
}

// One well-formed machine handshake a session: the messages up to a second one pass, whether it
// comes in the same batch or a later one; a short handshake (dropped by the dispatch) counts for
// nothing.
TEST(MessageRouterTest, MessagesBeforeARepeatedHandshakePass) {
  // Eight bytes, the least that counts as a handshake.
  const std::vector<uint8_t> hello = {7, 0, 0, 0x20, 0, 0, 1, 0};
  struct Case {
    const char* name;
    uint32_t seenBefore;
    std::vector<CutMessage> batch;
    size_t passed;
    uint32_t seenAfter;
  };
  // After the batch come the number of messages that may pass and the count afterwards. In the
  // later-batch case one handshake was already seen, so the one at index 1 stops the batch: one
  // message passes and the count stays 1.
  const Case cases[] = {
      {"first handshake", 0, {{6, hello}, {11, {0}}, {3, {1}}}, 3, 1},
      {"second in the same batch", 0, {{6, hello}, {3, {1}}, {6, hello}, {3, {2}}}, 2, 1},
      {"second in a later batch", 1, {{3, {1}}, {6, hello}}, 1, 1},
      {"a short one counts for nothing", 1, {{6, std::vector<uint8_t>(7)}, {3, {1}}}, 2, 1},
      {"no handshake yet", 0, {{3, {1}}, {6, std::vector<uint8_t>(3)}}, 2, 0},
  };
  for (const Case& c : cases) {
    // A copy, because the call updates the count in place and the table is const.
    uint32_t seen = c.seenBefore;
    EXPECT_EQ(MessagesBeforeRepeatedHandshake(c.batch, seen), c.passed) << c.name;
    EXPECT_EQ(seen, c.seenAfter) << c.name;
  }
}

} // namespace
} // namespace MessageRouterTestLocal
} // namespace Quorvane::Stream
