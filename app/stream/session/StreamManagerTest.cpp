#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "platform/settings/TypedDefaults.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quorvane::Stream {
namespace {
using Testing::FakeSessionLink;
using Testing::ManagerFixture;
using Kind = ConnectionState::Kind;
using std::chrono::milliseconds;

using Lifecycle = ManagerFixture;

TEST_F(Lifecycle, ConnectComesUpAndHoldsTheInhibitorExactlyWhileNotDisconnected) {
  EXPECT_FALSE(inhibitor.Held());
  manager->ConnectViaBroker("m-1", "tok-1", {"wss://a", "wss://b"}, "trace");
  EXPECT_EQ(Kind(), Kind::connecting);
  EXPECT_TRUE(inhibitor.Held());
  EXPECT_TRUE(WasLogged("[StreamManager] connectViaBroker() -> machine m-1 via wss://a, wss://b"));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->request.connectTimeoutMs, 30000u);
  EXPECT_EQ(links[0]->token, "tok-1");
  EXPECT_TRUE(links[0]->prewarmed);
  manager->LinkEstablished(*links[0], "direct");
  EXPECT_EQ(Kind(), Kind::connected);
  EXPECT_TRUE(manager->TimersRunning());
  EXPECT_EQ(inhibitor.acquisitions, 1);
  manager->Disconnect();
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_TRUE(links[0]->closed);
  EXPECT_FALSE(manager->TimersRunning());
  // Twice is harmless.
  manager->Disconnect();
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_TRUE(health->UrgentReasons().empty()) << "never reconnecting, never urgent";
}

// A close that holds until the test lets it go; the wait is bounded only against a hang.
struct HeldClose {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, released = false;
  void Hold() {
    std::unique_lock<std::mutex> guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
  }
  void AwaitEntered() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
};

// The transport's close may spend a second a session delivering what was queued: ending a link
// must not hold the main loop for it (delivery stops at once, the close runs elsewhere), while
// the manager's end waits until every close has finished.
TEST_F(Lifecycle, ALinksCloseNeverHoldsTheMainLoopAndTheManagersEndWaitsForIt) {
  const std::pair<const char*, std::function<void(StreamManager&)>> ends[] = {
      {"disconnect", [](StreamManager& m) { m.Disconnect(); }},
      {"connection lost", [](StreamManager& m) { m.ConnectionLost("test"); }},
      {"reconnect attempt",
       [](StreamManager& m) {
         Testing::StreamManagerPeer::ConnectOnce(m, "m-1", "t", {"wss://rv.test"}, [](bool) {});
       }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    MakeManager();
    auto& link = ConnectUp();
    HeldClose held;
    link.closing = [&] { held.Hold(); };
    end(*manager);
    EXPECT_TRUE(link.closed) << "delivery stops at once";
    bool ran = false;
    exec.Post([&] { ran = true; });
    exec.RunPending();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(link.transportClosed) << "the main thread waited for the close";
    held.Release();
    manager.reset();
    EXPECT_TRUE(link.transportClosed);
  }

  // Quit while connected: the manager's end hands the link over and waits for its close.
  MakeManager();
  auto& link = ConnectUp();
  HeldClose held;
  link.closing = [&] { held.Hold(); };
  std::thread releaser([&] {
    held.AwaitEntered();
    held.Release();
  });
  manager.reset();
  EXPECT_TRUE(link.transportClosed) << "the manager went before its link's close ended";
  releaser.join();
}

TEST_F(Lifecycle, ConnectWhileNotDisconnectedIsIgnored) {
  ConnectUp();
  lines.clear();
  manager->ConnectViaBroker("m-2", "t", {"wss://x"}, "");
  EXPECT_EQ(links.size(), 1u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Lifecycle, StaleLinkCallbacksAreLoggedAndIgnored) {
  manager->ConnectViaBroker("m-1", "t", {"wss://a"}, "");
  auto old = links[0];
  manager->Disconnect();
  manager->ConnectViaBroker("m-1", "t", {"wss://a"}, "");
  auto current = links[1];
  old->closed = false;
  manager->LinkEstablished(*old, "direct");
  EXPECT_TRUE(WasLogged("[StreamManager] ignored session up from a connect that was cancelled or "
                        "replaced"));
  EXPECT_TRUE(old->closed); // no second session stays open
  EXPECT_EQ(Kind(), Kind::connecting);
  manager->LinkConnectFailed(*old, "timeout", "late");
  EXPECT_TRUE(WasLogged("[StreamManager] ignored connect failure from a connect that was cancelled "
                        "or replaced"));
  manager->LinkPathRestored(*old);
  EXPECT_TRUE(
      WasLogged("[StreamManager] ignored path restored from a connect that was cancelled or "
                "replaced"));
  manager->LinkFoundClosed(*old);
  EXPECT_TRUE(
      WasLogged("[StreamManager] ignored a close from a connect that was cancelled or replaced"));
  EXPECT_EQ(Kind(), Kind::connecting);
}

TEST_F(Lifecycle, FirstConnectFailureKeepsTheCode) {
  manager->ConnectViaBroker("m-1", "t", {"wss://a"}, "");
  manager->LinkConnectFailed(*links[0], "rendezvous_timeout", "ct_client_connect rc=3 code=x y");
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().brokerFailureCode, "rendezvous_timeout");
  EXPECT_FALSE(inhibitor.Held());
}

TEST_F(Lifecycle, DisconnectStopsClipboardWebcamAndMicrophone) {
  ConnectUp();
  manager->Capture().webcamEnabled = manager->Capture().micEnabled = true;
  services.calls.clear();
  manager->Disconnect();
  EXPECT_TRUE(services.Has("clipboard.stop"));
  EXPECT_TRUE(WasLogged("[StreamManager] webcam stopped on disconnect"));
  EXPECT_TRUE(WasLogged("[StreamManager] mic stopped on disconnect"));
  EXPECT_TRUE(services.Has("usb.end forget"));
  EXPECT_FALSE(manager->Capture().webcamEnabled || manager->Capture().micEnabled);
}

TEST_F(Lifecycle, CloseAfterUserDisconnectDoesNotReconnect) {
  auto& link = ConnectUp();
  Testing::StreamManagerPeer::SetUserInitiatedDisconnect(*manager);
  manager->LinkFoundClosed(link);
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_TRUE(WasLogged("[StreamManager] Disconnected (user-initiated)"));
  EXPECT_FALSE(manager->Reconnect().Running());
}

TEST_F(Lifecycle, FirstFrameLogsOncePerConnectAndOffersTheWalkthroughOncePerRun) {
  manager->FirstFrameRendered(); // disconnected: nothing
  EXPECT_FALSE(manager->CurrentStatus().videoVisible);
  ConnectUp();
  clock.AdvanceSeconds(1.5);
  manager->FirstFrameRendered();
  manager->FirstFrameRendered();
  exec.RunPending();
  EXPECT_EQ(LoggedCount("[StreamManager] first video frame rendered \u2014 1.50s after connect()"),
            1u);
  manager->Disconnect();
  ConnectUp();
  manager->FirstFrameRendered();
  exec.RunPending();
  EXPECT_EQ(LoggedCount("[StreamManager] first video frame rendered"), 2u);
  EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "walkthrough"), 1);
}

TEST_F(Lifecycle, EveryTransportChangeIsLoggedAndBridgedToTheInputHandler) {
  services.inputLive = false;
  ConnectUp();
  EXPECT_TRUE(WasLogged("[StreamManager] transport didSet: t=set"));
  EXPECT_TRUE(WasLogged("[StreamManager] transport->inputHandler bridge: ih=nil"));
  EXPECT_TRUE(services.Has("input.transport 1"));
  lines.clear();
  manager->Disconnect();
  manager->Disconnect(); // no link left: no second change
  exec.RunPending();
  EXPECT_EQ(LoggedCount("[StreamManager] transport didSet: t=nil"), 1u);
  EXPECT_EQ(LoggedCount("[StreamManager] transport->inputHandler bridge: ih=nil"), 1u);
}

TEST_F(Lifecycle, ALostLinkIsTakenFromTheInputHandlerToo) {
  struct Case {
    const char* name;
    std::function<void(StreamManager&, FakeSessionLink&)> lose;
  };
  const std::vector<Case> cases = {
      {"watchdog", [](StreamManager& m, FakeSessionLink&) { m.ConnectionLost("silent"); }},
      {"closed", [](StreamManager& m, FakeSessionLink& l) { m.LinkFoundClosed(l); }},
  };
  for (const auto& c : cases) {
    MakeManager();
    auto& link = ConnectUp();
    EXPECT_TRUE(services.Has("input.transport 1")) << c.name;
    services.calls.clear();
    lines.clear();
    c.lose(*manager, link);
    // Logged at once; the input handler hears of it one turn later.
    EXPECT_TRUE(WasLogged("[StreamManager] transport didSet: t=nil")) << c.name;
    EXPECT_FALSE(services.Has("input.transport 0")) << c.name;
    exec.RunPending();
    EXPECT_TRUE(services.Has("input.transport 0")) << c.name;
    EXPECT_TRUE(WasLogged("[StreamManager] transport->inputHandler bridge: ih=live")) << c.name;
    EXPECT_EQ(Kind(), Kind::reconnecting) << c.name;
    manager->Disconnect();
  }
}

TEST_F(Lifecycle, TheFirstLayoutWaitsOnlyForAWindowAboutToGoFullScreen) {
  struct Row {
    bool useAllScreens, wantsFullScreen, shownWindowed, reconnect;
    const char* announce;
    const char* present;
  };
  const std::vector<Row> rows = {
      {false, true, false, false, "announce defer", "present normal"},
      {false, false, false, false, "announce now", "present normal"}, // already full screen
      {true, true, false, false, "announce now", "present normal"},
      {false, true, true, false, "announce defer", "present normal"}, // a first connect
      {false, true, true, true, "announce now", "present windowed"},
      {true, true, true, true, "announce now", "present normal"},
  };
  for (const auto& r : rows) {
    settings.Set("useAllScreens", r.useAllScreens);
    services.wantsFullScreen = r.wantsFullScreen;
    services.shownWindowed = r.shownWindowed;
    MakeManager();
    auto& link = ConnectUp();
    if (r.reconnect) {
      manager->LinkFoundClosed(link);
      exec.Advance(milliseconds(1000));
      services.calls.clear();
      manager->LinkEstablished(*links.back(), "direct");
      exec.RunPending();
    }
    EXPECT_TRUE(services.Has(r.announce)) << r.announce << " " << &r - rows.data();
    EXPECT_TRUE(services.Has(r.present)) << r.present << " " << &r - rows.data();
    manager->Disconnect();
    services.calls.clear();
  }
}

class Reconnect : public ManagerFixture {
protected:
  // A connected session lost with a mint that answers only when the test does: the loop's first
  // attempt is left waiting on it.
  void LoseAwaitingTheMint() {
    manager->Reconnect().SetMintSessionToken(
        [this](const std::string&, auto done) { late = std::move(done); });
    ConnectUp();
    manager->ConnectionLost("gone");
    exec.Advance(milliseconds(1000));
    ASSERT_TRUE(late);
  }
  std::function<void(std::optional<std::string>)> late;
};

TEST_F(Reconnect, DelaysGrowToFiveSecondsAndHostUnreachableFromAttemptFour) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  EXPECT_TRUE(first.closed);
  exec.RunPending();
  std::vector<double> starts;
  for (int attempt = 1; attempt <= 7; ++attempt) {
    ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(attempt));
    EXPECT_EQ(manager->CurrentStatus().hostUnreachable, attempt >= 4) << attempt;
    const size_t before = links.size();
    const int delay = std::min(attempt, 5);
    exec.Advance(milliseconds(delay * 1000 - 1));
    EXPECT_EQ(links.size(), before) << attempt;
    exec.Advance(milliseconds(1));
    ASSERT_EQ(links.size(), before + 1) << attempt;
    EXPECT_EQ(links.back()->request.connectTimeoutMs, 15000u);
    manager->LinkConnectFailed(*links.back(), "x", "failed");
    exec.RunPending();
  }
  EXPECT_TRUE(manager->Reconnect().Running());
  EXPECT_EQ(manager->Reconnect().Title(), "Can't reach the machine\u2026");
}

// A machine that takes each session back and drops it at once: the delays go on growing across
// the loops instead of starting again at one second, and the program is told each time (it holds
// back the log lines every such reconnect repeats), until a session stays up a while.
TEST_F(Reconnect, ASessionLostSoonAfterComingBackKeepsTheDelaysGrowing) {
  int unsettled = 0;
  customize = [&](StreamManagerEnvironment& env) {
    env.sessionsUnsettledIfEnabled = [&unsettled] { ++unsettled; };
  };
  MakeManager();
  manager->LinkFoundClosed(ConnectUp());
  exec.RunPending();
  EXPECT_EQ(unsettled, 0) << "the user's own connect was lost: no reconnect had come back yet";
  for (int attempt = 1; attempt <= 7; ++attempt) {
    ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(attempt));
    const size_t before = links.size();
    exec.Advance(milliseconds(std::min(attempt, 5) * 1000 - 1));
    EXPECT_EQ(links.size(), before) << attempt;
    exec.Advance(milliseconds(1));
    ASSERT_EQ(links.size(), before + 1) << attempt;
    manager->LinkEstablished(*links.back(), "direct");
    exec.RunPending();
    ASSERT_EQ(Kind(), Kind::connected) << attempt;
    exec.Advance(milliseconds(400));
    manager->LinkFoundClosed(*links.back());
    exec.RunPending();
  }
  EXPECT_EQ(unsettled, 7) << "every loss of a session that had only just come back";
  // Up ten seconds: the next loss starts over.
  ASSERT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(8));
  exec.Advance(milliseconds(5000));
  manager->LinkEstablished(*links.back(), "direct");
  exec.RunPending();
  exec.Advance(milliseconds(10000));
  manager->LinkFoundClosed(*links.back());
  exec.RunPending();
  EXPECT_EQ(manager->GetConnectionState(), ConnectionState::Reconnecting(1));
  EXPECT_EQ(unsettled, 7) << "a session that stayed up is no sign of a machine breaking them";
  const size_t before = links.size();
  exec.Advance(milliseconds(1000));
  EXPECT_EQ(links.size(), before + 1);
}

TEST_F(Reconnect, OverlayFromTheFirstAttemptTwoSecondsAfterTheLoss) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  exec.RunPending();
  EXPECT_FALSE(manager->CurrentStatus().showReconnectOverlay); // attempt 1 at once
  exec.Advance(milliseconds(1000));
  manager->LinkConnectFailed(*links.back(), "x", "f");
  exec.RunPending();
  EXPECT_FALSE(manager->CurrentStatus().showReconnectOverlay); // attempt 2 began 1 s after the loss
  exec.Advance(milliseconds(2000));
  manager->LinkConnectFailed(*links.back(), "x", "f");
  exec.RunPending();
  EXPECT_TRUE(manager->CurrentStatus().showReconnectOverlay); // attempt 3, 3 s after
}

TEST_F(Reconnect, SuccessWithAFreshTokenAndNoSecondLoop) {
  std::vector<std::string> minted;
  manager->Reconnect().SetMintSessionToken([&](const std::string& machine, auto done) {
    minted.push_back(machine);
    done("fresh-" + std::to_string(minted.size()));
  });
  auto& first = ConnectUp();
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostRebooting, true);
  manager->ConnectionLost("gone");
  manager->ConnectionLost("gone again"); // no second loop
  exec.Advance(milliseconds(1000));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]->token, "fresh-1");
  EXPECT_EQ(minted, std::vector<std::string>{"m-1"});
  EXPECT_TRUE(first.closed);
  manager->LinkEstablished(*links[1], "relay");
  exec.RunPending();
  EXPECT_EQ(Kind(), Kind::connected);
  EXPECT_FALSE(manager->Reconnect().Running());
  EXPECT_TRUE(manager->CurrentStatus().restartReturning);
  EXPECT_FALSE(manager->CurrentStatus().hostRebooting);
  EXPECT_TRUE(WasLogged("[StreamManager] Reconnected on attempt 1 (broker)"));
  EXPECT_TRUE(manager->TimersRunning());
}

// The account queue can be held up behind other work: a mint that never answers does not stop
// the loop; the attempt goes ahead with the stored token, and a late answer starts nothing.
TEST_F(Reconnect, AMintThatNeverAnswersDoesNotHoldTheLoop) {
  LoseAwaitingTheMint();
  EXPECT_EQ(links.size(), 1u);
  exec.Advance(Testing::StreamManagerPeer::kMintWait - milliseconds(1));
  EXPECT_EQ(links.size(), 1u);
  exec.Advance(milliseconds(1));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]->token, links[0]->token);
  EXPECT_TRUE(WasLogged("[StreamManager] Reconnect attempt 1 via broker wss://rv.test"));
  late("fresh");
  exec.RunPending();
  EXPECT_EQ(links.size(), 2u);
}

// The loop's sleep, its mint's time-out and a mint's late answer may all come after the program
// let the session controller go: none of them reaches the loop any more.
TEST_F(Reconnect, NothingOfALoopRunsAfterTheControllerIsGone) {
  for (const bool mintAnswers : {false, true}) {
    SCOPED_TRACE(mintAnswers ? "late mint answer" : "mint time-out");
    MakeManager();
    late = nullptr;
    LoseAwaitingTheMint();
    const size_t made = links.size();
    manager.reset();
    if (mintAnswers)
      late("fresh");
    exec.Advance(Testing::StreamManagerPeer::kMintWait);
    EXPECT_EQ(links.size(), made);
  }
  // A loop asleep between attempts.
  MakeManager();
  manager->LinkFoundClosed(ConnectUp());
  exec.RunPending();
  const size_t made = links.size();
  manager.reset();
  exec.Advance(milliseconds(5000));
  EXPECT_EQ(links.size(), made);
}

TEST_F(Reconnect, CancelCountsAttemptsAndEndsAsUserDisconnected) {
  struct Case {
    int failedAttempts;
    bool cancelBeforeFirst;
    const char* line;
  };
  for (const Case& c :
       {Case{0, true, "[StreamManager] Reconnection cancelled after 0 attempts"},
        Case{2, false, "[StreamManager] Reconnection cancelled after 3 attempts"}}) {
    links.clear();
    lines.clear();
    MakeManager();
    auto& first = ConnectUp();
    manager->LinkFoundClosed(first);
    if (!c.cancelBeforeFirst) {
      exec.RunPending();
      for (int i = 0; i < c.failedAttempts; ++i) {
        exec.Advance(milliseconds((i + 1) * 1000));
        manager->LinkConnectFailed(*links.back(), "x", "f");
        exec.RunPending();
      }
    }
    manager->Reconnect().Cancel();
    exec.RunPending();
    EXPECT_TRUE(WasLogged(c.line)) << c.line;
    EXPECT_EQ(Kind(), Kind::disconnected);
    EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "user_disconnected");
    EXPECT_FALSE(inhibitor.Held());
  }
}

TEST_F(Reconnect, CancelDuringAnAttemptNeverBringsTheSessionBack) {
  auto& first = ConnectUp();
  manager->Capture().webcamEnabled = true;
  manager->LinkFoundClosed(first); // stops the webcam already
  exec.Advance(milliseconds(1000));
  auto attempt = links.back();
  manager->Capture().micEnabled = true;
  manager->Reconnect().Cancel();
  exec.RunPending();
  EXPECT_TRUE(attempt->closed);
  EXPECT_TRUE(WasLogged("[StreamManager] mic stopped on disconnect"));
  // The attempt's late success is a stale link: closed, no session.
  manager->LinkEstablished(*attempt, "direct");
  exec.Advance(milliseconds(10000));
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_FALSE(manager->TimersRunning());
  EXPECT_EQ(exec.TimerCount(), 0u);
}

TEST_F(Reconnect, GiveUpWithoutSessionDataEndsAsTransportClosed) {
  auto& first = ConnectUp();
  manager->LinkFoundClosed(first);
  Testing::StreamManagerPeer::ForgetReconnectTarget(*manager);
  exec.Advance(milliseconds(1000));
  EXPECT_TRUE(WasLogged("[StreamManager] no broker session to reconnect \u2014 giving up"));
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "transport_closed");
}

TEST_F(Reconnect, TitlesFollowNetworkHealth) {
  EXPECT_EQ(manager->Reconnect().Title(), "Reconnecting\u2026");
  EXPECT_EQ(manager->Reconnect().Detail(), "Your stream will resume automatically.");
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostUnreachable, true);
  EXPECT_EQ(manager->Reconnect().Title(), "Can't reach the machine\u2026");
  health.Trouble();
  EXPECT_EQ(manager->Reconnect().Title(), "This device's network connection dropped\u2026");
  health.Link(false);
  EXPECT_EQ(manager->Reconnect().Title(), "This device is offline\u2026");
  EXPECT_EQ(manager->Reconnect().Detail(),
            "Your stream will resume when this device's connection is back.");
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::hostRebooting, true);
  EXPECT_EQ(manager->Reconnect().Title(), "Machine rebooting\u2026");
}

TEST_F(Lifecycle, SessionStartAnnouncementIsExactTwentyEightByteCommands) {
  settings.Set("quorvane.streamingMode", 2);
  settings.Set("quorvane.streamQuality", 101); // out of range: 80
  settings.Set("quorvane.hdr10", true);
  settings.Set("clockSync", "yes"); // not a Bool: the default, on
  MakeManager();
  manager->ConnectViaBroker("m-1", "t", {"wss://a"}, "");
  manager->LinkEstablished(*links.back(), "direct");
  const auto& sent = links.back()->sent;
  ASSERT_GE(sent.size(), 6u);
  const std::vector<QuorvaneCommand> expected = {
      {7, 2, 0, 1}, {2, 80, 0, 1}, {3, 60, 0, 5}, {28, 0xFFFF, 2, 1}};
  for (size_t i = 0; i < expected.size(); ++i) {
    auto golden = MakeCommandMessage(expected[i], 0);
    ASSERT_EQ(sent[i].size(), 28u);
    // Everything but the sender's clock (bytes 12..19) is fixed.
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].begin() + 12, golden.begin())) << i;
    EXPECT_TRUE(std::equal(sent[i].begin() + 20, sent[i].end(), golden.begin() + 20)) << i;
  }
  EXPECT_EQ(links.back()->Commands()[4].command, 36);
  EXPECT_EQ(links.back()->Commands()[5], (QuorvaneCommand{4, 0, 0, 0}));
}

TEST(TypedDefaults, ReadsOnlyTheirOwnType) {
  Platform::MemorySettings s;
  s.Set("b", true);
  s.Set("n", 7);
  s.Set("f", 7.5);
  s.Set("t", "x");
  EXPECT_TRUE(Platform::PlainBool(s, "b"));
  EXPECT_FALSE(Platform::PlainBool(s, "n"));
  EXPECT_FALSE(Platform::PlainBool(s, "absent"));
  EXPECT_TRUE(Platform::StoredBool(s, "t", true));
  EXPECT_FALSE(Platform::StoredBool(s, "b", false) == false);
  EXPECT_EQ(Platform::Integer(s, "n"), 7);
  EXPECT_EQ(Platform::Integer(s, "f"), 0);
  EXPECT_EQ(Platform::Integer(s, "t"), 0);
  EXPECT_EQ(Platform::Text(s, "t"), "x");
  EXPECT_EQ(Platform::Text(s, "n"), "");
}

TEST(DeviceName, PrettyHostnameThenHostName) {
  struct Row {
    const char* info;
    const char* host;
    const char* name;
  };
  for (const Row& r :
       {Row{"PRETTY_HOSTNAME=\"Ada's desk\"\nCHASSIS=laptop\n", "ada", "Ada's desk"},
        Row{"PRETTY_HOSTNAME=plain\n", "ada", "plain"},
        Row{"PRETTY_HOSTNAME='It''s'\n", "ada", "Its"}, Row{"PRETTY_HOSTNAME=\"\"\n", "ada", "ada"},
        Row{"CHASSIS=desktop\n", "ada", "ada"}, Row{"", "", "Linux"}})
    EXPECT_EQ(DeviceNameFrom(r.info, r.host), r.name) << r.info;
}

using HostCommands = ManagerFixture;

TEST_F(HostCommands, TableOfEffectsAndLogLines) {
  struct Row {
    QuorvaneCommand command;
    std::string line; // empty: none expected
    std::string call; // empty: none expected
  };
  const std::vector<Row> rows = {
      {{11, 1, 2, 3}, "", ""},
      {{0x7FFF, 1, 0, 0}, "", ""},
      {{0x8002, 8, 0, 0}, "", ""},
      {{19, 0x0409, 0, 3}, "[StreamManager] host keyboard layout 0x00000409 (generation 3)", ""},
      {{39, 0x0134, 1, 0}, "[StreamManager] host video epoch 308 (producer stream-server)", ""},
      {{15, 12, 0, 0}, "[StreamManager] CURSOR_SHAPE: arrow (raw=12)", "input.cursor 0"},
      {{35, 0, 0, 0},
       "[StreamManager] session policy usb=false copyToHost=false copyFromHost=false",
       "usb.orgBlocked"},
      {{33, 5, 0, 0}, "[StreamManager] host audio devices missing=0x5", ""},
      {{37, 2, 0, 0}, "[StreamManager] host audio defaults notQuorvane=0x2", ""},
      {{17, 1, 0, 0},
       "[StreamManager] OnCommand: SET_MIC(true) ignored \u2014 autoOnRequest off",
       ""},
      {{12, 0, 0, 0},
       "[StreamManager] host announced shutdown/reboot \u2014 will keep reconnecting",
       ""},
      {{40, 1, 0, 0}, "[StreamManager] host sign-in in progress (shown for up to 120s)", ""},
      {{29, 5, 0x5001, 60},
       "[StreamManager] host saved settings: colour=0x5 mode=1 quality=80 fps=60",
       "refresh 60"},
      {{10, 1, 0, 0},
       "[StreamManager] OnCommand: SET_WEBCAM(true) ignored \u2014 autoOnRequest off",
       ""},
      {{8, 0, 0, 0}, "", ""},  // client-only numbers
      {{13, 0, 0, 0}, "", ""}, //
      {{36, 1, 2, 3}, "", ""}, //
      {{41, 1, 0, 0}, "", ""}, //
      {{14, 1, 9, 0}, "", ""},
      {{20, 0x41, 0, 0}, "", ""},
      {{21, 0, 0, 0}, "", ""},
      {{23, 30, 7, 0},
       "[SessionJoin] prompt request=7 seconds=30 device=Another device",
       "input.release"},
      {{24, 5, 8, 0}, "[SessionJoin] waiting up to 5s for the other device request=8", ""},
      {{26, 3, 0, 0}, "[SessionJoin] 3 device(s) connected", ""},
      {{27, 20, 9, 0}, "[SessionJoin] machine in use on Another device request=9 seconds=20", ""},
      {{30, 1, 0, 0}, "", ""},
      {{34, 1, 0, 0}, "", "input.textFocus 1"},
      {{0x8000, 0x1C, 5, 0}, "[StreamManager] OnCommand: cmd=0x1c refused (result=5)", ""},
      {{40, 0, 0, 0}, "[StreamManager] host sign-in done", ""},
      {{16, 0, 0, 0}, "[StreamManager] FORCE_DISCONNECT received \u2014 terminating", "terminate"},
  };
  ConnectUp();
  for (const auto& row : rows) {
    lines.clear();
    services.calls.clear();
    manager->OnCommand(row.command);
    exec.RunPending();
    if (row.line.empty())
      EXPECT_TRUE(lines.empty()) << row.command.command;
    else
      EXPECT_TRUE(WasLogged(row.line)) << row.line;
    if (row.call.empty())
      EXPECT_TRUE(services.calls.empty()) << row.command.command;
    else
      EXPECT_TRUE(services.Has(row.call)) << row.call;
  }
  {
    Platform::MutexLock lock(manager->Media().sequences.lock);
    EXPECT_EQ(manager->Media().sequences.epochGate.announced, 0x34);
  }
  EXPECT_TRUE(manager->CurrentStatus().hostRebooting);
  EXPECT_EQ(manager->CurrentStatus().missingHostAudioDevices, 5);
  EXPECT_TRUE(manager->CurrentStatus().desktopReconfiguring);
  EXPECT_EQ(manager->CurrentStatus().reconfigureReason, 9);
  EXPECT_EQ(manager->Join().connectedDevices, 3);
  EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
            "The host keyboard layout has no key for A");
  EXPECT_FALSE(manager->CurrentStatus().signingIn);
  EXPECT_EQ(Kind(), Kind::connected);
}

TEST_F(HostCommands, ForceDisconnectReasonNineEndsByHost) {
  ConnectUp();
  manager->OnCommand({16, 9, 0, 0});
  exec.RunPending();
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().sessionEndCode.value_or(""), "ended_by_host");
  EXPECT_TRUE(
      WasLogged("[StreamManager] FORCE_DISCONNECT reason=9 (ended_by_host) \u2014 back to the "
                "machine list"));
}

TEST_F(HostCommands, TwoResponsesToOnePingSetTheLatencyOnce) {
  ConnectUp();
  manager->SendPing();
  clock.AdvanceSeconds(0.040);
  manager->OnCommand({0x8000, 8, 0, 0});
  clock.AdvanceSeconds(0.100);
  manager->OnCommand({0x8001, 8, 0, 0});
  exec.RunPending();
  EXPECT_NEAR(manager->Statistics().Metrics().networkLatencyMs, 40, 0.5);
  EXPECT_EQ(Testing::StreamManagerPeer::Liveness(*manager).lastPingTime, 0);
  EXPECT_TRUE(Testing::StreamManagerPeer::Liveness(*manager).lastPongDate.has_value());
  EXPECT_EQ(LoggedCount("[StreamManager] OnCommand: cmd=0x8 answered"), 2u);
}

TEST_F(HostCommands, NoKeyCharactersThatCannotShowBecomeASpace) {
  ConnectUp();
  for (uint16_t unit : {0xD800, 0x0000, 0x202E}) {
    manager->OnCommand({20, unit, 0, 0});
    exec.RunPending();
    EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
              "The host keyboard layout has no key for  ")
        << unit;
  }
  manager->OnCommand({20, 0x00E9, 0, 0});
  exec.RunPending();
  EXPECT_EQ(manager->CurrentStatus().clipboardStatus.value_or(""),
            "The host keyboard layout has no key for \u00e9");
  exec.Advance(milliseconds(4000));
  EXPECT_FALSE(manager->CurrentStatus().clipboardStatus.has_value());
}

TEST_F(HostCommands, HandshakeSendsIdentityAndNegotiatesUsb) {
  auto& link = ConnectUp();
  link.sent.clear();
  QuorvaneHandshake h;
  h.capabilities = 0x3000;
  h.capabilities2 = 0x0003;
  manager->OnHandshake(h);
  exec.RunPending();
  EXPECT_TRUE(manager->CurrentStatus().hostAllowsTuning);
  {
    Platform::MutexLock lock(manager->Media().sequences.lock);
    EXPECT_TRUE(manager->Media().sequences.hostFrameRepair);
  }
  EXPECT_TRUE(services.Has("usb.negotiate 3"));
  EXPECT_TRUE(services.Has("clipboard.start"));
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].size(), 20u + 80u);
  EXPECT_TRUE(WasLogged("[StreamManager] Server handshake: v7, codec=H.264, caps=0x3000, "
                        "tuning=true, repair=true"));
}

// A machine repeating its handshake (a hostile one sends thousands) must not restart the
// session's USB, clipboard or identity each time; a new link is a new session and does.
TEST_F(HostCommands, RepeatedHandshakeSetsUpTheSessionOncePerLink) {
  auto count = [this](const std::string& call) {
    return std::count(services.calls.begin(), services.calls.end(), call);
  };
  QuorvaneHandshake h;
  h.capabilities = 0x3000;
  h.capabilities2 = 0x0003;
  auto& first = ConnectUp();
  first.sent.clear();
  for (int i = 0; i < 50; ++i) {
    h.capabilities2 = static_cast<uint16_t>(i == 0 ? 0x0003 : 0x0002);
    manager->OnHandshake(h);
  }
  exec.RunPending();
  EXPECT_EQ(count("usb.negotiate 3"), 1);
  EXPECT_EQ(count("usb.negotiate 2"), 0);
  EXPECT_EQ(count("clipboard.start"), 1);
  EXPECT_EQ(first.sent.size(), 1u);
  EXPECT_EQ(LoggedCount("[StreamManager] Server handshake:"), 50u);
  {
    Platform::MutexLock lock(manager->Media().sequences.lock);
    EXPECT_FALSE(
        manager->Media().sequences.hostFrameRepair); // the latest handshake's fields still apply
  }

  manager->Disconnect();
  services.calls.clear();
  auto& second = ConnectUp();
  second.sent.clear();
  manager->OnHandshake(h);
  manager->OnHandshake(h);
  exec.RunPending();
  EXPECT_EQ(count("usb.negotiate 2"), 1);
  EXPECT_EQ(count("clipboard.start"), 1);
  EXPECT_EQ(second.sent.size(), 1u);
}

TEST_F(HostCommands, StatsGiveTheEncodeRateAndOneNoGpuNotice) {
  ConnectUp();
  QuorvaneStats s;
  s.encodeFps = 599;
  s.encoderType = 4;
  s.mode = 7;
  manager->OnStats(s);
  manager->OnStats(s);
  exec.RunPending();
  EXPECT_DOUBLE_EQ(manager->Statistics().Metrics().serverEncodeFPS, 59.9);
  EXPECT_EQ(manager->CurrentStatus().serverMode, StreamingMode::adaptive);
  EXPECT_TRUE(manager->CurrentStatus().showNoGpuNotice);
  EXPECT_EQ(LoggedCount("[StreamManager] host has no GPU"), 1u);
  exec.Advance(milliseconds(10000));
  EXPECT_FALSE(manager->CurrentStatus().showNoGpuNotice);
}

TEST_F(HostCommands, SoftwareDecodingShowsItsNoticeOncePerSession) {
  ConnectUp();
  manager->NoteFirstPicture(0, false);
  manager->NoteFirstPicture(1, false); // a second monitor's first picture
  EXPECT_FALSE(manager->CurrentStatus().hardwareDecode) << "the HUD reads this";
  EXPECT_EQ(manager->CurrentStatus().deviceGpuNotice,
            std::optional<std::string>(
                "Video is decoded on the processor, so the picture may be slower."));
  EXPECT_EQ(LoggedCount("[StreamManager] this device is not using its graphics hardware"), 1u);
  exec.Advance(milliseconds(10000));
  EXPECT_FALSE(manager->CurrentStatus().deviceGpuNotice.has_value());

  // A hardware decoder's first picture says so and shows nothing.
  manager->Disconnect();
  exec.RunPending();
  manager->NoteFirstPicture(0, true);
  EXPECT_TRUE(manager->CurrentStatus().hardwareDecode);
  EXPECT_FALSE(manager->CurrentStatus().deviceGpuNotice.has_value());
}

// Every collaborator the controller needs, taken away alone, is named as missing, and the
// controller refuses to be made without it; only what may be off is left to the caller.
TEST(StreamManagerCollaborators, EachMissingOneIsNamedAndRefused) {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec(clock);
  Platform::MemorySettings settings;
  Testing::SessionStandIns standIns(exec, clock);
  auto whole = [&] {
    StreamManagerEnvironment env;
    env.main = &exec;
    env.clock = &clock;
    env.settings = &settings;
    env.links = [](const LinkRequest& r, std::weak_ptr<SessionLinkEvents>) {
      return std::make_shared<FakeSessionLink>(r);
    };
    standIns.Fill(env);
    return env;
  };
  using Remove = std::function<void(StreamManagerEnvironment&)>;
  const std::pair<const char*, Remove> cases[] = {
      {"main", [](auto& e) { e.main = nullptr; }},
      {"clock", [](auto& e) { e.clock = nullptr; }},
      {"settings", [](auto& e) { e.settings = nullptr; }},
      {"links", [](auto& e) { e.links = nullptr; }},
      {"usb", [](auto& e) { e.usb = nullptr; }},
      {"clipboard", [](auto& e) { e.clipboard = nullptr; }},
      {"input", [](auto& e) { e.input = nullptr; }},
      {"windows", [](auto& e) { e.windows = nullptr; }},
      {"hudViews", [](auto& e) { e.hudViews = nullptr; }},
      {"app", [](auto& e) { e.app = nullptr; }},
      {"inhibitor", [](auto& e) { e.inhibitor = nullptr; }},
      {"networkHealth", [](auto& e) { e.networkHealth = nullptr; }},
      {"deviceName", [](auto& e) { e.deviceName.clear(); }},
      {"clientInstanceId", [](auto& e) { e.clientInstanceId = {}; }},
      {"audio", [](auto& e) { e.audio = nullptr; }},
      {"frameTrace", [](auto& e) { e.frameTrace = nullptr; }},
      {"notifications", [](auto& e) { e.notifications = nullptr; }},
      {"hudSampler", [](auto& e) { e.hudSampler = nullptr; }},
      {"renderers", [](auto& e) { e.renderers = nullptr; }},
      {"takePresentStats", [](auto& e) { e.takePresentStats = nullptr; }},
      {"perMonitorWindows", [](auto& e) { e.perMonitorWindows = nullptr; }},
      {"screens", [](auto& e) { e.screens = nullptr; }},
      {"makeWebcam", [](auto& e) { e.makeWebcam = nullptr; }},
      {"makeMic", [](auto& e) { e.makeMic = nullptr; }},
      {"linkMonitor", [](auto& e) { e.linkMonitor = nullptr; }},
      {"wifi", [](auto& e) { e.wifi = nullptr; }},
      {"log", [](auto& e) { e.log = nullptr; }},
      {"media.pool", [](auto& e) { e.media.pool = nullptr; }},
      {"media.decoders", [](auto& e) { e.media.decoders = nullptr; }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, remove] : cases) {
    auto env = whole();
    remove(env);
    EXPECT_DEATH(StreamManager::Create(std::move(env)),
                 std::string("session controller made without: ") + name + "\n")
        << name;
  }
  // Typing may be off: made without its keys, the controller says so where it is asked.
  auto env = whole();
  env.typingKeysIfEnabled = nullptr;
  EXPECT_NE(StreamManager::Create(std::move(env)), nullptr);
  EXPECT_DEATH(
      {
        auto broken = whole();
        broken.app = nullptr;
        broken.wifi = nullptr;
        StreamManager::Create(std::move(broken));
      },
      "session controller made without: app, wifi");
}

// The controller is main-thread only: an entry point called from another thread (a link's or a
// lane's) stops a debug build at once, naming it, instead of racing the main thread's state.
using LifecycleDeathTest = ManagerFixture;
TEST_F(LifecycleDeathTest, AnEntryPointCalledOffTheMainThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([&] { manager->Disconnect(); }).join(),
               "StreamManager\\.cpp:[0-9]+: Disconnect: called off the main thread");
  EXPECT_DEATH(std::thread([&] { manager->SecondTick(); }).join(),
               "StreamManagerWatchdog\\.cpp:[0-9]+: SecondTick: called off the main thread");
  manager->Disconnect(); // on the main thread
  EXPECT_EQ(Kind(), Kind::disconnected);
}

} // namespace
} // namespace Quorvane::Stream
