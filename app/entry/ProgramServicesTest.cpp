/*
 * Tests the services that join USB sharing and the updater to the program, with fakes for the
 * neighbours and manual queues that run work when a test tells them to. The USB tests drive the
 * session hooks and the link adapter, then read the outcome from USB sharing's state or from what
 * a fake link recorded. The flag test uses real files in a temporary directory. The update tests
 * collect alerts, log lines and exec calls in plain lists and check their order, and the last one
 * runs a whole controller made by MakeProgramUpdates.
 */
#include "app/entry/ProgramServices.h"

#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbTestLog.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Quorvane::Entry {
namespace {

namespace fs = std::filesystem;
using Usb::UsbSessionState;

// The first test also negotiates with 0x0001, which lacks bit 0x0002, and then expects
// hostDeclined; with both bits set it expects ready.
constexpr uint16_t kUsbBoth = 0x0003; // frame repair and USB
// The program always gives a link source; between sessions it finds no link.
const ProgramSessionServices::UsbLinkSource kNoLink = [] {
  return std::shared_ptr<Usb::UsbStreamLink>();
};

// USB sharing with scripted neighbours, as the USB controller's own tests make it.
struct UsbRig {
  // Declaration order matters: main is built from clock, and usb, declared last, is destroyed
  // first, while the queues, settings, log and runner it was given still exist.
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue listQueue, serveQueue;
  Platform::MemorySettings settings;
  Usb::Testing::LogRecorder log;
  Usb::Testing::FakeRunner runner;
  std::unique_ptr<Usb::UsbRedirection> usb;

  UsbRig() {
    main.RunPending();
    Usb::UsbRedirectionEnvironment env{
        .main = main,
        .settings = settings,
        .listQueue = listQueue,
        .serveQueue = serveQueue,
        .log = log.Fn(),
        .clock = clock,
        .helperExecutable = "/bin/true",
        .runner = &runner,
        .daemonStatus = [] { return Usb::UsbDaemonStatus::notRegistered; },
        .bridge = {.log = log.Fn()},
        .confirmTakeover = [](const std::string&, std::function<void(bool)>) {},
        .makeHotplug =
            [](std::function<void(Usb::UsbPlugEvent, bool)>) {
              return std::make_unique<Usb::Testing::FakeHotplug>();
            }};
    usb = std::make_unique<Usb::UsbRedirection>(std::move(env));
  }
  // Runs the three queues in rounds until a round finds nothing to do, because work on one queue
  // may post to another. C++ leaves open which of the three runs first within a round, so tests
  // should look at the settled state only. The limit of 20 rounds ends the loop even if tasks keep
  // posting new ones.
  void Pump() {
    for (int i = 0; i < 20; ++i)
      if (listQueue.RunPending() + serveQueue.RunPending() + main.RunPending() == 0)
        break;
  }
  UsbSessionState State() const { return usb->Current().sessionState; }
};

TEST(ProgramSessionServices, UsbHooksReachUsbSharing) {
  UsbRig rig;
  auto link = std::make_shared<Usb::Testing::FakeLink>(kUsbBoth);
  // The source below captures this variable by reference, so USB sharing gets whatever link it
  // holds at the moment of asking.
  std::shared_ptr<Usb::UsbStreamLink> current = link;
  ProgramSessionServices services(rig.usb.get(), [&] { return current; });

  services.UsbNegotiate(kUsbBoth);
  rig.Pump();
  // The hooks only start work that passes through the queues, so each state is read after a Pump.
  EXPECT_EQ(rig.State(), UsbSessionState::ready);
  EXPECT_TRUE(rig.usb->Inbound()->Routed()) << "USB sharing takes the machine's USB messages";
  services.UsbMarkOrgBlocked();
  rig.Pump();
  EXPECT_EQ(rig.State(), UsbSessionState::orgBlocked);
  services.UsbEndSession(true);
  rig.Pump();
  EXPECT_EQ(rig.State(), UsbSessionState::none);

  // The machine declines USB: the state says so.
  services.UsbNegotiate(0x0001);
  rig.Pump();
  EXPECT_EQ(rig.State(), UsbSessionState::hostDeclined);
  services.UsbEndSession(false);
  rig.Pump();
  EXPECT_EQ(rig.State(), UsbSessionState::none);

  // Detached at shutdown: USB sharing hears nothing more.
  services.Detach();
  // The same call led to ready at the top of this test. After Detach the services hold no USB
  // sharing, so the state has to stay at none.
  services.UsbNegotiate(kUsbBoth);
  rig.Pump();
  EXPECT_EQ(rig.State(), UsbSessionState::none);
}

// The sink the links are made with leads into USB sharing's inbound, until shutdown.
TEST(ProgramSessionServices, LinksHandUsbMessagesToUsbSharing) {
  UsbRig rig;
  ProgramSessionServices services(rig.usb.get(), kNoLink);
  std::vector<std::vector<uint8_t>> arrived;
  // Takes the place of the routing a negotiated session would set up, so the test sees the raw
  // bodies without a session.
  rig.usb->Inbound()->RouteTo(
      [&](std::span<const uint8_t> body) { arrived.emplace_back(body.begin(), body.end()); });
  // UsbMessages gives a weak pointer, so a link must lock it for each use and cope with getting
  // nothing.
  auto sink = services.UsbMessages().lock();
  ASSERT_TRUE(sink);
  const std::vector<uint8_t> body = {7, 8, 9};
  sink->IngestUsbMessage(body);
  EXPECT_EQ(arrived, std::vector<std::vector<uint8_t>>{body});
  // Must come before the expiry check: while the test holds this strong reference the sink stays
  // alive, and the weak pointer would not be expired even after Detach.
  sink.reset();
  services.Detach();
  EXPECT_TRUE(services.UsbMessages().expired()) << "links made after shutdown get no sink";
}

TEST(ProgramSessionServices, WithoutTheUsbHelperTheHooksHaveNothingToDo) {
  ProgramSessionServices services(nullptr, kNoLink);
  // These calls pass if they return without touching the null USB sharing; there is no state to
  // compare.
  services.UsbNegotiate(kUsbBoth);
  services.UsbReattachAfterPathRestore();
  services.UsbEndSession(true);
  EXPECT_TRUE(services.UsbMessages().expired()) << "the links drop the machine's USB messages";
}

// USB sharing speaks over whatever link the session has, scripted or the broker's, and its
// answers follow the link's: only a taken message counts as sent, a full queue may be tried
// again, anything else is lost.
TEST(UsbLinkOf, SendsOverTheSessionLinkHeldWeakly) {
  EXPECT_EQ(UsbLinkOf(nullptr), nullptr);
  auto scripted = std::make_shared<Stream::Testing::FakeSessionLink>(Stream::LinkRequest{});
  scripted->caps2 = kUsbBoth;
  auto view = UsbLinkOf(scripted);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->AdvertisedCaps2(), kUsbBoth);
  const std::vector<uint8_t> packet = {1, 2, 3};
  // Each row pairs the link's answer with what USB sharing is told. Three different failures fold
  // into lost, while queueFull stays apart so that the sender can try again.
  struct Case {
    Stream::SendResult link;
    Usb::UsbSendOutcome usb;
  } cases[] = {
      {Stream::SendResult::queued, Usb::UsbSendOutcome::sent},
      {Stream::SendResult::queueFull, Usb::UsbSendOutcome::queueFull},
      {Stream::SendResult::notEstablished, Usb::UsbSendOutcome::lost},
      {Stream::SendResult::closed, Usb::UsbSendOutcome::lost},
      {Stream::SendResult::failed, Usb::UsbSendOutcome::lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Stream::SendResultName(c.link));
    scripted->sendAnswer = c.link;
    EXPECT_EQ(view->Send(packet), c.usb);
  }
  // The loop sent the packet five times, but the fake records it just for the queued answer, so
  // one copy is expected.
  EXPECT_EQ(scripted->sent, std::vector<std::vector<uint8_t>>{packet}) << "taken once";
  // Drops the test's strong reference. The view holds the link weakly, so from here it answers by
  // itself: lost for a send, and 0 for both numbers.
  scripted.reset();
  EXPECT_EQ(view->Send(packet), Usb::UsbSendOutcome::lost) << "the session is gone";
  EXPECT_EQ(view->AdvertisedCaps2(), 0);
  EXPECT_EQ(view->ConnectionsReplaced(), 0u);

  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  main.RunPending();
  Platform::MemorySettings settings;
  Stream::BrokerEnvironment broker{.main = &main,
                                   .optionalSettings = &settings,
                                   .clock = &clock,
                                   .pool = &Stream::WorkerPool::Shared(),
                                   .log = [](std::string_view) {}};
  // Makes a real broker link but never connects it, so the adapter is tried on the production type
  // without any network traffic being needed.
  auto link = Stream::MakeBrokerLinkFactory(broker)(
      Stream::LinkRequest{{"https://127.0.0.1:9"}, 1000, {}, {}, {}, {}}, {});
  ASSERT_TRUE(link);
  auto usbLink = UsbLinkOf(link);
  ASSERT_TRUE(usbLink);
  EXPECT_EQ(usbLink->AdvertisedCaps2(), 0) << "nothing advertised before a connect";
  link->Close();
  link.reset();
  // Gives work that the close may have left on the main executor its turn before the view is asked
  // again.
  main.RunPending();
  // The session is gone: USB sharing's view of it neither keeps it alive nor fails.
  EXPECT_EQ(usbLink->AdvertisedCaps2(), 0);
  const uint8_t message[] = {1, 2, 3};
  EXPECT_EQ(usbLink->Send(message), Usb::UsbSendOutcome::lost);
}

TEST(UsbSharingFlag, HelperPresentAndTheUsersSwitch) {
  // mkdtemp writes the final name over the X characters, so it needs a buffer of its own that can
  // be changed, not a literal.
  std::string tmpl = (fs::temp_directory_path() / "qv-usbflag-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // A file made by ofstream has no execute permission, so this helper exists but cannot be run.
  // That tells a check for mere existence apart from one for an executable.
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::string helper;
    std::optional<nlohmann::json> setting;
    bool advertised;
  };
  // The first three rows fail on the helper with no setting stored; the last four share a good
  // helper and vary the setting, so only a stored false switches the feature off.
  const std::vector<Case> cases = {
      {"", std::nullopt, false},
      {(dir / "missing").string(), std::nullopt, false},
      {(dir / "not-executable").string(), std::nullopt, false},
      {"/bin/true", std::nullopt, true},
      {"/bin/true", true, true},
      {"/bin/true", false, false},
      {"/bin/true", "off", true}, // not a Boolean: the default holds
  };
  for (const Case& c : cases) {
    // Fresh settings for each row, so a value stored by one case cannot decide the next.
    Platform::MemorySettings settings;
    if (c.setting)
      settings.Set(Usb::kUsbRedirectionKey, *c.setting);
    EXPECT_EQ(UsbSharingFlag(c.helper, settings)(), c.advertised)
        << c.helper << " " << (c.setting ? c.setting->dump() : "none");
  }
  // Asked at every connect: the switch turned off later is seen.
  Platform::MemorySettings settings;
  // One flag function is made and asked twice. The second answer can change only if the function
  // reads the settings at each call instead of keeping the value from when it was made.
  auto flag = UsbSharingFlag("/bin/true", settings);
  EXPECT_TRUE(flag());
  settings.Set(Usb::kUsbRedirectionKey, false);
  EXPECT_FALSE(flag());
  fs::remove_all(dir);
}

TEST(UpdateHooks, MessageIsAWarningAlertWithOneOkButton) {
  struct Shown {
    std::string message, informative;
    std::vector<std::string> buttons;
  };
  std::vector<Shown> shown;
  auto show = UpdateMessageAlert([&](const std::string& message, const std::string& informative,
                                     const std::vector<std::string>& buttons,
                                     std::function<void(int)> done) {
    shown.push_back({message, informative, buttons});
    // Answers as if the user pressed the first button, so the wrapper's completion callback is run
    // too and must bear being called while the alert function is still on the stack.
    done(0);
  });
  show("You are on the latest version (2026-10-15-0001).");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "Quorvane");
  EXPECT_EQ(shown[0].informative, "You are on the latest version (2026-10-15-0001).");
  EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
  // A null alert must give a function that can still be called, not an empty one that would throw.
  UpdateMessageAlert(nullptr)("no alert: nothing happens");
}

TEST(UpdateHooks, RelaunchFlushesThenExecsWithThisRunsArguments) {
  std::vector<std::string> events;
  fs::path execd;
  std::vector<std::string> execArgs;
  // Captured by reference, so the same relaunch function serves for the successful run and the
  // failing one.
  bool fail = false;
  auto relaunch = UpdateRelaunch(
      {"--connect", "m-1"}, [&](std::string_view line) { events.emplace_back(line); },
      [&] { events.push_back("flush"); },
      [&](const fs::path& exe, const std::vector<std::string>& args, std::string* why) {
        events.push_back("exec");
        execd = exe;
        execArgs = args;
        if (fail)
          *why = "No such file or directory";
        return !fail;
      });
  relaunch("/home/u/.local/share/quorvane-stream/current/bin/quorvane");
  // The log line has to come before the flush and the flush before the exec: a successful exec
  // replaces the process, and lines still buffered then would be lost.
  EXPECT_EQ(events, (std::vector<std::string>{"[Update] relaunching into "
                                              "/home/u/.local/share/quorvane-stream/current/bin/"
                                              "quorvane",
                                              "flush", "exec"}));
  EXPECT_EQ(execd, "/home/u/.local/share/quorvane-stream/current/bin/quorvane");
  EXPECT_EQ(execArgs, (std::vector<std::string>{"--connect", "m-1"}));
  events.clear();
  fail = true;
  relaunch("/nowhere/quorvane");
  // The failing run logs, flushes and tries the exec as before, which makes three events; the
  // failure line is the fourth, at index 3.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], "[Update] relaunch failed: No such file or directory — carrying on with "
                       "the running build");
}

TEST(UpdateHooks, RealExecRefusesARelativePathAndTheAppCarriesOn) {
  std::vector<std::string> lines;
  // With no ExecFn given the real exec is used, and there is no flush function either. The path
  // must be one that is refused, since an exec that worked would replace the test program itself.
  auto relaunch = UpdateRelaunch(
      {}, [&](std::string_view l) { lines.emplace_back(l); }, nullptr);
  relaunch("current/bin/quorvane");
  // One line announces the relaunch and one reports the refusal. Getting this far shows that
  // control came back to the caller.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Update] relaunch failed: not an absolute path — carrying on with the "
                      "running build");
}

// The controller sees the stream's visibility through the program's observable: a held install
// waits while the video shows and goes in when it stops (inside the maintenance window).
TEST(UpdateHooks, ControllerFollowsTheVideoVisibility) {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  main.RunPending();
  Platform::ManualSerialQueue worker, timers;
  Platform::MemorySettings settings;
  Platform::FakeHttpClient http; // nothing is checked for here
  Platform::Observable<bool> visible(main, true);
  std::vector<std::string> lines;
  Support::UpdateServiceConfig service;
  service.currentVersion = kClientBuildVersion;
  // Members not named here, such as installRoot and optionalAccessToken, keep their defaults. The
  // fixed local time of 3 * 60 = 180 lies between 120 and 300 minutes, so the window is open and
  // visibility alone decides.
  auto updates = MakeProgramUpdates({.main = &main,
                                     .clock = &clock,
                                     .settings = &settings,
                                     .http = &http,
                                     .service = service,
                                     .optionalVideoVisible = &visible,
                                     .showMessage = [](const std::string&) {},
                                     .relaunch = [](const std::filesystem::path&) {},
                                     // inside 02:00-05:00
                                     .optionalLocalMinuteOfDay = [] { return 3 * 60; },
                                     .log = [&](std::string_view l) { lines.emplace_back(l); },
                                     .optionalWorker = &worker,
                                     .optionalTimers = &timers});
  EXPECT_FALSE(updates.ownedWorker) << "the given queues are used";
  int installs = 0;
  updates.controller->HoldInstall([&] { ++installs; }, "staged");
  main.RunPending();
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(lines.back(), "[Update] holding the install (staged) — a session is live");
  // The change reaches the controller through the main executor, so the install runs in the next
  // RunPending and not inside Set.
  visible.Set(false);
  main.RunPending();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(lines.back(), "[Update] installing the staged update — the session ended");
  // Ends the controller while everything its callbacks refer to is alive; installs is declared
  // after updates and would otherwise go out of scope before it.
  updates.controller.reset();
}

} // namespace
} // namespace Quorvane::Entry
