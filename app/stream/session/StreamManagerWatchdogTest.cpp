/*
 * Drives the session timers second by second on the fixture's executor and checks when the
 * watchdog warns, asks for a keyframe or declares the link lost. Each test feeds frames, pongs,
 * stats or received bytes and withholds the others, so that one rule alone can fire. Limits are
 * checked on both sides, at the last tick that must do nothing and the first that must act. The
 * later tests cover the hidden key toggles, the timer restart and the published statistics.
 */
#include "app/stream/session/HiddenKeyToggles.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream {
namespace {
using Testing::ManagerFixture;
using Kind = ConnectionState::Kind;
using std::chrono::milliseconds;

class Watchdog : public ManagerFixture {
protected:
  // Advances far enough for one SecondTick, so a loop's t is the number of seconds since
  // ConnectUp.
  void Second() { exec.Advance(milliseconds(1000)); }
  void Frame() {
    FrameArrival arrival;
    manager->NoteFrameArrival(arrival);
  }
};

// At t = 25 neither half of the rule holds: the pong is exactly 25 s old, not over it, and the
// bytes have been quiet for 24 s.
TEST_F(Watchdog, SilenceIsLostAtTheFirstTickAfterTwentyFiveSeconds) {
  auto& link = ConnectUp();
  Frame();
  manager->OnPong();
  exec.RunPending();
  link.recvBytes = 100;
  Second(); // bytes grew at t=1
  // Keep frames coming so only the liveness rule can fire; the last answer and bytes stay at 0-1.
  for (int t = 2; t <= 25; ++t) {
    Frame();
    Second();
    ASSERT_EQ(Kind(), Kind::connected) << t;
  }
  Frame();
  Second(); // t = 26: the answer is 26 s old and the bytes quiet for 25 s
  EXPECT_NE(Kind(), Kind::connected);
  EXPECT_TRUE(
      WasLogged("[StreamManager] No ping echo for >25s and no packets on the wire \u2014 host "
                "unreachable \u2014 reconnecting"));
}

// The wall clock jumps an hour ahead, two hours back and a day ahead. Frame, pong and byte ages
// must not follow it: measured on it, the forward steps would look like a long silence.
TEST_F(Watchdog, AWallClockStepNeverDeclaresTheLinkLost) {
  auto& link = ConnectUp();
  Frame();
  manager->OnPong();
  exec.RunPending();
  for (double step : {3600.0, -7200.0, 86400.0}) {
    clock.SetWallSeconds(clock.WallSeconds() + step);
    link.recvBytes += 10;
    Frame();
    manager->OnPong();
    Second();
    EXPECT_EQ(Kind(), Kind::connected) << step;
    EXPECT_FALSE(manager->CurrentStatus().pictureStale) << step;
    EXPECT_LE(manager->CurrentStatus().connectionStalledSeconds, 1) << step;
  }
}

// No frame and no pong is ever fed, so TickFrameGap and TickLiveness stay out and TickNoPicture
// decides alone. Its limits are inclusive: it acts on the ticks at 2, 5 and 35 s themselves.
TEST_F(Watchdog, NoPictureResendsTheLayoutAtFiveAndIsLostAtThirtyFive) {
  ConnectUp();
  Second();
  Second();
  EXPECT_TRUE(manager->CurrentStatus().awaitingPicture);
  for (int t = 3; t <= 5; ++t)
    Second();
  EXPECT_TRUE(services.Has("layout no picture yet"));
  EXPECT_EQ(LoggedCount("[StreamManager] no picture 5s after connecting"), 1u);
  for (int t = 6; t <= 34; ++t)
    Second();
  EXPECT_EQ(Kind(), Kind::connected);
  Second();
  EXPECT_TRUE(WasLogged("[StreamManager] No picture 35s after connecting \u2014 reconnecting"));
}

// In the first case bytes flow from the start, the probe goes out at 31 and the 45 s limit
// decides. In the second the probe waits for bytes at 36, and at 46 only 10 s have passed since,
// so the loss comes at 47. No pong is fed, which keeps TickLiveness from ending the second case
// early.
TEST_F(Watchdog, ProbeOnceAndLossAtTheLaterOfFortyFiveSecondsAndTenAfterTheProbe) {
  struct Case {
    int bytesFrom; // the host's bytes flow from this second on
    int probeAt;
    int lostAt;
  };
  for (const Case& c : {Case{1, 31, 46}, Case{36, 36, 47}}) {
    // Both cases count log lines, so the second needs an empty log and a new manager.
    links.clear();
    lines.clear();
    MakeManager();
    auto& link = ConnectUp();
    Frame();
    for (int t = 1;; ++t) {
      if (t >= c.bytesFrom)
        link.recvBytes += 10;
      Second();
      if (Kind() != Kind::connected) {
        EXPECT_EQ(t, c.lostAt);
        break;
      }
      ASSERT_LT(t, 60);
    }
    // The probe's message carries the gap in seconds, which pins down when it was sent; the count
    // without the number shows that no other probe was logged.
    EXPECT_EQ(LoggedCount("[StreamManager] no video frame for " + std::to_string(c.probeAt) +
                          "s but the host is answering"),
              1u);
    EXPECT_EQ(LoggedCount("[StreamManager] no video frame for "), 1u);
    EXPECT_TRUE(WasLogged("[StreamManager] No video frame for " + std::to_string(c.lostAt) +
                          "s on a live connection \u2014 reconnecting"));
  }
}

TEST_F(Watchdog, IdleHostIsNotStaleAndAnEncodingHostGetsOneKeyframePerGap) {
  auto& link = ConnectUp();
  Frame();
  QuorvaneStats idle;
  for (int t = 1; t <= 6; ++t) {
    manager->OnStats(idle);
    Second();
  }
  EXPECT_FALSE(manager->CurrentStatus().pictureStale);
  QuorvaneStats busy;
  // The stats carry tenths of a frame per second: 600 is logged as 60.0fps.
  busy.encodeFps = 600;
  link.sent.clear();
  // Three ticks run with the gap over 5 s and the host encoding, yet only the first may ask for a
  // keyframe.
  for (int t = 7; t <= 9; ++t) {
    manager->OnStats(busy);
    Second();
  }
  EXPECT_TRUE(manager->CurrentStatus().pictureStale);
  EXPECT_EQ(LoggedCount("[StreamManager] host reports 60.0fps but no video frame for"), 1u);
  size_t keyframes = 0;
  for (const auto& c : link.Commands())
    keyframes += c.command == 4;
  EXPECT_EQ(keyframes, 1u);
}

// The only sign of life is the frame at 0, so the stall count equals t: 9 leaves the notice up and
// 10 clears it.
TEST_F(Watchdog, StalledLinkClearsTheReconfigurationNoticeAtTenSeconds) {
  ConnectUp();
  Frame();
  manager->OnCommand({14, 1, 7, 0});
  exec.RunPending();
  EXPECT_TRUE(manager->CurrentStatus().desktopReconfiguring);
  for (int t = 1; t <= 9; ++t)
    Second();
  EXPECT_TRUE(manager->CurrentStatus().desktopReconfiguring);
  Second();
  EXPECT_FALSE(manager->CurrentStatus().desktopReconfiguring);
}

// The HUD is already open when the session starts, so StartSessionTimers sets the deadline. A
// frame and a pong each second keep the link from being lost during the 1800 s, and the last tick
// reaches the deadline exactly.
TEST_F(Watchdog, HudClosesAtItsDeadline) {
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hudMode,
                                        StreamManager::HudMode::simple);
  // The HUD's views redraw from each published snapshot, as the program binds them.
  std::vector<StreamManager::HudMode> drawn;
  features->statistics.OnPublished([&] { drawn.push_back(manager->CurrentStatus().hudMode); });
  ConnectUp();
  ASSERT_TRUE(Testing::StreamManagerPeer::Liveness(*manager).hudDeadline.has_value());
  for (int i = 0; i < 1800; ++i) {
    Frame();
    manager->OnPong();
    Second();
  }
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), StreamManager::HudMode::simple);
  // Holds because SetHudMode publishes after it has changed the mode; publishing first would leave
  // the views with the open HUD.
  EXPECT_EQ(drawn.back(), StreamManager::HudMode::off) << "the views are told it closed";
  EXPECT_EQ(manager->CurrentStatus().hudMode, StreamManager::HudMode::off);
  EXPECT_TRUE(WasLogged("[HUD] overlay open 30 min \u2014 closing automatically"));
}

TEST_F(Watchdog, HiddenKeySequencesToggleTheWatermarkAndTheDevOverlay) {
  Platform::NotificationBus bus;
  auto toggles = std::make_unique<HiddenKeyToggles>(bus, exec, manager);
  bus.Post("QuorvaneToggleWatermark");
  EXPECT_TRUE(manager->CurrentStatus().showWatermark);
  EXPECT_TRUE(WasLogged("[StreamManager] watermark shown"));
  bus.Post("QuorvaneToggleWatermark");
  EXPECT_FALSE(manager->CurrentStatus().showWatermark);
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hudMode,
                                        StreamManager::HudMode::simple);
  // From simple the toggle moves to dev, and from dev to off, so closing a simple HUD this way
  // takes two.
  bus.Post("QuorvaneToggleDevOverlay");
  EXPECT_EQ(manager->CurrentStatus().hudMode, StreamManager::HudMode::simple)
      << "the HUD changes on the next turn, outside the key handling";
  exec.RunPending();
  EXPECT_EQ(manager->CurrentStatus().hudMode, StreamManager::HudMode::dev);
  bus.Post("QuorvaneToggleDevOverlay");
  exec.RunPending();
  EXPECT_EQ(manager->CurrentStatus().hudMode, StreamManager::HudMode::off);
  // The controller is held weakly: a sequence typed after it went, or with one still on its way
  // as it goes, reaches nothing.
  bus.Post("QuorvaneToggleDevOverlay");
  manager.reset();
  exec.RunPending();
  bus.Post("QuorvaneToggleWatermark");
  toggles.reset();
  EXPECT_EQ(bus.Post("QuorvaneToggleWatermark"), 0u) << "nothing observes once the part is gone";
}

// The tick is called directly, without a session. Leftover values from an earlier link must be
// cleared, and the latency sample is still recorded because TickBitrate checks the connection only
// after that.
TEST_F(Watchdog, TickWhileNotConnectedStillPublishes) {
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::networkDelayed, true);
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::connectionStalledSeconds, 4);
  clock.AdvanceSeconds(1);
  manager->SecondTick();
  EXPECT_FALSE(manager->CurrentStatus().networkDelayed);
  EXPECT_EQ(manager->CurrentStatus().connectionStalledSeconds, 0);
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).size(), 1u);
}

// ConnectUp has already started the timers once. If the old ping timer survived the second start,
// the 2 s below would send two pings.
TEST_F(Watchdog, StartingTimersTwiceLeavesOnePingTimer) {
  auto& link = ConnectUp();
  const size_t timers = exec.TimerCount();
  manager->StartSessionTimers();
  EXPECT_EQ(exec.TimerCount(), timers); // each of the three replaced, none added
  link.sent.clear();
  Frame();
  exec.Advance(milliseconds(2000));
  size_t pings = 0;
  for (const auto& c : link.Commands())
    pings += c.command == 8;
  EXPECT_EQ(pings, 1u);
}

using Statistics = ManagerFixture;

// The second publish finds an unchanged snapshot and notifies no one. With no stats received,
// their age reads 999.
TEST_F(Statistics, DefaultSnapshotAndOneNotificationPerChange) {
  StreamStatsStore store;
  EXPECT_EQ(store.Snapshot().clientTargetFps, 60);
  EXPECT_EQ(store.Snapshot().pendingDepth, -1);
  EXPECT_EQ(store.Snapshot().maxPendingDepth, 8);
  EXPECT_EQ(store.Snapshot().transport, "\u2014");
  const size_t before = features->statistics.Notifications();
  Testing::StreamManagerPeer::PublishStats(*manager);
  const size_t after = features->statistics.Notifications();
  Testing::StreamManagerPeer::PublishStats(*manager);
  EXPECT_EQ(features->statistics.Notifications(), after);
  EXPECT_EQ(after - before, 1u);
  EXPECT_EQ(features->statistics.Snapshot().lastStatsAge, 999);
}

// The 601st sample pushes one out, and 12.5 ms is stored as 13.
TEST_F(Statistics, LatencyHistoryHoldsSixHundredAndRoundsHalvesUp) {
  Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = 12.5;
  Testing::StreamManagerPeer::PublishStats(*manager);
  for (int i = 0; i < 601; ++i)
    Testing::StreamManagerPeer::RecordLatencySample(*manager);
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).size(), 600u);
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).back().first, 13);
}

// ConnectUp writes log lines of its own, so they are cleared before the count. The single line
// left shows that the path, frame and monitor reports write nothing for a session that has
// measured nothing.
TEST_F(Statistics, LogStatsGoldenLineOnlyWhileConnected) {
  manager->LogStats();
  EXPECT_TRUE(lines.empty());
  ConnectUp();
  lines.clear();
  manager->LogStats();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Stats] all render=0.0fps decode=0.0fps server=0.0fps latency=0.0ms "
                      "bitrate=0.00Mbps codec=H.264 4:2:0 mode=adaptive webcam=off "
                      "unshown=0/s(fail=0 nokey=0 superseded=0 nodrawable=0) kfreq=0");
}

} // namespace
} // namespace Quorvane::Stream
