// Key-frame pacing and frame repair requests, as the machine receives them.
#include "app/stream/media/MediaState.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/ManagerFixture.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace Quorvane::Stream::Testing {
namespace {

// Runs a MediaState against a fake clock, a hand-driven main executor and a fake link, so that
// each test decides when time passes and when posted work runs.
class MediaRequests : public ::testing::Test {
protected:
  void SetUp() override {
    main.RunPending();
    // The transport hook reads the link member at each call, so a test can drop the link after
    // SetUp and the media side then finds none. The decoder factory gives no decoder, as these
    // tests only look at requests.
    MediaEnvironment env{.main = &main,
                         .clock = &clock,
                         .pool = &WorkerPool::Shared(),
                         .settings = &settings,
                         .transport = [this]() -> std::shared_ptr<StreamTransport> { return link; },
                         .log = [](std::string_view) {},
                         .decoders = [](uint8_t) { return nullptr; }};
    state = std::make_unique<MediaState>(env);
  }
  // The time is counted from the start of the test and turned into a step for the clock: 0.35
  // after 0.2 advances it by 0.15. Times must therefore not go backwards within a test.
  void Keyframe(uint8_t monitor, bool force, double atSeconds) {
    clock.AdvanceSeconds(atSeconds - elapsed);
    elapsed = atSeconds;
    state->RequestKeyframeThrottled(monitor, force);
  }
  // The request is made with sequences.lock held, the same lock the tests take to write the
  // decoded and pending entries.
  bool Repair(uint8_t monitor) {
    Platform::MutexLock lock(state->sequences.lock);
    return state->RequestFrameRepair(monitor);
  }
  // Posted work runs first so that its commands reach the link. The link's list is then emptied,
  // so each call returns only what was sent since the call before.
  std::vector<QuorvaneCommand> Sent() {
    main.RunPending();
    auto out = link ? link->Commands() : std::vector<QuorvaneCommand>{};
    if (link)
      link->sent.clear();
    return out;
  }
  uint64_t Count(uint8_t monitor) {
    const auto counts = state->Snapshot().counters.keyframeReqByMon;
    return counts.count(monitor) ? counts.at(monitor) : 0;
  }

  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::MemorySettings settings;
  std::shared_ptr<FakeSessionLink> link = std::make_shared<FakeSessionLink>(LinkRequest{});
  // Declared after the clock, executor, settings and link, so it is destroyed before the objects
  // its environment points to.
  std::unique_ptr<MediaState> state;
  double elapsed = 0;
};

// Leaving a collaborator out of the media side does not compile; one handed over empty (a null
// pointer, an empty hook) stops the program where the environment is filled, naming its type,
// before the backlog limit is read or a frame arrives.
static_assert(!std::is_default_constructible_v<MediaEnvironment>);

TEST(MediaStateDeathTest, EachCollaboratorGivenEmptyIsRefusedNamingItsType) {
  using Platform::Testing::StandIn;
  // Each case starts from a complete environment and empties one field, so a death can only come
  // from that field.
  auto full = [] {
    return MediaEnvironment{.main = StandIn<Platform::MainExecutor>(),
                            .clock = StandIn<Platform::Clock>(),
                            .pool = StandIn<WorkerPool>(),
                            .settings = StandIn<Platform::Settings>(),
                            .transport = [] { return std::shared_ptr<StreamTransport>(); },
                            .log = [](std::string_view) {},
                            .decoders = [](uint8_t) { return nullptr; }};
  };
  using Empty = std::function<void(MediaEnvironment&)>;
  // The text is looked for in the death message. The hooks are recognised by a type within their
  // signature, such as string_view for the log.
  const std::pair<const char*, Empty> cases[] = {
      {"MainExecutor", [](auto& e) { e.main = static_cast<Platform::MainExecutor*>(nullptr); }},
      {"Clock", [](auto& e) { e.clock = static_cast<Platform::Clock*>(nullptr); }},
      {"WorkerPool", [](auto& e) { e.pool = static_cast<WorkerPool*>(nullptr); }},
      {"Settings", [](auto& e) { e.settings = static_cast<Platform::Settings*>(nullptr); }},
      {"StreamTransport",
       [](auto& e) { e.transport = std::function<std::shared_ptr<StreamTransport>()>(); }},
      {"string_view", [](auto& e) { e.log = std::function<void(std::string_view)>(); }},
      {"MonitorDecoder", [](auto& e) { e.decoders = DecoderFactory(); }},
  };
  Platform::Testing::UseSafeDeathTestStyle();
  for (const auto& [type, empty] : cases) {
    // The environment is built and emptied inside the death statement, so the stop happens in the
    // child process and the loop goes on to the next case.
    EXPECT_DEATH(
        {
          auto env = full();
          empty(env);
        },
        std::string("a required collaborator was given empty: .*") + type)
        << type;
  }
}

TEST_F(MediaRequests, KeyframePacingPerMonitor) {
  struct Step {
    uint8_t monitor;
    bool force;
    double at;
    bool sent;
  };
  // Monitor 0 is refused at 0.2 and served at 0.35. The forced request at 0.45 goes out only 0.1 s
  // later and restarts the wait: 0.65 is refused, being 0.2 s after it, and 0.76 is served at 0.31
  // s. Monitor 1 is served at 0.65 because its own last request was at 0.0, so the monitors do not
  // hold each other back.
  const Step steps[] = {
      {0, false, 0.0, true},  {1, false, 0.0, true},  {0, false, 0.2, false},
      {0, false, 0.35, true}, {0, true, 0.45, true},  {0, false, 0.65, false},
      {1, false, 0.65, true}, {0, false, 0.76, true},
  };
  for (const auto& s : steps) {
    Keyframe(s.monitor, s.force, s.at);
    const auto sent = Sent();
    // The command numbers monitors from 1, so monitor 0 is sent as 1.
    if (s.sent)
      EXPECT_EQ(sent,
                (std::vector<QuorvaneCommand>{{4, static_cast<uint16_t>(s.monitor + 1), 0, 0}}))
          << s.at;
    else
      EXPECT_TRUE(sent.empty()) << s.at;
  }
  // Only requests that went out are counted: 0.0, 0.35, 0.45 and 0.76 for monitor 0, and 0.0 and
  // 0.65 for monitor 1.
  EXPECT_EQ(Count(0), 4u);
  EXPECT_EQ(Count(1), 2u);
}

TEST_F(MediaRequests, RepairFromTheLastDecodedFrame) {
  EXPECT_FALSE(Repair(2)) << "the machine cannot repair";
  QuorvaneHandshake h;
  h.capabilities2 = 1;
  state->OnHandshake(h);
  EXPECT_FALSE(Repair(2)) << "nothing decoded yet";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Count(2), 0u);
  {
    Platform::MutexLock lock(state->sequences.lock);
    // The frame id is above 65535 so that the command needs two 16-bit fields for it: 70000 is 1 *
    // 65536 + 4464, sent as 4464 and then 1.
    state->sequences.lastDecodedByMon[2] = 70000;
  }
  EXPECT_TRUE(Repair(2));
  EXPECT_EQ(Sent(), (std::vector<QuorvaneCommand>{{32, 3, 4464, 1}}));
  clock.AdvanceSeconds(0.4);
  // True means that a repair is under way, not that a command has just left: after 0.4 s the first
  // one still stands and nothing is sent or counted.
  EXPECT_TRUE(Repair(2)) << "still on its way";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Count(2), 1u);
  // Half a second after the first request, the unanswered repair is asked for again.
  clock.AdvanceSeconds(0.1);
  EXPECT_TRUE(Repair(2));
  EXPECT_EQ(Sent().size(), 1u);
  {
    Platform::MutexLock lock(state->sequences.lock);
    // With the pending entry gone, the next repair is a new one and leaves at once, without the
    // clock moving.
    state->sequences.repairPendingByMon.erase(2); // the gap closed
  }
  EXPECT_TRUE(Repair(2));
  EXPECT_EQ(Sent().size(), 1u);
  // Repairs share the key-frame counter: the first, the repeat after 0.5 s and the one after the
  // gap closed.
  EXPECT_EQ(Count(2), 3u);
}

// The second request comes at the same clock time and is held back by the first one's stamp, so
// the count stays at 1 although no command could leave.
TEST_F(MediaRequests, WithoutALinkNothingIsSentButTheStampsStay) {
  link.reset();
  state->RequestKeyframeThrottled(0, false);
  main.RunPending();
  state->RequestKeyframeThrottled(0, false);
  EXPECT_EQ(Count(0), 1u);
}

using KeyframeCommands = ManagerFixture;

TEST_F(KeyframeCommands, AllMonitorsAndCtrlAltDel) {
  manager->RequestKeyframe();
  manager->SendCtrlAltDel(); // no link: nothing, no error
  auto& link = ConnectUp();
  // Drops what connecting itself sent, so that the comparison below sees only the two commands.
  link.sent.clear();
  manager->RequestKeyframe();
  manager->SendCtrlAltDel();
  // A monitor field of 0 addresses all monitors, which is why single ones are numbered from 1.
  // This path leaves the per-monitor counters untouched.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{4, 0, 0, 0}, {13, 0, 0, 0}}));
  EXPECT_TRUE(features->media.Snapshot().counters.keyframeReqByMon.empty());
}

} // namespace
} // namespace Quorvane::Stream::Testing

// The statistics read the monitor decoder's failure count: every failure the decoder met, not
// only the few it reports back (one key-frame request per two seconds at most, none for
// parameter sets it cannot read).
namespace Quorvane::Stream {
TEST(MediaDecoderCounts, EveryDecoderFailureReachesTheCount) {
  auto decoder = RealDecoderFactory([](std::string_view, bool) {})(0);
  int reported = 0;
  decoder->onDecodeFailure = [&] { ++reported; };
  // A sequence parameter set that does not parse, a picture parameter set and an IDR slice.
  const std::vector<uint8_t> frame = {0, 0, 0, 1,    0x67, 0xFF, 0xFF, 0,
                                      0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,
                                      0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  for (uint32_t id = 1; id <= 20; ++id)
    EXPECT_FALSE(decoder->Decode(frame, id, 0));
  EXPECT_EQ(decoder->totalFailed.load(), 20u);
  // Fewer reports than failures is the point: a total kept by counting callbacks would fall short
  // of 20.
  EXPECT_LT(reported, 20);
}

// The count is the session's, as the HUD's totals are: the decoder lives on into the next
// session, whose count starts from none however many failures the last one met.
TEST(MediaDecoderCounts, EachSessionCountsOnlyItsOwnFailures) {
  auto decoder = RealDecoderFactory([](std::string_view, bool) {})(0);
  const std::vector<uint8_t> frame = {0, 0, 0, 1,    0x67, 0xFF, 0xFF, 0,
                                      0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,
                                      0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  // Frame ids run on across the sessions, as the same decoder does; only its total is reset.
  uint32_t id = 0;
  // Without the reset the second round would read 10 instead of 3. The round with none checks that
  // nothing is carried over, and the last that counting resumes after it.
  for (const uint64_t failures : {7u, 3u, 0u, 2u}) {
    SCOPED_TRACE("a session with " + std::to_string(failures) + " failures");
    for (uint64_t i = 0; i < failures; ++i)
      EXPECT_FALSE(decoder->Decode(frame, ++id, 0));
    EXPECT_EQ(decoder->totalFailed.load(), failures);
    decoder->ResetTotals();
    EXPECT_EQ(decoder->totalFailed.load(), 0u);
  }
}
} // namespace Quorvane::Stream
