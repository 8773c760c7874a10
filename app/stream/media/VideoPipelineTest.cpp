#include "app/stream/media/VideoPipeline.h"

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
namespace {

using namespace std::chrono_literals;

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

struct FakeTransport : StreamTransport {
  std::mutex mutex;
  std::vector<QuorvaneCommand> commands;
  std::vector<std::pair<uint32_t, uint32_t>> acks;
  SendResult Send(std::span<const uint8_t> m) override {
    auto view = ReadStreamMessage(m);
    if (view.Ok() && view->header.TypeByte() == 3) {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(QuorvaneCommand::Read(view->body).Value());
    }
    return SendResult::queued;
  }
  SendResult SendFrameAck(uint32_t id, uint32_t us) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.emplace_back(id, us);
    return SendResult::queued;
  }
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return ""; }
  void Close() override {}
};

// Produces a picture unless told not to; can hold decoding until released.
struct FakeDecoder : MonitorDecoder {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool picture = true;
  bool fail = false;
  std::atomic<int> entered{0}, returned{0};
  bool Decode(std::span<const uint8_t>, uint32_t frameId, uint32_t) override {
    ++entered;
    struct Returned {
      std::atomic<int>& n;
      ~Returned() { ++n; }
    } counted{returned};
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !held; });
    const bool out = picture;
    const bool failing = fail;
    lock.unlock();
    if (failing && onDecodeFailure)
      onDecodeFailure();
    if (out && onFrameDecoded)
      onFrameDecoded(Video::VideoFrame(), frameId, 1500);
    return out;
  }
  bool IsHardware() const override { return false; }
  double DecodeFPS() const override { return 0; }
  void Hold(bool h) {
    std::lock_guard<std::mutex> lock(mutex);
    held = h;
    cv.notify_all();
  }
};

struct Sink : FrameSink {
  std::atomic<int> pictures{0};
  std::atomic<bool> showing{true};
  // Runs once, inside the next Showing() (set only while no frame is being ingested).
  mutable std::function<void()> onShowing;
  bool Showing() const override {
    if (auto once = std::exchange(onShowing, nullptr))
      once();
    return showing;
  }
  void OnShownAgain(std::function<void()> shown) override { shownAgain = std::move(shown); }
  std::function<void()> shownAgain;
  std::function<void()> onPicture; // runs on the decode lane
  bool Enqueue(const Video::VideoFrame&) override {
    ++pictures;
    if (onPicture)
      onPicture();
    return false;
  }
};

struct Hooks : MediaHooks {
  std::vector<uint8_t> firsts;
  int arrivals = 0;
  void NoteFrameArrival(const FrameArrival&) override { ++arrivals; }
  void NoteFirstPicture(uint8_t m, bool) override { firsts.push_back(m); }
};

class VideoPipelineTest : public ::testing::Test {
protected:
  void Make(bool repair = true, double maxPending = 24,
            Platform::MainExecutor* executor = nullptr) {
    settings.Set("quorvane.maxPendingDecodes", maxPending);
    MediaEnvironment env;
    env.main = executor != nullptr ? executor : &main;
    env.clock = &clock;
    env.pool = &pool;
    env.settings = &settings;
    env.log = [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(logMutex);
      lines.emplace_back(l);
    };
    env.transport = [this] { return transport; };
    env.decoders = [this](uint8_t m) {
      auto& d = decoders[m];
      if (!d)
        d = std::make_shared<FakeDecoder>();
      return d;
    };
    for (uint8_t m = 0; m < 3; ++m)
      decoders[m] = std::make_shared<FakeDecoder>();
    pipeline = VideoPipeline::Create(env, hooks, trace);
    pipeline->State().RefreshDecodeRenderers({{0, sink0}, {1, sink1}});
    QuorvaneHandshake h;
    h.capabilities2 = repair ? 1 : 0;
    pipeline->State().OnHandshake(h);
  }
  void Frame(uint32_t id, bool key = false, uint8_t monitor = 0, uint32_t extra = 0) {
    QuorvaneVideoHeader h{id, 64, 36,
                          (key ? VideoFlags::keyFrame : 0u) | uint32_t{monitor} << 24 | extra, 4};
    const uint8_t data[4] = {0, 0, 0, 1};
    pipeline->IngestVideoFrame(h, data);
  }
  // Key frame 100 held inside monitor 0's decoder (waited for, ten seconds at most) and 101 queued
  // behind it; the caller checks that the decode was entered.
  FakeDecoder& HoldDecodeWithOneQueued() {
    auto& decoder = *decoders[0];
    decoder.Hold(true);
    Frame(100, true);
    Frame(101);
    for (int i = 0; i < 10000 && decoder.entered == 0; ++i)
      std::this_thread::sleep_for(1ms);
    return decoder;
  }
  // Monitor 0 decoded its first picture, then went where no one sees it and skipped a frame: shown
  // again, it asks for a key frame.
  void MakeWithMonitorZeroUnseen() {
    Make(false);
    Frame(1, true);
    Settle();
    sink0->showing = false;
    Frame(2);
    Settle();
  }
  // Waits (ten seconds at most) until the decoder holds a frame.
  static void WaitForDecodeEntered(FakeDecoder& decoder) {
    for (int i = 0; i < 10000 && decoder.entered == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(decoder.entered, 1);
  }
  // Waits (ten seconds at most) until the decoder has returned `n` times.
  static void WaitForDecodesReturned(FakeDecoder& decoder, int n) {
    for (int i = 0; i < 10000 && decoder.returned < n; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(decoder.returned, n);
  }
  // Waits for every queued decode to finish, then runs the main-thread tasks.
  void Settle() {
    for (int i = 0; i < 2000; ++i) {
      bool idle = true;
      {
        Platform::MutexLock lock(pipeline->State().sequences.lock);
        for (auto& [m, n] : pipeline->State().sequences.pendingDecodes)
          idle &= n == 0;
      }
      if (idle)
        break;
      std::this_thread::sleep_for(1ms);
    }
    main.RunPending();
  }
  std::vector<QuorvaneCommand> Commands() {
    std::lock_guard<std::mutex> lock(transport->mutex);
    return transport->commands;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Acks() {
    std::lock_guard<std::mutex> lock(transport->mutex);
    return transport->acks;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  size_t LogCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    for (const auto& l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  uint32_t Base(uint8_t m = 0) {
    Platform::MutexLock lock(pipeline->State().sequences.lock);
    auto& map = pipeline->State().sequences.lastDecodedByMon;
    return map.count(m) ? map[m] : 0xFFFFFFFF;
  }

  Platform::ManualExecutor main;
  Platform::FakeClock clock;
  Platform::MemorySettings settings;
  WorkerPool pool;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::map<uint8_t, std::shared_ptr<FakeDecoder>> decoders;
  std::shared_ptr<Sink> sink0 = std::make_shared<Sink>(), sink1 = std::make_shared<Sink>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<FrameTrace> trace = std::make_shared<FrameTrace>(
      false, [] { return uint64_t{0}; }, FrameTrace::Log{});
  std::shared_ptr<VideoPipeline> pipeline;
  std::mutex logMutex;
  std::vector<std::string> lines;
};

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
  for (uint32_t id = 2; id <= 401; ++id) {
    QuorvaneVideoHeader h{id, 64, 36, VideoFlags::keyFrame, uint32_t(data.size())};
    pipeline->IngestVideoFrame(h, data);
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
  EXPECT_EQ(LogCount("[StreamManager] mon 0 is not shown"), 1u);
  EXPECT_EQ(pipeline->State().UnseenSkippedTotal(), 29u);
  EXPECT_TRUE(Commands().empty()) << "nothing is asked for while hidden";
  EXPECT_EQ(Acks().size(), 30u) << "skipped frames are still acknowledged";

  sink0->showing = true;
  Frame(31);
  Settle();
  EXPECT_TRUE(Logged("[StreamManager] mon 0 shown again \u2014 asking for a key frame"));
  ASSERT_EQ(Commands().size(), 1u) << "one request, not one more from the frame it came with";
  EXPECT_EQ(Commands()[0], (QuorvaneCommand{4, 1, 0, 0}));
  EXPECT_EQ(decoders[0]->entered, 1) << "a frame after undecoded ones is not decoded";
  Frame(32, true);
  Settle();
  EXPECT_EQ(decoders[0]->entered, 2);
  EXPECT_EQ(sink0->pictures, 2);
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
  EXPECT_TRUE(Logged("[StreamManager] mon 0 shown again \u2014 asking for a key frame"));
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
  state.ResetOnDisconnect();
  EXPECT_EQ(state.Snapshot().counters.keyframeReqByMon.at(0), 3u);
}

// A disconnect with both monitors' decoders busy and frames waiting behind them: the next session
// starts with nothing of the last one. The waiting frames are never decoded, the pictures still
// decoding are not drawn, reported or acknowledged, and the backlog counts, key-frame throttle and
// arrival times begin again; the next session's own first pictures are reported.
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
  EXPECT_EQ(ended.counters.wireFrames.at(1), 3u) << "the run's totals go on";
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
} // namespace Quorvane::Stream
