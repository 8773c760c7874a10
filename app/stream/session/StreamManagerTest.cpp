// The session controller's lifecycle: a connect that comes up and goes down, what it holds
// meanwhile, stale links, the first frame and layout, and the collaborators it is made with.

#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/TypedDefaults.h"
#include "platform/testing/DeathTestStyle.h"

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
  exec.RunPending(); // the sleep hold follows the state as it is delivered
  EXPECT_TRUE(inhibitor.Held());
  EXPECT_TRUE(WasLogged("[StreamManager] connectViaBroker() -> machine m-1 via wss://a, wss://b"));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->request.connectTimeoutMs, 30000u);
  EXPECT_EQ(links[0]->token, "tok-1");
  EXPECT_TRUE(links[0]->prewarmed);
  manager->LinkEstablished(*links[0], "direct");
  EXPECT_EQ(Kind(), Kind::connected);
  EXPECT_TRUE(manager->TimersRunning());
  exec.RunPending();
  EXPECT_EQ(inhibitor.acquisitions, 1) << "held once for the connect and the session it brought";
  manager->Disconnect();
  EXPECT_EQ(Kind(), Kind::disconnected);
  exec.RunPending();
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_TRUE(links[0]->closed);
  EXPECT_FALSE(manager->TimersRunning());
  // Twice is harmless.
  manager->Disconnect();
  EXPECT_EQ(Kind(), Kind::disconnected);
  exec.RunPending();
  EXPECT_FALSE(inhibitor.Held());
  EXPECT_TRUE(health->UrgentReasons().empty()) << "never reconnecting, never urgent";
}

// The inhibitor follows the session, not each attempt of it: one hold through a reconnect, let go
// when the part goes with a session still up (the program's end).
TEST_F(Lifecycle, TheSleepHoldSpansAReconnectAndLetsGoWhenItGoes) {
  ConnectUp();
  manager->ConnectionLost("test");
  exec.RunPending();
  ASSERT_EQ(Kind(), Kind::reconnecting);
  EXPECT_TRUE(inhibitor.Held());
  EXPECT_EQ(inhibitor.acquisitions, 1);
  sleepHold.reset();
  EXPECT_FALSE(inhibitor.Held());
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
  exec.RunPending();
  ASSERT_TRUE(inhibitor.Held());
  manager->LinkConnectFailed(*links[0], "rendezvous_timeout", "ct_client_connect rc=3 code=x y");
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_EQ(manager->CurrentStatus().brokerFailureCode, "rendezvous_timeout");
  exec.RunPending();
  EXPECT_FALSE(inhibitor.Held());
}

TEST_F(Lifecycle, DisconnectStopsClipboardWebcamAndMicrophone) {
  ConnectUp();
  ASSERT_FALSE(features->capture.ToggleWebcam());
  ASSERT_FALSE(features->capture.ToggleMic());
  ASSERT_TRUE(features->capture.WebcamEnabled() && features->capture.MicEnabled());
  services.calls.clear();
  manager->Disconnect();
  EXPECT_TRUE(services.Has("clipboard.stop"));
  EXPECT_TRUE(WasLogged("[StreamManager] webcam stopped on disconnect"));
  EXPECT_TRUE(WasLogged("[StreamManager] mic stopped on disconnect"));
  EXPECT_TRUE(services.Has("usb.end forget"));
  EXPECT_FALSE(features->capture.WebcamEnabled() || features->capture.MicEnabled());
}

TEST_F(Lifecycle, CloseAfterUserDisconnectDoesNotReconnect) {
  auto& link = ConnectUp();
  Testing::StreamManagerPeer::SetUserInitiatedDisconnect(*manager);
  manager->LinkFoundClosed(link);
  EXPECT_EQ(Kind(), Kind::disconnected);
  EXPECT_TRUE(WasLogged("[StreamManager] Disconnected (user-initiated)"));
  EXPECT_FALSE(features->reconnect.Running());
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

// Input reaches the link the way every channel does: through the sender the controller makes for
// the link it attaches. The sender of a lost link goes at once, before the input handler hears of
// the change, so nothing the handler holds reaches the dead link; the reconnect's link gets a new
// one and takes what follows.
TEST_F(Lifecycle, InputGoesOnlyToTheAttachedLinkAndFollowsAReconnect) {
  const std::vector<QuorvaneInputEvent> move = {{1, 0, 10, 20, 0}};
  const std::vector<uint8_t> input = MakeInputMessage(move);
  auto& first = ConnectUp();
  std::weak_ptr<LinkInputSender> held = services.inputLink; // as the input handler holds it
  ASSERT_FALSE(held.expired());
  EXPECT_EQ(held.lock()->Send(input), SendResult::queued);
  EXPECT_EQ(first.sent.back(), input);

  manager->ConnectionLost("silent");
  EXPECT_TRUE(held.expired()) << "the lost link's sender outlived the loss";
  if (auto stale = held.lock())
    stale->Send(input);
  exec.Advance(std::chrono::milliseconds(1000)); // the reconnect loop's first attempt
  ASSERT_EQ(links.size(), 2u);
  EXPECT_TRUE(services.inputLink.expired()) << "no sender before the new link is up";
  manager->LinkEstablished(*links[1], "direct");
  exec.RunPending();
  auto next = services.inputLink.lock();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Send(input), SendResult::queued);
  EXPECT_EQ(links[1]->sent.back(), input);
  EXPECT_EQ(first.sendsAfterStop.load(), 0u) << "input reached the link after it ended";
  next.reset();
  manager->Disconnect();
  EXPECT_TRUE(services.inputLink.expired());
}

// USB and the clipboard never pass the controller: every link, the reconnect's too, is made with
// their sinks of the moment and holds them weakly, and with none while a channel has none.
TEST_F(Lifecycle, EachLinkIsMadeWithTheChannelsSinks) {
  struct Discard final : UsbMessageSink, ClipboardMessageSink {
    void IngestUsbMessage(std::span<const uint8_t>) override {}
    void IngestClipboard(const QuorvaneClipboardHeader&, std::span<const uint8_t>) override {}
    void ClipboardMessagesLost(uint64_t) override {}
  };
  auto sinks = std::make_shared<Discard>();
  services.usbMessages = sinks;
  services.clipboardMessages = sinks;
  auto& first = ConnectUp();
  EXPECT_EQ(first.request.usb.lock(), services.usbMessages);
  EXPECT_EQ(first.request.clipboard.lock(), services.clipboardMessages);
  manager->ConnectionLost("silent");
  exec.Advance(std::chrono::milliseconds(1000)); // the reconnect loop's first attempt
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1]->request.usb.lock(), services.usbMessages);
  EXPECT_EQ(links[1]->request.clipboard.lock(), services.clipboardMessages);
  services.usbMessages.reset();
  services.clipboardMessages.reset();
  sinks.reset();
  EXPECT_TRUE(links[1]->request.usb.expired()) << "the link keeps no USB sink alive";
  EXPECT_TRUE(links[1]->request.clipboard.expired()) << "nor the clipboard's";
  manager->Disconnect();
  exec.RunPending();
  links.clear();
  ConnectUp();
  EXPECT_TRUE(links.back()->request.usb.expired());
  EXPECT_TRUE(links.back()->request.clipboard.expired());
  manager->Disconnect();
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

// Every collaborator the controller needs, taken away alone, is named as missing, and the
// controller refuses to be made without it; only what may be off is left to the caller.
// Leaving a collaborator out does not compile; one handed over empty (a null pointer, an empty
// hook) stops the program where the environment is filled, naming its type, before any session
// runs with the part silently missing.
static_assert(!std::is_default_constructible_v<StreamSessionEnvironment>);
static_assert(!std::is_default_constructible_v<StreamManagerEnvironment>);
static_assert(!std::is_default_constructible_v<SessionFeatureParts::Environment>);
static_assert(!std::is_default_constructible_v<SessionMediaSide::Parts>);
static_assert(!std::is_default_constructible_v<SessionLinkSide::Parts>);

TEST(StreamManagerCollaborators, EachGivenEmptyIsRefusedNamingItsType) {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec(clock);
  Platform::MemorySettings settings;
  Testing::SessionStandIns standIns(exec, clock);
  using Empty = std::function<void(StreamSessionEnvironment&, SessionMediaSide::Parts&,
                                   SessionLinkSide::Parts&)>;
  const std::pair<const char*, Empty> cases[] = {
      {"MainExecutor",
       [](auto& e, auto&, auto&) {
         e.platform.main = static_cast<Platform::MainExecutor*>(nullptr);
       }},
      {"Clock",
       [](auto& e, auto&, auto&) { e.platform.clock = static_cast<Platform::Clock*>(nullptr); }},
      {"Settings", [](auto& e, auto&,
                      auto&) { e.platform.settings = static_cast<Platform::Settings*>(nullptr); }},
      {"string_view",
       [](auto& e, auto&, auto&) { e.platform.log = std::function<void(std::string_view)>(); }},
      {"SessionLinkSide",
       [](auto& e, auto&, auto&) { e.links = std::shared_ptr<SessionLinkSide>(); }},
      {"SessionLinkEvents", [](auto&, auto&, auto& l) { l.links = SessionLinkFactory(); }},
      {"LinkMedium", [](auto&, auto&, auto& l) { l.medium = std::shared_ptr<LinkMedium>(); }},
      {"vector", [](auto&, auto&,
                    auto& l) { l.makeIdentityMessage = std::function<std::vector<uint8_t>()>(); }},
      {"SessionUsb",
       [](auto& e, auto&, auto&) { e.neighbours.usb = static_cast<SessionUsb*>(nullptr); }},
      {"SessionClipboard",
       [](auto& e, auto&, auto&) {
         e.neighbours.clipboard = static_cast<SessionClipboard*>(nullptr);
       }},
      {"SessionInput",
       [](auto& e, auto&, auto&) { e.neighbours.input = static_cast<SessionInput*>(nullptr); }},
      {"SessionWindows",
       [](auto& e, auto&, auto&) { e.neighbours.windows = static_cast<SessionWindows*>(nullptr); }},
      {"SessionApp",
       [](auto& e, auto&, auto&) { e.neighbours.app = static_cast<SessionApp*>(nullptr); }},
      {"SessionMediaSide",
       [](auto& e, auto&, auto&) { e.media = std::shared_ptr<SessionMediaSide>(); }},
      {"WorkerPool", [](auto&, auto& m, auto&) { m.pool = static_cast<WorkerPool*>(nullptr); }},
      {"MonitorDecoder", [](auto&, auto& m, auto&) { m.decoders = DecoderFactory(); }},
      {"SharedAudioPlayer",
       [](auto&, auto& m, auto&) { m.audio = static_cast<SharedAudioPlayer*>(nullptr); }},
      {"FrameTrace", [](auto&, auto& m, auto&) { m.frameTrace = std::shared_ptr<FrameTrace>(); }},
      {"HudSampler",
       [](auto&, auto& m, auto&) { m.hudSampler = static_cast<HudSampler*>(nullptr); }},
      {"ScreenProvider",
       [](auto&, auto& m, auto&) { m.screens = static_cast<Platform::ScreenProvider*>(nullptr); }},
      {"RendererCounters",
       [](auto&, auto& m, auto&) {
         m.renderers = std::function<std::map<uint8_t, RendererCounters>()>();
       }},
      {"PresentStats",
       [](auto&, auto& m, auto&) {
         m.takePresentStats = std::function<std::map<uint8_t, PresentStats>()>();
       }},
      {"WebcamCapture",
       [](auto&, auto& m, auto&) {
         m.makeWebcam = std::function<std::unique_ptr<WebcamCapture>()>();
       }},
      {"MicCapture",
       [](auto&, auto& m, auto&) { m.makeMic = std::function<std::unique_ptr<MicCapture>()>(); }},
  };
  Platform::Testing::UseSafeDeathTestStyle();
  for (const auto& [type, empty] : cases) {
    EXPECT_DEATH(
        {
          auto env = standIns.Environment(exec, clock, settings);
          auto media = standIns.MediaParts();
          auto links = standIns.LinkParts();
          empty(env, media, links);
        },
        std::string("a required collaborator was given empty: .*") + type)
        << type;
  }
  // Typing may be off: made without its keys, the controller says so where it is asked.
  auto env = standIns.Environment(exec, clock, settings);
  env.optional.typingKeysIfEnabled = nullptr;
  EXPECT_NE(MakeStreamSession(std::move(env)).manager, nullptr);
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
