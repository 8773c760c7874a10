// The link medium, the path's delay verdicts and the frame-rate feedback.
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/testing/CountingExecutor.h"

#include <glib.h>

namespace Quorvane::Stream::Testing {
namespace {

TEST(ClassifyPathDelayTest, Table) {
  struct Row {
    int rtt, min;
    const char* verdict;
  };
  for (const Row& r :
       {Row{40, 20, "NETWORK-STRAINED"}, Row{80, 20, "NETWORK-CONGESTED"}, Row{160, 100, "OK"},
        Row{35, 20, "OK"}, Row{0, 20, "OK"}, Row{40, 0, "OK"}, Row{70, 20, "NETWORK-CONGESTED"},
        Row{39, 19, "NETWORK-STRAINED"}, Row{200, 150, "OK"}, Row{39, 20, "OK"}})
    EXPECT_EQ(ClassifyPathDelay(r.rtt, r.min), r.verdict) << r.rtt << "/" << r.min;
}

class PathHealth : public ManagerFixture {
protected:
  void Second(int rtt, int min) {
    Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::pathRttMs, rtt);
    Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::pathMinRttMs, min);
    manager->PathVerdict();
  }
};

using ConnectionChange = ManagerFixture;

// The session's connection was replaced, by a failover or a renewal: what was in flight both ways
// is gone, so the machine is asked for a key frame, told the layout again, released of any key
// whose release may have been lost, and given the shared USB devices again.
TEST_F(ConnectionChange, AFailoverOrARenewalAsksAgainAndReleasesHeldKeys) {
  const std::pair<const char*, void (StreamManager::*)(SessionLink&)> changes[] = {
      {"failover", &StreamManager::LinkFailedOver},
      {"renewal", &StreamManager::LinkPathRestored},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    MakeManager();
    auto& link = ConnectUp();
    link.sent.clear();
    services.calls.clear();
    ((*manager).*change)(link);
    size_t keyframes = 0;
    for (const auto& c : link.Commands())
      keyframes += c.command == 4;
    EXPECT_GE(keyframes, 1u);
    EXPECT_TRUE(services.Has("input.release"));
    EXPECT_TRUE(services.Has("usb.reattach")) << "shared devices stay with the old connection";
    EXPECT_GT(link.sent.size(), keyframes) << "the layout and settings are told again";
  }
}

// What the statistics call the transport follows the session's path as it moves: to the standby
// relay, up to the direct path and back, each move told once.
TEST_F(ConnectionChange, TheTransportFollowsThePathAsItMoves) {
  MakeManager();
  auto& link = ConnectUp();
  ASSERT_EQ(features->statistics.Metrics().transport, "Broker/direct");
  struct Move {
    const char* to;
    const char* transport;
    size_t toldSoFar;
  };
  const Move moves[] = {{"relay-udp", "Broker/relay-udp", 1},
                        {"relay-udp", "Broker/relay-udp", 1}, // no move: not told again
                        {"direct", "Broker/direct", 2},
                        {"", "Broker/direct", 2}}; // an unknown path changes nothing
  for (const Move& m : moves) {
    SCOPED_TRACE(m.to);
    manager->LinkPathMoved(link, m.to);
    EXPECT_EQ(features->statistics.Metrics().transport, m.transport);
    EXPECT_EQ(LoggedCount("[StreamManager] the session's path is now "), m.toldSoFar);
  }
  // A link that is not the session's own changes nothing.
  FakeSessionLink stranger(LinkRequest{});
  manager->LinkPathMoved(stranger, "relay-udp");
  EXPECT_EQ(features->statistics.Metrics().transport, "Broker/direct");
}

TEST_F(PathHealth, WindowKeepsItsWorstVerdictUntilLogged) {
  Second(40, 20); // not connected: nothing counted
  EXPECT_EQ(features->pathHealth.State().sessionSamples, 0);
  ConnectUp();
  settings.Set("quorvane.frameLedger", true);
  Second(0, 20); // no sample at all
  Second(40, 20);
  Second(80, 20);
  Second(30, 20);
  EXPECT_EQ(features->pathHealth.State().worstVerdict, "NETWORK-CONGESTED");
  EXPECT_EQ(features->pathHealth.State().verdict, "OK");
  EXPECT_EQ(features->pathHealth.State().worstExcessMs, 60);
  Second(45, 21); // strained
  for (int i = 0; i < 3; ++i)
    Second(30, 20);
  EXPECT_EQ(features->pathHealth.State().sessionSamples, 7);
  EXPECT_EQ(features->pathHealth.State().sessionDegraded, 3);
  Testing::StreamManagerPeer::LogPathHealth(*manager);
  ASSERT_EQ(LoggedCount("[PathHealth] "), 1u);
  const std::string line = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[PathHealth] ", 0) == 0;
  });
  EXPECT_EQ(line, "[PathHealth] NETWORK-CONGESTED link=unknown rtt=30ms min=20ms worstExcess=60ms "
                  "worstBloat=4.0x receiving=0.0Mbps | window 3/7 degraded | session 3/7 (42%)");
  EXPECT_EQ(features->pathHealth.State().worstVerdict, "OK");
  EXPECT_EQ(features->pathHealth.State().windowSamples, 0);
  Testing::StreamManagerPeer::LogPathHealth(*manager); // an empty window writes nothing
  settings.Set("quorvane.frameLedger", false);
  Second(80, 20);
  Testing::StreamManagerPeer::LogPathHealth(*manager);
  EXPECT_EQ(LoggedCount("[PathHealth] "), 1u);
  EXPECT_EQ(features->pathHealth.State().windowSamples, 1)
      << "without the switch the window keeps counting";
}

class FpsFeedback : public ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    settings.Set("quorvane.fpsFeedback", true);
    link = &ConnectUp();
    Testing::StreamManagerPeer::SetNewestDelivery(*manager, [this] { return delivery; });
  }
  // One second with every monitor at (arrived, shown); returns the SET_FPS values sent.
  std::vector<uint16_t> Ticks(int n, std::vector<std::pair<double, double>> monitors) {
    delivery = std::move(monitors);
    link->sent.clear();
    std::vector<uint16_t> out;
    for (int i = 0; i < n; ++i) {
      clock.AdvanceSeconds(1);
      Testing::StreamManagerPeer::FpsFeedbackTick(*manager);
    }
    for (const auto& c : link->Commands())
      if (c.command == 3) {
        EXPECT_EQ(c.param3, 2);
        out.push_back(c.param1);
      }
    return out;
  }
  FakeSessionLink* link = nullptr;
  std::optional<std::vector<std::pair<double, double>>> delivery;
};

TEST_F(FpsFeedback, LowersOnTheThirdLaggingTickAndRaisesInStepsToTheCeiling) {
  EXPECT_TRUE(Ticks(2, {{60, 40}}).empty());
  EXPECT_EQ(Ticks(1, {{60, 40}}), std::vector<uint16_t>{46});
  EXPECT_TRUE(WasLogged("[FpsFeedback] SET_FPS 46 (ceiling 60) \u2014 1 of 1 head(s) drawing 40 of "
                        "the 60 sent"));
  EXPECT_EQ(features->options.TargetFPS(), 46);
  EXPECT_TRUE(Ticks(4, {{46, 46}}).empty());
  EXPECT_EQ(Ticks(1, {{46, 45}}), std::vector<uint16_t>{51});
  // A monitor between 90 % and 95 % clears the count.
  EXPECT_TRUE(Ticks(4, {{51, 51}}).empty());
  EXPECT_TRUE(Ticks(1, {{51, 47}}).empty());
  EXPECT_TRUE(Ticks(4, {{51, 51}}).empty());
  EXPECT_EQ(Ticks(1, {{51, 51}}), std::vector<uint16_t>{56});
  EXPECT_EQ(Ticks(5, {{56, 56}}), std::vector<uint16_t>{60});
  EXPECT_TRUE(
      WasLogged("[FpsFeedback] SET_FPS 60 (ceiling 60) \u2014 every head drawing what it is "
                "sent"));
  EXPECT_TRUE(Ticks(10, {{60, 60}}).empty());
}

TEST_F(FpsFeedback, FloorSmallStepsSlowMonitorsAndTheSwitch) {
  EXPECT_EQ(Ticks(3, {{60, 10}, {60, 60}}), std::vector<uint16_t>{15}) << "the floor";
  Testing::StreamManagerPeer::AutoFps(*manager) = 47;
  EXPECT_TRUE(Ticks(6, {{60, 40}}).empty()) << "46 is less than 2 below 47";
  // Monitors under 5 fps do not count; with none left both counts clear.
  Testing::StreamManagerPeer::AutoFps(*manager) = 0;
  Ticks(2, {{60, 30}});
  EXPECT_TRUE(Ticks(1, {{4, 0}}).empty());
  EXPECT_EQ(Testing::StreamManagerPeer::AutoFpsLaggingTicks(*manager), 0);
  EXPECT_TRUE(Ticks(2, {{60, 30}}).empty()) << "counting starts again";
  settings.Set("quorvane.fpsFeedback", false);
  EXPECT_TRUE(Ticks(10, {{60, 10}}).empty());
  Testing::StreamManagerPeer::SetNewestDelivery(*manager, [] { return std::nullopt; });
  settings.Set("quorvane.fpsFeedback", true);
  EXPECT_TRUE(Ticks(10, {{60, 10}}).empty()) << "no valid sample";
}

// The watchdog's second runs the feedback on a connected session only: a lagging sample while
// the session is down neither counts nor moves the rate.
TEST_F(FpsFeedback, TheWatchdogsSecondDrivesItOnlyWhileConnected) {
  const auto sentRates = [this] {
    std::vector<uint16_t> out;
    for (const auto& c : link->Commands())
      if (c.command == 3 && c.param3 == 2) // the feedback's own, not the announced rate
        out.push_back(c.param1);
    return out;
  };
  delivery = {{60, 40}};
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceSeconds(1);
    manager->SecondTick();
  }
  EXPECT_EQ(sentRates(), std::vector<uint16_t>{46});
  manager->Disconnect();
  exec.RunPending();
  delivery = {{60, 10}};
  for (int i = 0; i < 5; ++i) {
    clock.AdvanceSeconds(1);
    manager->SecondTick();
  }
  EXPECT_EQ(features->options.TargetFPS(), 46);
  EXPECT_EQ(Testing::StreamManagerPeer::AutoFpsLaggingTicks(*manager), 0);
}

TEST_F(FpsFeedback, AUserFixedRateIsTheCeiling) {
  features->options.SetDisplayRefresh(30, false);
  EXPECT_EQ(Ticks(3, {{30, 10}}), std::vector<uint16_t>{15});
  EXPECT_TRUE(WasLogged("[FpsFeedback] SET_FPS 15 (ceiling 30) \u2014 1 of 1 head(s) drawing 10 of "
                        "the 30 sent"));
}

// A rate the user sets replaces the feedback's own lower one: it neither steps "up" from the old
// figure to less than the user's rate nor lowers from a count taken before the change.
TEST_F(FpsFeedback, AUserRateReplacesTheFeedbacksOwnFigure) {
  EXPECT_EQ(Ticks(3, {{60, 40}}), std::vector<uint16_t>{46});
  Ticks(2, {{46, 40}}); // lagging again, but not yet for long enough
  features->options.SetDisplayRefresh(60, false);
  EXPECT_TRUE(Ticks(1, {{60, 40}}).empty()) << "the count before the user's rate is gone";
  EXPECT_TRUE(Ticks(10, {{60, 60}}).empty()) << "60 is already the ceiling";
  EXPECT_EQ(Ticks(3, {{60, 40}}), std::vector<uint16_t>{46});
  EXPECT_TRUE(WasLogged("[FpsFeedback] SET_FPS 46 (ceiling 60) \u2014 1 of 1 head(s) drawing 40 of "
                        "the 60 sent"));
  // Below the ceiling the user's rate is where the steps up start from.
  features->options.SetDisplayRefresh(40, true);
  EXPECT_EQ(Ticks(5, {{40, 40}}), std::vector<uint16_t>{45});
}

// Without a delivery hook the HUD sampler's newest valid sample drives the feedback, and the
// ceiling is the refresh rate of this computer's screens.
TEST_F(FpsFeedback, ReadsTheSamplerAndTheScreensWhenNothingElseIsGiven) {
  Testing::StreamManagerPeer::SetNewestDelivery(*manager, nullptr);
  Platform::Screen screen;
  screen.frame = {0, 0, 1920, 1080};
  screen.refreshHz = 50;
  screens.screens = {screen};
  HudSample sample;
  sample.streams[0].arrivedFps = 50;
  sample.streams[0].shownFps = 20;
  hud.sample = sample; // not valid yet
  EXPECT_TRUE(Ticks(5, {}).empty());
  hud.sample->valid = true;
  EXPECT_EQ(Ticks(3, {}), std::vector<uint16_t>{23});
  EXPECT_TRUE(WasLogged("[FpsFeedback] SET_FPS 23 (ceiling 50) \u2014 1 of 1 head(s) drawing 20 of "
                        "the 50 sent"));
}

// A monitor's renderer that is seen or not, as its window is.
struct WindowSink : FrameSink {
  bool showing = true;
  std::function<void()> shownAgain;
  bool Enqueue(const Video::VideoFrame&) override { return false; }
  bool Showing() const override { return showing; }
  void OnShownAgain(std::function<void()> shown) override { shownAgain = std::move(shown); }
};

class HiddenRate : public FpsFeedback {
protected:
  void SetUp() override {
    FpsFeedback::SetUp();
    features->media.RefreshDecodeRenderers({{0, sinks[0]}, {1, sinks[1]}});
    Sent(); // the session start's own
  }
  void Show(int monitor, bool showing) {
    sinks[monitor]->showing = showing;
    if (showing)
      sinks[monitor]->shownAgain();
    exec.RunPending();
  }
  // n of the watchdog's seconds with every monitor at (arrived, shown); returns the {rate, flags}
  // of every SET_FPS sent since the last look.
  std::vector<std::array<uint16_t, 2>> Sent(int seconds = 0, std::pair<double, double> at = {}) {
    delivery = std::vector<std::pair<double, double>>{at, at};
    for (int i = 0; i < seconds; ++i) {
      clock.AdvanceSeconds(1);
      manager->SecondTick();
    }
    std::vector<std::array<uint16_t, 2>> out;
    for (const auto& c : links.back()->Commands())
      if (c.command == 3)
        out.push_back({c.param1, c.param3});
    links.back()->sent.clear();
    return out;
  }
  using Rates = std::vector<std::array<uint16_t, 2>>;
  // Every window hidden (the floor asked for), then the session ends.
  void HiddenThenDisconnected() {
    Show(0, false);
    Show(1, false);
    EXPECT_EQ(Sent(1, {60, 0}), (Rates{{15, 2}}));
    manager->Disconnect();
    exec.RunPending();
  }
  std::shared_ptr<WindowSink> sinks[2] = {std::make_shared<WindowSink>(),
                                          std::make_shared<WindowSink>()};
};

// Hidden means every monitor's window; shown again answers at once with the rate that applied.
TEST_F(HiddenRate, EveryWindowHiddenAsksForTheFloorAndAnyShownAsksForTheRateBefore) {
  Show(0, false);
  EXPECT_EQ(Sent(3, {60, 60}), Rates{}) << "monitor 1 is still seen";
  Show(1, false);
  EXPECT_EQ(Sent(1, {60, 0}), (Rates{{15, 2}}));
  EXPECT_TRUE(WasLogged("[FpsFeedback] SET_FPS 15 (ceiling 60) \u2014 no stream window shown"));
  EXPECT_EQ(Sent(10, {15, 0}), Rates{}) << "asked once, and the feedback stands still";
  Show(1, true);
  EXPECT_EQ(Sent(), (Rates{{60, 4}})) << "the display's rate, without waiting for a second";
  EXPECT_TRUE(
      WasLogged("[FpsFeedback] SET_FPS 60 (ceiling 60) \u2014 a stream window shown again"));
  EXPECT_EQ(Sent(5, {60, 60}), Rates{});
}

// The sound is told too: unseen once every window is, shown again at once with any (users listen
// with the stream minimised; it is played in cheaper steps meanwhile).
TEST_F(HiddenRate, TheSoundIsToldWhetherAnyWindowShowsThePicture) {
  EXPECT_TRUE(standIns.audio.PictureShown());
  Show(0, false);
  Sent(1, {60, 60});
  EXPECT_TRUE(standIns.audio.PictureShown()) << "monitor 1 is still seen";
  Show(1, false);
  Sent(1, {60, 0});
  EXPECT_FALSE(standIns.audio.PictureShown());
  Show(1, true);
  EXPECT_TRUE(standIns.audio.PictureShown()) << "without waiting for a second";
}

// The feedback's own choice survives the hidden time: shown again, it is asked for again and the
// feedback goes on from it, its counts started afresh.
TEST_F(HiddenRate, TheFeedbacksRateIsAskedAgainAndItsStateCarriesOn) {
  EXPECT_EQ(Sent(3, {60, 40}), (Rates{{46, 2}}));
  EXPECT_EQ(Sent(2, {46, 30}), Rates{}) << "two lagging seconds, counted";
  Show(0, false);
  Show(1, false);
  EXPECT_EQ(Sent(8, {15, 0}), (Rates{{15, 2}}));
  EXPECT_EQ(Testing::StreamManagerPeer::AutoFps(*manager), 46);
  Show(0, true);
  EXPECT_EQ(Sent(), (Rates{{46, 2}}));
  EXPECT_EQ(Sent(2, {46, 30}), Rates{}) << "lagging seconds count from the return";
  EXPECT_EQ(Sent(6, {46, 46}), (Rates{{51, 2}})) << "and it raises from 46 in its steps";
}

// The rate asked again is the one the user set last, not a choice of the feedback's that the
// user's setting replaced, before or while hidden; set while hidden, the floor follows it.
TEST_F(HiddenRate, TheUsersRateSetBeforeOrWhileHiddenIsTheOneAskedAgain) {
  EXPECT_EQ(Sent(3, {60, 40}), (Rates{{46, 2}}));
  features->options.SetDisplayRefresh(60, true);
  EXPECT_EQ(Sent(), (Rates{{60, 4}}));
  Show(0, false);
  Show(1, false);
  EXPECT_EQ(Sent(1, {60, 0}), (Rates{{15, 2}}));
  Show(0, true);
  EXPECT_EQ(Sent(), (Rates{{60, 4}})) << "the feedback's 46 was replaced by the user's rate";

  Show(0, false);
  EXPECT_EQ(Sent(1, {60, 0}), (Rates{{15, 2}}));
  features->options.SetDisplayRefresh(30, false);
  EXPECT_EQ(Sent(), (Rates{{30, 0}, {15, 2}})) << "still hidden: the floor again at once";
  EXPECT_EQ(Sent(3, {15, 0}), Rates{});
  Show(1, true);
  EXPECT_EQ(Sent(), (Rates{{30, 0}}));
}

// A session that starts while nothing is shown announces its rate, then asks for the floor.
TEST_F(HiddenRate, AReconnectWhileHiddenStartsAtTheFloor) {
  HiddenThenDisconnected();
  ConnectUp();
  const Rates sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (std::array<uint16_t, 2>{15, 2}));
  Show(1, true);
  EXPECT_EQ(Sent(), (Rates{{60, 4}}));
}

// A window shown again between sessions: the next session streams at its own rate, and the
// hidden state of the one before never asks it down.
TEST_F(HiddenRate, AWindowShownBetweenSessionsLeavesTheNextAtItsRate) {
  HiddenThenDisconnected();
  Show(0, true);
  ConnectUp();
  const Rates sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (std::array<uint16_t, 2>{60, 5}));
  EXPECT_EQ(Sent(5, {60, 60}), Rates{});
}

class LinkMedium : public ManagerFixture {};

TEST_F(LinkMedium, LoggedOncePerChangeAndLabelled) {
  Platform::ScriptedPathMonitor monitor;
  customizeLinks = [&](SessionLinkSide::Parts& links) {
    links.medium = standIns.Medium(exec, LineLog(), &monitor);
  };
  MakeManager();
  EXPECT_EQ(features->medium.Label(), "\u2014");
  ConnectUp(); // the session announcement starts the monitor once
  ASSERT_TRUE(monitor.Started());
  struct Row {
    std::string kind, label;
    size_t lines;
  };
  for (const Row& r :
       {Row{"wifi", "Wi-Fi", 1}, Row{"wifi", "Wi-Fi", 0}, Row{"ethernet", "Ethernet", 1},
        Row{"wwan0", "Other", 1}, Row{"cellular", "Cellular", 1}, Row{"lo", "Other", 1}}) {
    lines.clear();
    monitor.Push({true, r.kind});
    exec.RunPending();
    EXPECT_EQ(features->medium.Label(), r.label) << r.kind;
    EXPECT_EQ(LoggedCount("[Link] medium="), r.lines) << r.kind;
  }
  EXPECT_TRUE(WasLogged("[Link] medium=loopback expensive=false constrained=false"));
  lines.clear();
  monitor.Push({true, "lo"});
  exec.RunPending();
  EXPECT_EQ(LoggedCount("[Link] medium="), 0u);
  // A metered path says so.
  monitor.Push({true, "wifi", true});
  exec.RunPending();
  EXPECT_TRUE(WasLogged("[Link] medium=wifi expensive=true constrained=false"));
}

// Each medium line starts a Wi-Fi sample and carries the previous one's facts.
TEST_F(LinkMedium, LineCarriesThePreviousWifiSample) {
  struct Source final : Platform::WifiSource {
    std::optional<Platform::WifiSample> sample;
    std::optional<Platform::WifiSample> Sample() override { return sample; }
  };
  auto owned = std::make_unique<Source>();
  Source* source = owned.get();
  source->sample = Platform::WifiSample{-55, -92, 866.7, 36};
  auto queue = std::make_unique<Platform::ManualSerialQueue>();
  Platform::ManualSerialQueue* samples = queue.get();
  Platform::WifiDetail wifi(std::move(owned), std::move(queue));
  Platform::ScriptedPathMonitor monitor;
  customizeLinks = [&](SessionLinkSide::Parts& links) {
    links.medium = standIns.Medium(exec, LineLog(), &monitor, &wifi);
  };
  MakeManager();
  ConnectUp();
  monitor.Push({true, "wifi"});
  exec.RunPending();
  EXPECT_TRUE(WasLogged("[Link] medium=wifi expensive=false constrained=false")) << "no sample yet";
  EXPECT_EQ(samples->RunPending(), 1u);
  lines.clear();
  monitor.Push({true, "ethernet"});
  exec.RunPending();
  EXPECT_TRUE(WasLogged("[Link] medium=ethernet expensive=false constrained=false rssi=-55dBm "
                        "noise=-92dBm txRate=867Mbps channel=36"));
  source->sample.reset(); // the Wi-Fi link went away: the next line after a sample has none
  samples->RunPending();
  lines.clear();
  monitor.Push({true, "wifi"});
  exec.RunPending();
  EXPECT_TRUE(WasLogged("[Link] medium=wifi expensive=false constrained=false"));
  samples->RunPending();
}

TEST_F(LinkMedium, RealMonitorNamesTheDefaultRoutesMedium) {
  GMainContext* context = g_main_context_new();
  Platform::GioPathMonitor monitor({context});
  customizeLinks = [&](SessionLinkSide::Parts& links) {
    links.medium = standIns.Medium(exec, LineLog(), &monitor);
  };
  MakeManager();
  ConnectUp();
  for (int i = 0; i < 100 && LoggedCount("[Link] medium=") == 0; ++i) {
    g_main_context_iteration(context, FALSE);
    exec.RunPending();
  }
  const auto path = monitor.Current();
  const auto& kind = path.interfaceKind;
  const std::string medium = kind == "ethernet" || kind == "wifi" || kind == "cellular" ? kind
                             : kind == "lo"                                             ? "loopback"
                                                                                        : "other";
  EXPECT_TRUE(WasLogged("[Link] medium=" + medium +
                        " expensive=" + (path.expensive ? "true" : "false") + " constrained=false"))
      << kind;
  monitor.Stop();
  g_main_context_unref(context);
}

} // namespace
} // namespace Quorvane::Stream::Testing

namespace Quorvane::Stream::Testing {
namespace {

using MainStall = ManagerFixture;

TEST_F(MainStall, PeakOfTheLateFiringsOnlyWithTheLedgerSwitch) {
  ConnectUp();
  exec.Advance(std::chrono::milliseconds(200));
  EXPECT_EQ(Testing::StreamManagerPeer::Ledger(*manager).MainStallPeakMs(), 0)
      << "no timer without the switch";
  settings.Set("quorvane.frameLedger", true);
  MakeManager();
  ConnectUp();
  exec.Advance(std::chrono::milliseconds(100));
  clock.AdvanceSeconds(0.3); // the main thread busy for 300 ms: the next firing is 250 ms late
  exec.Advance(std::chrono::milliseconds(50));
  EXPECT_NEAR(Testing::StreamManagerPeer::Ledger(*manager).MainStallPeakMs(), 250, 1);
}

// Run behind ordinary work, the check would fire only after the work queued ahead of it and so
// would not see the stall it is there to measure: it asks for the high-priority timer.
TEST_F(MainStall, TheCheckRunsAheadOfOrdinaryWork) {
  Platform::Testing::CountingExecutor main(exec);
  customize = [&](StreamSessionEnvironment& env) { env.platform.main = &main; };
  MakeManager();
  ConnectUp();
  EXPECT_EQ(main.highPriority, 0) << "no check without the ledger switch";
  settings.Set("quorvane.frameLedger", true);
  MakeManager();
  ConnectUp();
  EXPECT_EQ(main.highPriority, 1);
  exec.Advance(std::chrono::milliseconds(100));
  clock.AdvanceSeconds(0.2);
  exec.Advance(std::chrono::milliseconds(50));
  EXPECT_NEAR(Testing::StreamManagerPeer::Ledger(*manager).MainStallPeakMs(), 150, 1);
  manager.reset();
}

} // namespace
} // namespace Quorvane::Stream::Testing

namespace Quorvane::Stream::Testing {
namespace {

struct LedgerDecoder final : MonitorDecoder {
  bool Decode(std::span<const uint8_t>, uint32_t, uint32_t) override { return false; }
  bool IsHardware() const override { return true; }
  double DecodeFPS() const override { return 0; }
};

class FrameLedger : public ManagerFixture {
protected:
  void SetUp() override {
    settings.Set("quorvane.frameLedger", true);
    customizeMedia = [this](SessionMediaSide::Parts& media) {
      media.takePresentStats = [this] { return present; };
    };
    ManagerFixture::SetUp();
    Platform::Screen screen;
    screen.frame = {0, 0, 1920, 1080};
    screen.refreshHz = 144; // clamped to 60
    screens.screens = {screen};
  }
  void Totals(uint8_t m, uint64_t arrived, uint64_t dropped, uint64_t superseded) {
    auto& media = features->media;
    media.Count([&](MediaCounters& c) {
      c.wireFrames[m] = arrived;
      c.droppedByMon[m] = dropped;
      c.supersededByMon[m] = superseded;
      c.backlogTripsByMon[m] = 1;
      c.keyframeReqByMon[m] = 2;
      c.wireGapMaxByMon[m] = 0.25;
    });
    Platform::MutexLock lock(media.sequences.lock);
    media.sequences.pendingDecodes[m] = 3;
  }
  std::map<uint8_t, PresentStats> present;
};

TEST_F(FrameLedger, RatesPerMonitorOverTheIntervalAfterAFirstSilentRun) {
  auto decoder = std::make_shared<LedgerDecoder>();
  {
    auto& media = features->media;
    Platform::MutexLock lock(media.lanes.lock);
    media.lanes.decoders[0] = decoder;
  }
  Testing::StreamManagerPeer::Renderers(*manager)[0] = nullptr;
  present[1] = {};
  manager->LogFrameLedger();
  EXPECT_EQ(LoggedCount("[Ledger]"), 0u) << "the first run only records the time";
  clock.AdvanceSeconds(10);
  Totals(0, 600, 10, 20);
  decoder->totalDecoded = 580;
  PresentStats p;
  p.linkTicks = 600;
  p.ticksStarved = 5;
  p.ticksBusy = 3;
  p.notReadyRetries = 1;
  p.skippedNoDrawable = 10;
  p.presentedFrames = 550;
  p.arrivalIntervalMaxMs = 40.4;
  p.toGlassP50Ms = 21.25;
  p.toGlassP95Ms = 33.36;
  present[0] = p;
  Testing::StreamManagerPeer::Ledger(*manager).NoteMainStall(71);
  manager->LogFrameLedger();
  EXPECT_TRUE(WasLogged("[Ledger] mon0 arrived=60 dec=58 drawn=55 | superseded=2 nodrawable=1 "
                        "decodefail=0 nokey=1 trips=0 kreq=0 | lost=+1 | ticks=60/60Hz starved=0 "
                        "busy=0 notready=0 | wireGapMax=250ms drawGapMax=40ms | backlog=3 "
                        "mainstall=71ms | toGlass p50=21.2ms p95=33.4ms"));
  // A monitor without a decoder or a screen of its own.
  EXPECT_TRUE(WasLogged("[Ledger] mon1 arrived=0 dec=0 drawn=0 | superseded=0 nodrawable=0 "
                        "decodefail=0 nokey=0 trips=0 kreq=0 | lost=+0 | ticks=0/0Hz starved=0 "
                        "busy=0 notready=0 | wireGapMax=0ms drawGapMax=0ms | backlog=0 "
                        "mainstall=71ms | toGlass p50=0.0ms p95=0.0ms"));
  EXPECT_EQ(Testing::StreamManagerPeer::Ledger(*manager).MainStallPeakMs(), 0);
  {
    auto& media = features->media;
    Platform::MutexLock lock(media.counters.lock);
    EXPECT_TRUE(media.counters.counts.wireGapMaxByMon.empty()) << "taken";
  }
  // Totals that went down (a new decoder) count as nothing; the switch off writes nothing.
  clock.AdvanceSeconds(10);
  decoder->totalDecoded = 10;
  lines.clear();
  manager->LogFrameLedger();
  EXPECT_NE(lines.at(0).find(" dec=0 "), std::string::npos) << lines.at(0);
  settings.Set("quorvane.frameLedger", false);
  clock.AdvanceSeconds(10);
  lines.clear();
  manager->LogFrameLedger();
  EXPECT_TRUE(lines.empty());
}

} // namespace
} // namespace Quorvane::Stream::Testing
