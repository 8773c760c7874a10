// The video pipeline between the transport and the decoders: the epoch gate, arrivals told to
// the main thread, sequence gaps and their repairs, the decode backlog, monitors nobody sees,
// acknowledgements, key-frame requests, and the frame trace.

#include "app/stream/media/VideoPipeline.h"
#include "app/stream/testing/VideoPipelineFixture.h"

#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"
#include "wire/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace Quorvane::Stream {
namespace VideoPipelineTestLocal {
namespace {

using namespace std::chrono_literals;
using Testing::FakeDecoder;
using Testing::VideoPipelineTest;

TEST(EpochGateTest, Table) {
  struct Case {
    const char* name;
    uint8_t announced, current, epoch;
    bool key;
    GateVerdict verdict;
  };
  const Case cases[] = {
      {"same epoch", 0, 5, 5, false, GateVerdict::pass},
      {"a key frame one ahead", 0, 5, 6, true, GateVerdict::adopt},
      {"a non-key frame one ahead", 0, 5, 6, false, GateVerdict::refuse},
      {"key frame of 1 at 255 (distance 1)", 0, 255, 1, true, GateVerdict::adopt},
      {"key frame of 255 at 1 (distance 254)", 0, 1, 255, true, GateVerdict::refuse},
      {"no epoch yet, none announced, non-key", 0, 0, 9, false, GateVerdict::adopt},
      {"announced 7, frame of 6", 7, 0, 6, true, GateVerdict::refuse},
      {"announced 7, frame of 7", 7, 0, 7, false, GateVerdict::adopt},
      {"announced 7, frame of 8", 7, 0, 8, false, GateVerdict::adopt},
      {"epoch 0 is never gated", 0, 5, 0, false, GateVerdict::pass},
  };
  for (const auto& c : cases) {
    EpochGate gate;
    gate.announced = c.announced;
    gate.current[1] = c.current;
    EXPECT_EQ(RunEpochGate(gate, 1, c.epoch, c.key), c.verdict) << c.name;
    EXPECT_EQ(gate.refused[1], c.verdict == GateVerdict::refuse ? 1u : 0u) << c.name;
    if (c.verdict == GateVerdict::adopt) {
      EXPECT_EQ(gate.current[1], c.epoch) << c.name;
    }
  }
  EpochGate gate;
  EXPECT_EQ(RunEpochGate(gate, 4, 9, false), GateVerdict::pass) << "monitors 4 and up";
}

// However fast the stream, its arrivals cost the main thread a few tasks a second: a frame that
// tells nothing new (the same size and codec as its monitor's last report) within a quarter of a
// second posts nothing; another codec, another monitor, the next quarter second and a new
// session each do.
TEST_F(VideoPipelineTest, ArrivalsReachTheMainThreadOnChangeOrAtABoundedRate) {
  Make();
  for (uint32_t id = 1; id <= 30; ++id)
    Frame(id, id == 1);
  Settle();
  EXPECT_EQ(hooks->arrivals, 1);
  Frame(31, false, 0, VideoFlags::hevc);
  Frame(1, true, 1);
  Settle();
  EXPECT_EQ(hooks->arrivals, 3);
  clock.AdvanceSeconds(MediaState::kArrivalReportSeconds);
  Frame(32, false, 0, VideoFlags::hevc);
  Frame(33, false, 0, VideoFlags::hevc);
  Settle();
  EXPECT_EQ(hooks->arrivals, 4);
  pipeline->State().OnHandshake(QuorvaneHandshake{});
  Frame(34, true, 0, VideoFlags::hevc);
  Settle();
  EXPECT_EQ(hooks->arrivals, 5);
}

TEST_F(VideoPipelineTest, GapWithRepairSupportAsksForARepairFromTheLastDecodedFrame) {
  Make(true);
  Frame(100, true);
  Frame(101);
  Settle();
  Frame(103);
  Settle();
  EXPECT_TRUE(Logged("[StreamManager] frame gap on mon 0: expected 102, got 103 \u2014 repairing "
                     "from 101"));
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0], (QuorvaneCommand{32, 1, 101, 0}));
  // Acks: 100 and 101 with decode times, 103 dropped with 0.
  EXPECT_EQ(Acks(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{100, 1500}, {101, 1500}, {103, 0}}));
  // Within 0.5 s dropped frames ask for nothing; after it the first one asks (throttled).
  Frame(104);
  Settle();
  EXPECT_EQ(Commands().size(), 1u);
  clock.AdvanceSeconds(0.6);
  Frame(105);
  Settle();
  ASSERT_EQ(Commands().size(), 2u);
  EXPECT_EQ(Commands()[1], (QuorvaneCommand{4, 1, 0, 0}));
  // A patch frame counts only while a repair is outstanding: now none is.
  Frame(106, false, 0, VideoFlags::patchFrame);
  Settle();
  EXPECT_FALSE(Logged("resumed on a patch frame"));
}

TEST_F(VideoPipelineTest, PatchFrameResumesWhileARepairIsOutstanding) {
  Make(true);
  Frame(1, true);
  Settle();
  clock.AdvanceSeconds(0.01);
  Frame(3);
  clock.AdvanceSeconds(0.04);
  Frame(4, false, 0, VideoFlags::patchFrame);
  Settle();
  EXPECT_TRUE(
      Logged("[StreamManager] mon 0 resumed on a patch frame after 40 ms frozen (4 bytes)"));
  EXPECT_EQ(sink0->pictures, 2);
}

TEST_F(VideoPipelineTest, GapWithoutRepairForcesAKeyFrameRequest) {
  Make(false);
  Frame(100, true);
  Frame(101);
  Settle();
  Frame(103);
  Settle();
  EXPECT_TRUE(Logged("expected 102, got 103 \u2014 waiting for keyframe"));
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0], (QuorvaneCommand{4, 1, 0, 0}));
  Frame(110, true);
  Settle();
  EXPECT_TRUE(Logged("resumed on a keyframe"));
}

TEST_F(VideoPipelineTest, SequenceChecks) {
  struct Case {
    const char* name;
    uint32_t last, id;
    bool gap;
  };
  const Case cases[] = {
      {"step back of 2,995 restarts", 3000, 5, false},
      {"step back of 1,000 is a gap", 3000, 2000, true},
      {"0 after 4294967295 is in order", 4294967295u, 0, false},
      {"frames lost across the wrap are a gap", 4294967290u, 5, true},
      {"a repeated id is a gap", 50, 50, true},
  };
  for (const auto& c : cases) {
    Make(true);
    lines.clear();
    Frame(c.last, true);
    Settle();
    Frame(c.id);
    Settle();
    EXPECT_EQ(Logged("frame gap"), c.gap) << c.name;
    if (!c.gap) {
      EXPECT_EQ(sink0->pictures, 2) << c.name;
    }
    sink0->pictures = 0;
  }
}

// The repair base is the newest picture of the current sequence: after a restart (5 after 3,000)
// a picture of the old sequence that decodes late does not move it, and ids compare with wrap.
TEST_F(VideoPipelineTest, RepairBaseFollowsTheCurrentSequence) {
  Make(true);
  Frame(2999, true);
  Settle();
  EXPECT_EQ(Base(), 2999u);
  decoders[0]->Hold(true);
  Frame(3000); // queued in the old sequence, decoded only after the restart below
  Frame(5);    // restart
  decoders[0]->Hold(false);
  Settle();
  EXPECT_EQ(Base(), 5u) << "3000 decoded after the restart must not become the base";
  Frame(7);
  Settle();
  ASSERT_FALSE(Commands().empty());
  EXPECT_EQ(Commands().back(), (QuorvaneCommand{32, 1, 5, 0}));

  // The usual restart comes with a key frame: it starts a new sequence just the same.
  Make(true);
  Frame(3000, true);
  Settle();
  Frame(1, true);
  Settle();
  EXPECT_EQ(Base(), 1u);

  Make(true);
  Frame(4294967295u, true);
  Frame(0);
  Settle();
  EXPECT_EQ(Base(), 0u) << "0 follows 4294967295";
  Frame(70000);
  Settle();
  EXPECT_EQ(Commands().back(), (QuorvaneCommand{32, 1, 0, 0}));
}

TEST_F(VideoPipelineTest, EpochChangeStartsANewSequenceAndForgetsTheBase) {
  Make(true);
  Frame(10, true, 0, 5u << 16);
  Settle();
  EXPECT_EQ(Base(), 10u);
  Frame(11, false, 0, 6u << 16);
  EXPECT_TRUE(Logged("[StreamManager] mon 0: refused a frame from encoder epoch 6 (this head "
                     "decodes epoch 5; 1 refused)"));
  Frame(500, true, 0, 6u << 16);
  Settle();
  EXPECT_TRUE(Logged("[StreamManager] mon 0: encoder epoch 5 -> 6"));
  EXPECT_EQ(Base(), 500u);
  // Refusals are logged on the first and every 600th.
  for (int i = 0; i < 1200; ++i)
    Frame(501, false, 0, 7u << 16);
  EXPECT_EQ(LogCount("refused a frame from encoder epoch 7"), 2u);
  EXPECT_TRUE(Logged("; 600 refused)"));
  EXPECT_TRUE(Logged("; 1200 refused)"));
}

TEST_F(VideoPipelineTest, BacklogLimitWaitsForAKeyFrameAndAcksTheDrop) {
  Make(true, 2);
  decoders[0]->Hold(true);
  Frame(1, true);
  WaitForDecodeEntered(*decoders[0]);
  Frame(2);
  Frame(3); // two held: the limit
  EXPECT_TRUE(Logged("[StreamManager] decode backlog >= 2 \u2014 waiting for keyframe (mon 0)"));
  Frame(4, true); // key frames are never held back by the limit
  decoders[0]->Hold(false);
  Settle();
  EXPECT_EQ(Commands().front(), (QuorvaneCommand{4, 1, 0, 0}));
  const auto acks = Acks();
  EXPECT_NE(std::find(acks.begin(), acks.end(), std::make_pair(3u, 0u)), acks.end());
  // Frame 2 was still waiting when the key frame 4 came: it is dropped undecoded (acknowledged
  // with 0), since the key frame makes it worthless.
  EXPECT_NE(std::find(acks.begin(), acks.end(), std::make_pair(2u, 0u)), acks.end());
  EXPECT_EQ(sink0->pictures, 2);
}

TEST_F(VideoPipelineTest, KeyFrameFloodOnAStalledDecoderStaysWithinTheLimit) {
  // A machine (or a hostile one) sending nothing but large key frames while the decoder is
  // stuck: each key frame supersedes the one waiting before it, so no more than the limit is
  // ever held (400 key frames of 512 KB were all kept before).
  Make(true, 24);
  decoders[0]->Hold(true);
  Frame(1, true);
  WaitForDecodeEntered(*decoders[0]);
  const std::vector<uint8_t> data(512 * 1024, 0x5a);
  int mostPending = 0;
  const auto feed = pipeline->FeedForLink();
  for (uint32_t id = 2; id <= 401; ++id) {
    QuorvaneVideoHeader h{id, 64, 36, VideoFlags::keyFrame, uint32_t(data.size())};
    feed->IngestVideoFrame(h, data);
    Platform::MutexLock lock(pipeline->State().sequences.lock);
    mostPending = std::max(mostPending, pipeline->State().sequences.pendingDecodes[0]);
  }
  EXPECT_LE(mostPending, 2); // the one in the decoder and the newest waiting
  decoders[0]->Hold(false);
  Settle();
  EXPECT_EQ(sink0->pictures, 2); // frame 1 and the newest key frame
  const auto acks = Acks();
  for (uint32_t id : {2u, 200u, 400u})
    EXPECT_NE(std::find(acks.begin(), acks.end(), std::make_pair(id, 0u)), acks.end()) << id;
  EXPECT_NE(std::find(acks.begin(), acks.end(), std::make_pair(401u, 1500u)), acks.end());
}

TEST_F(VideoPipelineTest, MonitorWithoutASinkIsDiscardedAndLoggedOnce) {
  Make(true);
  Frame(1, true, 2);
  Frame(2, true, 2);
  Settle();
  EXPECT_EQ(LogCount("[StreamManager] mon 2 has no renderer of its own (64x36)"), 1u);
  const MediaCounters counts = pipeline->State().Snapshot().counters;
  EXPECT_EQ(counts.droppedByMon.at(2), 2u);
  EXPECT_EQ(counts.wireFrames.at(2), 2u);
  Platform::MutexLock lock(pipeline->State().sequences.lock);
  EXPECT_TRUE(pipeline->State().sequences.waitingForKeyframe.count(2));
}

// A minimised window's frames never reach the decoder; shown again, the monitor asks for a key
// frame at once and decodes from it, while another monitor that is seen goes on decoding.
TEST_F(VideoPipelineTest, UnseenMonitorIsNotDecodedAndAsksForAKeyFrameWhenShownAgain) {
  Make(false);
  Frame(1, true);
  Frame(1, true, 1);
  Settle();
  sink0->showing = false;
  // Settled frame by frame: the seen monitor's backlog stays under its limit on a slow machine.
  for (uint32_t id = 2; id <= 30; ++id) {
    Frame(id);
    Frame(id, false, 1);
    Settle();
  }
  EXPECT_EQ(decoders[0]->entered, 1) << "the decoder ran while no one could see the monitor";
  EXPECT_EQ(decoders[1]->entered, 30);
  EXPECT_EQ(LogCount("[Media] mon 0 is not shown"), 1u);
  EXPECT_EQ(pipeline->State().UnseenSkippedTotal(), 29u);
  EXPECT_TRUE(Commands().empty()) << "nothing is asked for while hidden";
  EXPECT_EQ(Acks().size(), 30u) << "skipped frames are still acknowledged";

  sink0->showing = true;
  Frame(31);
  Settle();
  EXPECT_TRUE(Logged("[Media] mon 0 shown again \u2014 asking for a key frame"));
  ASSERT_EQ(Commands().size(), 1u) << "one request, not one more from the frame it came with";
  EXPECT_EQ(Commands()[0], (QuorvaneCommand{4, 1, 0, 0}));
  EXPECT_EQ(decoders[0]->entered, 1) << "a frame after undecoded ones is not decoded";
  Frame(32, true);
  Settle();
  EXPECT_EQ(decoders[0]->entered, 2);
  EXPECT_EQ(sink0->pictures, 2);

  // The session ends: the next one's counts and the decoders' totals begin from zero (the HUD's
  // totals are the session's), while the frames skipped unseen stay the run's.
  ASSERT_GT(decoders[1]->totalDecoded.load(), 0u);
  pipeline->ResetOnDisconnect();
  const MediaCounters counts = pipeline->State().Snapshot().counters;
  EXPECT_TRUE(counts.wireFrames.empty() && counts.wireBytes.empty() &&
              counts.keyframeReqByMon.empty() && counts.droppedByMon.empty());
  EXPECT_EQ(decoders[0]->totalDecoded.load(), 0u);
  EXPECT_EQ(decoders[1]->totalDecoded.load(), 0u);
  EXPECT_EQ(pipeline->State().UnseenSkippedTotal(), 29u);
}

// Shown again while the machine sends nothing more (a still desktop): the key frame is asked for
// as the window shows, not at a next frame that may never come; once, and not for a monitor that
// was never skipped.
TEST_F(VideoPipelineTest, ShowingAgainAsksForAKeyFrameWithoutWaitingForAFrame) {
  Make(false);
  Frame(1, true);
  Settle();
  ASSERT_TRUE(sink0->shownAgain) << "the pipeline gave the sink no way to say it shows again";
  sink0->shownAgain();
  EXPECT_TRUE(Commands().empty()) << "a monitor that skipped nothing asks for nothing";
  sink0->showing = false;
  Frame(2);
  Frame(3);
  Settle();
  sink0->shownAgain(); // a stale call while still unseen asks for nothing either
  EXPECT_TRUE(Commands().empty());
  sink0->showing = true;
  sink0->shownAgain();
  Settle();
  EXPECT_TRUE(Logged("[Media] mon 0 shown again \u2014 asking for a key frame"));
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_EQ(Commands()[0], (QuorvaneCommand{4, 1, 0, 0}));
  Frame(4);
  Settle();
  EXPECT_EQ(Commands().size(), 1u) << "the next frame does not ask again";
  EXPECT_EQ(decoders[0]->entered, 1);
  Frame(5, true);
  Settle();
  EXPECT_EQ(decoders[0]->entered, 2);
}

TEST_F(VideoPipelineTest, OnlyMonitorZeroIsAcknowledged) {
  Make(true);
  Frame(1, true, 1);
  Frame(2, false, 1);
  Frame(4, false, 1); // a gap on monitor 1: dropped, never acked
  Frame(1, true, 0);
  Settle();
  EXPECT_EQ(Acks(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1500}}));
  EXPECT_EQ(hooks->firsts.size(), 2u);
}

TEST_F(VideoPipelineTest, NoPictureAndDecoderFailureBothForceAKeyFrameRequest) {
  Make(true);
  decoders[0]->picture = false;
  Frame(1);
  Settle();
  EXPECT_TRUE(Logged("[StreamManager] frame 1 produced no picture (mon 0) \u2014 asking for a "
                     "keyframe, not acking it"));
  ASSERT_EQ(Commands().size(), 1u);
  EXPECT_TRUE(Acks().empty());

  // A decoder failure: waiting and a forced request, even inside the 0.3 s throttle.
  Make(true);
  decoders[0]->fail = true;
  decoders[0]->picture = true;
  Frame(1, true);
  Settle();
  Frame(2);
  Settle();
  const auto c = Commands();
  ASSERT_EQ(c.size(), 2u) << "one per failure, the second not throttled";
  EXPECT_EQ(c[1], (QuorvaneCommand{4, 1, 0, 0}));
  Platform::MutexLock lock(pipeline->State().sequences.lock);
  EXPECT_TRUE(pipeline->State().sequences.waitingForKeyframe.count(0));
}

TEST_F(VideoPipelineTest, KeyframeRequestsAreThrottledUnlessForced) {
  Make(true);
  auto& state = pipeline->State();
  state.RequestKeyframeThrottled(0, false);
  state.RequestKeyframeThrottled(0, false);
  clock.AdvanceSeconds(0.31);
  state.RequestKeyframeThrottled(0, false);
  state.RequestKeyframeThrottled(0, true);
  state.RequestKeyframeThrottled(1, false);
  main.RunPending();
  EXPECT_EQ(Commands().size(), 4u);
  EXPECT_EQ(state.Snapshot().counters.keyframeReqByMon.at(0), 3u);
  // The counts are the session's (the HUD's totals): the next one's begin from zero.
  state.ResetOnDisconnect();
  EXPECT_EQ(state.Snapshot().counters.keyframeReqByMon.count(0), 0u);
}

TEST(FrameTraceTest, PruningHoldTimesAndOff) {
  uint64_t now = 100;
  std::vector<std::string> lines;
  FrameTrace trace(
      true, [&] { return now; }, [&](std::string_view l) { lines.emplace_back(l); });
  for (uint32_t id = 489 - 1; id < 1000; ++id) // 512 entries: 488..999
    trace.Arrive(id, 10);
  EXPECT_EQ(trace.Pending(), 512u);
  trace.Arrive(1000, 10); // 513: keep ids above 488
  EXPECT_EQ(trace.Pending(), 512u);
  EXPECT_FALSE(trace.HasArrival(488));
  EXPECT_TRUE(trace.HasArrival(489));
  lines.clear();
  now = 350;
  trace.AckSent(1000, 77);
  trace.AckSent(5, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[FrameTrace] f=1000 ACKSENT us=350 holdUs=250 decodeUs=77");
  EXPECT_EQ(lines[1], "[FrameTrace] f=5 ACKSENT us=350 holdUs=0 decodeUs=0");
  trace.Arrive(7, 3);
  now = 400;
  trace.Arrive(7, 3);
  trace.AckSent(7, 1);
  EXPECT_EQ(lines.back(), "[FrameTrace] f=7 ACKSENT us=400 holdUs=0 decodeUs=1")
      << "a repeated arrival replaces the time";

  // A new sequence that starts below 256 while the map is full keeps its own frame and sheds
  // the old sequence's ids.
  for (uint32_t id = 2000; id < 2600; ++id)
    trace.Arrive(id, 1);
  trace.Arrive(5, 1);
  EXPECT_TRUE(trace.HasArrival(5));
  EXPECT_FALSE(trace.HasArrival(2599));
  EXPECT_LE(trace.Pending(), 512u);

  FrameTrace off(
      false, [&] { return now; }, [&](std::string_view l) { lines.emplace_back(l); });
  const size_t before = lines.size();
  off.Arrive(1, 1);
  off.AckSent(1, 1);
  EXPECT_EQ(lines.size(), before);
  EXPECT_EQ(off.Pending(), 0u);
}

} // namespace
} // namespace VideoPipelineTestLocal
} // namespace Quorvane::Stream
