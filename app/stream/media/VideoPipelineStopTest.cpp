// The video pipeline's end: a disconnect or a lost link that leaves the next session nothing of
// the last, and a stop or a release while decodes run, from outside the pipeline's work or inside
// it.

#include "app/stream/media/VideoPipeline.h"
#include "app/stream/testing/VideoPipelineFixture.h"

#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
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
namespace VideoPipelineStopTestLocal {
namespace {

using namespace std::chrono_literals;
using Testing::FakeDecoder;
using Testing::VideoPipelineTest;

// A disconnect with both monitors' decoders busy and frames waiting behind them: the next session
// starts with nothing of the last one. The waiting frames are never decoded, the pictures still
// decoding are not drawn, reported or acknowledged, and the backlog counts, key-frame throttle,
// arrival times and the session's counts begin again; the next session's own first pictures are
// reported.
TEST_F(VideoPipelineTest, ADisconnectLeavesTheNextSessionsMonitorsEmpty) {
  Make();
  for (uint8_t m : {0, 1})
    decoders[m]->Hold(true);
  for (uint8_t m : {0, 1}) {
    Frame(100, true, m);
    WaitForDecodeEntered(*decoders[m]);
    Frame(101, false, m);
    Frame(102, false, m);
  }
  pipeline->State().RequestKeyframeThrottled(1, false);
  pipeline->ResetOnDisconnect();
  auto& state = pipeline->State();
  {
    Platform::MutexLock lock(state.sequences.lock);
    EXPECT_TRUE(state.sequences.pendingDecodes.empty());
    EXPECT_TRUE(state.sequences.lastKeyframeRequestByMon.empty());
  }
  const MediaSnapshot ended = state.Snapshot();
  EXPECT_TRUE(ended.counters.lastArrival.empty());
  EXPECT_TRUE(ended.counters.wireGapMaxByMon.empty());
  EXPECT_TRUE(ended.counters.wireFrames.empty()) << "the next session counts only its own";
  state.RequestKeyframeThrottled(1, false);
  main.RunPending();
  EXPECT_EQ(Commands().size(), 2u) << "the last session's request throttled the next one's";

  for (uint8_t m : {0, 1}) {
    decoders[m]->Hold(false);
    WaitForDecodesReturned(*decoders[m], 1);
  }
  main.RunPending();
  EXPECT_EQ(sink0->pictures + sink1->pictures, 0) << "the ended session's picture was drawn";
  EXPECT_TRUE(hooks->firsts.empty());
  EXPECT_TRUE(Acks().empty());

  clock.AdvanceSeconds(1);
  for (uint8_t m : {0, 1})
    Frame(1, true, m);
  Settle();
  for (uint8_t m : {0, 1})
    EXPECT_EQ(decoders[m]->entered, 2) << "mon " << int(m) << ": a waiting frame was decoded";
  EXPECT_EQ(sink0->pictures, 1);
  EXPECT_EQ(sink1->pictures, 1);
  std::sort(hooks->firsts.begin(), hooks->firsts.end());
  EXPECT_EQ(hooks->firsts, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(Acks(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1500}}));
  EXPECT_EQ(state.Snapshot().counters.wireGapMaxByMon.count(0), 0u)
      << "the disconnect counted as a gap on the wire";
}

// A lost link's ingest lane may still be inside a frame as the link is let go and the next link's
// session begins. What it hands over then belongs to neither: it is not decoded, drawn or
// acknowledged, and it leaves nothing in the monitor's state (its encoder epoch, its frame ids)
// that would hold back the next link's pictures. Each decoder starts the next link's stream
// afresh, once, before its first frame.
TEST_F(VideoPipelineTest, AnEndedLinksFramesReachNothingOfTheNextLink) {
  Make();
  constexpr uint32_t kEpoch7 = 7u << 16, kEpoch1 = 1u << 16;
  auto lost = pipeline->FeedForLink();
  FrameVia(*lost, 40, true, 0, kEpoch7);
  FrameVia(*lost, 40, true, 1, kEpoch7);
  Settle();
  ASSERT_EQ(sink0->pictures + sink1->pictures, 2);
  pipeline->ResetOnDisconnect();
  auto next = pipeline->FeedForLink();
  clock.AdvanceSeconds(1);
  FrameVia(*lost, 41, false, 0, kEpoch7); // the lost link's in-flight frames
  FrameVia(*lost, 42, true, 1, kEpoch7);
  Settle();
  EXPECT_EQ(sink0->pictures + sink1->pictures, 2) << "a lost link's frame was drawn";
  EXPECT_EQ(Acks(), (std::vector<std::pair<uint32_t, uint32_t>>{{40, 1500}}));

  FrameVia(*next, 1, true, 0, kEpoch1); // the machine's new encoder starts at epoch 1
  FrameVia(*next, 1, true, 1, kEpoch1);
  FrameVia(*next, 2, false, 0, kEpoch1);
  Settle();
  EXPECT_EQ(sink0->pictures, 3) << "the next link's pictures were held back";
  EXPECT_EQ(sink1->pictures, 2);
  EXPECT_EQ(decoders[0]->Decoded(),
            (std::vector<std::pair<uint32_t, int>>{{40, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ(decoders[1]->Decoded(), (std::vector<std::pair<uint32_t, int>>{{40, 0}, {1, 1}}));
  EXPECT_EQ(Acks().back(), (std::pair<uint32_t, uint32_t>{2, 1500}));
}

// The lost link's last picture fails to decode only after the next link's frames are queued
// behind it: its failure belongs to the ended link, so the next link's monitor does not start
// waiting for a key frame, its frames are not dropped, and no key frame is asked for on its
// behalf.
TEST_F(VideoPipelineTest, AnEndedLinksFailedDecodeHoldsBackNothingOfTheNextLink) {
  const struct {
    const char* name;
    bool reported; // the decoder calls its failure back as well as giving no picture
  } cases[] = {{"no picture", false}, {"a failure reported", true}};
  for (const auto& c : cases) {
    if (pipeline)
      pipeline->Stop();
    sink0 = std::make_shared<Testing::Sink>();
    transport = std::make_shared<Testing::FakeTransport>();
    lines.clear();
    Make();
    auto& decoder = *decoders[0];
    decoder.blank = {100};
    if (c.reported)
      decoder.failing = {100};
    decoder.Hold(true);
    FrameVia(*pipeline->FeedForLink(), 100, true);
    WaitForDecodeEntered(decoder);
    pipeline->ResetOnDisconnect();
    auto next = pipeline->FeedForLink();
    for (uint32_t id : {1u, 2u, 3u})
      FrameVia(*next, id, id == 1);
    decoder.Hold(false);
    Settle();
    EXPECT_EQ(sink0->pictures, 3) << c.name << ": the next link's frames were dropped";
    EXPECT_EQ(decoder.Decoded(),
              (std::vector<std::pair<uint32_t, int>>{{100, 0}, {1, 1}, {2, 1}, {3, 1}}))
        << c.name;
    EXPECT_TRUE(Commands().empty()) << c.name << ": a key frame was asked for the ended link";
  }
}

// A window shown again after the pipeline stopped (the session controller went; the window
// stays): the call reaches neither the state nor the executor the controller shared.
TEST_F(VideoPipelineTest, AWindowShownAgainAfterTheStopAsksForNothing) {
  MakeWithMonitorZeroUnseen();
  pipeline->Stop();
  sink0->showing = true;
  ASSERT_TRUE(sink0->shownAgain);
  sink0->shownAgain();
  EXPECT_EQ(main.RunPending(), 0u) << "a task reached the executor after the stop";
  EXPECT_TRUE(Commands().empty());
  EXPECT_FALSE(Logged("shown again"));
}

// A window shown again just as the decode lane lets go of the pipeline's last reference: the call
// holds the pipeline until it returns, so the state it is reading is not freed under it.
TEST_F(VideoPipelineTest, AWindowShownAgainKeepsThePipelineTheLaneLetsGoOf) {
  MakeWithMonitorZeroUnseen();
  auto& decoder = *decoders[1];
  decoder.Hold(true);
  Frame(1, true, 1);
  WaitForDecodeEntered(decoder);
  std::weak_ptr<VideoPipeline> weak = pipeline;
  pipeline.reset(); // the held decode holds it now
  sink0->showing = true;
  // Inside the call, the lane finishes its decode and lets go (the pool's stop waits for it).
  sink0->onShowing = [&] {
    decoder.Hold(false);
    pool.Stop();
  };
  sink0->shownAgain();
  EXPECT_TRUE(weak.expired()) << "the pipeline outlived the call that held it";
  main.RunPending();
  EXPECT_EQ(Commands().size(), 1u) << "the call did not run to its key-frame request";
}

// The session's executor goes right after the stop, as when a session ends with a picture still
// decoding: that decode's first-picture report would otherwise land in freed memory.
TEST_F(VideoPipelineTest, StopWaitsOutTheDecodeInFlightAndDropsEverythingAfter) {
  auto sessionMain = std::make_unique<Platform::ManualExecutor>();
  Make(true, 24, sessionMain.get());
  auto& decoder = HoldDecodeWithOneQueued();
  ASSERT_EQ(decoder.entered, 1);
  // The decode ends only once the stop has begun, so a stop that does not wait returns first.
  std::thread release([&] {
    while (!pipeline->Stopped())
      std::this_thread::sleep_for(1ms);
    decoder.Hold(false);
  });
  pipeline->Stop();
  EXPECT_EQ(decoder.returned, 1) << "stop returned while a decode was still running";
  sessionMain.reset();
  release.join();
  EXPECT_TRUE(pipeline->Stopped());
  Frame(102, true); // after the stop: never decoded
  Settle();         // the queued 101 has run (and done nothing)
  EXPECT_EQ(decoder.entered, 1);
  EXPECT_EQ(sink0->pictures, 1);
  EXPECT_EQ(Acks(), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 1500}}));
  EXPECT_TRUE(hooks->firsts.empty());
}

// A stop from inside the pipeline's own work (a sink ending the session) cannot wait for itself;
// what that work would still post afterwards is dropped.
TEST_F(VideoPipelineTest, StopFromInsideADecodeReturnsAndPostsNothingMore) {
  Make();
  sink0->onPicture = [this] { pipeline->Stop(); };
  Frame(100, true);
  Settle();
  EXPECT_TRUE(pipeline->Stopped());
  EXPECT_EQ(sink0->pictures, 1);
  EXPECT_TRUE(hooks->firsts.empty()) << "the first-picture report was posted after the stop";
  Frame(101);
  Settle();
  EXPECT_EQ(decoders[0]->entered, 1);
}

// Two monitors' sinks end the session at the same moment, each from inside its own decode: a
// stop from inside the work waits for the rest of the work, but not for work that is itself
// parked in a stop, or the two would wait for each other for good.
TEST_F(VideoPipelineTest, StopsFromInsideTwoDecodesAtOnceBothReturn) {
  Make();
  std::mutex mutex;
  std::condition_variable changed;
  int inSink = 0, returned = 0;
  auto stopTogether = [&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++inSink;
      changed.notify_all();
      changed.wait(lock, [&] { return inSink == 2; });
    }
    pipeline->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    ++returned;
    changed.notify_all();
  };
  sink0->onPicture = stopTogether;
  sink1->onPicture = stopTogether;
  Frame(100, true, 0);
  Frame(200, true, 1);
  std::unique_lock<std::mutex> lock(mutex);
  if (!changed.wait_for(lock, 60s, [&] { return returned == 2; })) {
    // The lanes are stuck for good, so the fixture could never be torn down.
    std::fprintf(stderr, "the two stops waited for each other\n");
    std::abort();
  }
  lock.unlock();
  EXPECT_TRUE(pipeline->Stopped());
  // The stops returned, but the rest of each decode still runs on its lane: finish it before the
  // fixture's transport and decoders go.
  pool.Stop();
}

// The owner lets go (without a stop) while a decode runs: that decode's lane holds the last
// reference, so the pipeline ends there, at the end of the lane's task. Its end waits for no
// lane and reads nothing that went before it.
TEST_F(VideoPipelineTest, AnOwnerLettingGoMidDecodeEndsThePipelineOnItsLane) {
  Make();
  auto& decoder = HoldDecodeWithOneQueued();
  ASSERT_EQ(decoder.entered, 1);
  std::weak_ptr<VideoPipeline> weak = pipeline;
  pipeline.reset();
  EXPECT_FALSE(weak.expired()) << "the running decode should hold the pipeline";
  decoder.Hold(false);
  for (int i = 0; i < 10000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired()) << "the pipeline outlived its last decode";
  pool.Stop(); // the lane's queued 101 found the pipeline gone and did nothing
  main.RunPending();
  EXPECT_EQ(decoder.entered, 1);
  EXPECT_EQ(sink0->pictures, 1);
}

// The trace's maker may let go of it while a decode is still running on a lane: the pipeline
// shares it, so the acknowledgement that decode sends is still traced, not written to freed
// memory.
TEST_F(VideoPipelineTest, ATraceLetGoOfMidDecodeIsStillWritten) {
  struct Traced {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto traced = std::make_shared<Traced>();
  trace = std::make_shared<FrameTrace>(
      true, [] { return uint64_t{1000}; },
      [traced](std::string_view line) {
        std::lock_guard<std::mutex> lock(traced->mutex);
        traced->lines.emplace_back(line);
      });
  Make();
  auto& decoder = HoldDecodeWithOneQueued();
  WaitForDecodeEntered(decoder);
  trace.reset();
  decoder.Hold(false);
  for (int i = 0; i < 10000 && Acks().size() < 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Acks().size(), 2u);
  std::lock_guard<std::mutex> lock(traced->mutex);
  size_t acks = 0;
  for (const auto& line : traced->lines)
    acks += line.find(" ACKSENT ") != std::string::npos;
  EXPECT_EQ(acks, 2u);
}

} // namespace
} // namespace VideoPipelineStopTestLocal
} // namespace Quorvane::Stream
