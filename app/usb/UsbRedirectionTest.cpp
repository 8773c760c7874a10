#include "app/usb/UsbRedirection.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbTestLog.h"

#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace Quorvane::Usb {
namespace UsbRedirectionTestLocal {
namespace {

using namespace Testing;
using Kind = UsbHelperState::Kind;

constexpr uint16_t kBoth = 0x0003;

struct Rig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue listQueue, serveQueue;
  Platform::MemorySettings settings;
  Platform::FakeServiceRegistry units;
  LogRecorder log;
  FakeRunner runner;
  FakeDaemon* daemon = nullptr; // owned by the controller once made
  FakeDaemon* daemonSpare = new FakeDaemon;
  FakeHotplug* hotplug = nullptr;
  std::function<void(UsbPlugEvent, bool)> plug;
  std::vector<std::string> asked;
  std::function<void(bool)> pendingAnswer;
  int socketPairResult = 0;
  std::unique_ptr<UsbRedirection> usb;
  std::shared_ptr<FakeLink> link;

  explicit Rig(UsbDaemonStatus status = UsbDaemonStatus::notRegistered,
               std::string helper = "/bin/true") {
    main.RunPending(); // this thread is the main one
    if (status == UsbDaemonStatus::enabled)
      units.units = {{kDaemonSocketUnit, Platform::UnitFileState::enabled},
                     {kDaemonServiceUnit, Platform::UnitFileState::disabled}};
    else if (status == UsbDaemonStatus::requiresApproval)
      units.units = {{kDaemonSocketUnit, Platform::UnitFileState::disabled},
                     {kDaemonServiceUnit, Platform::UnitFileState::disabled}};
    UsbRedirectionEnvironment env{.main = main,
                                  .settings = settings,
                                  .listQueue = listQueue,
                                  .serveQueue = serveQueue,
                                  .log = log.Fn(),
                                  .clock = clock};
    env.helperExecutable = helper;
    env.runner = &runner;
    env.daemonStatus = [this] { return ReadDaemonStatus(units, true); };
    env.optionalMakeDaemon = [this](std::function<void()> onLost) {
      daemon = daemonSpare;
      daemon->onServeLost = std::move(onLost);
      return std::unique_ptr<UsbDaemon>(daemonSpare);
    };
    env.bridge.log = log.Fn();
    env.sendHold.pause = [](std::chrono::milliseconds) {};
    env.confirmTakeover = [this](const std::string& message, std::function<void(bool)> answer) {
      asked.push_back(message);
      pendingAnswer = std::move(answer);
    };
    env.makeHotplug = [this](std::function<void(UsbPlugEvent, bool)> onEvent) {
      plug = std::move(onEvent);
      auto h = std::make_unique<FakeHotplug>();
      hotplug = h.get();
      return h;
    };
    env.optionalSocketPair = [this](int fds[2]) {
      if (socketPairResult != 0) {
        errno = EMFILE;
        return -1;
      }
      return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    };
    usb = std::make_unique<UsbRedirection>(std::move(env));
  }
  ~Rig() {
    usb.reset();
    if (!daemon)
      delete daemonSpare;
  }
  void Pump() {
    for (int i = 0; i < 20; ++i)
      if (listQueue.RunPending() + serveQueue.RunPending() + main.RunPending() == 0)
        break;
  }
  const UsbState& S() { return usb->Current(); }
  void Ready(std::vector<UsbDevice> devices = {Device("a"), Device("b")}) {
    runner.listing = ListingJson(devices);
    if (daemonSpare)
      daemonSpare->devices = devices;
    link = std::make_shared<FakeLink>(kBoth);
    usb->Negotiate(link, kBoth);
    Pump();
    ASSERT_EQ(S().sessionState, UsbSessionState::ready);
  }
};

// The listing's watchdog must end a helper that ignores SIGTERM too, and one that closes its
// output and then hangs before it exits: the listing queue would otherwise wait for it for good.
TEST(UsbProcessRunner, ListingWatchdogEndsAHelperThatHangs) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"ignores SIGTERM", "trap '' TERM; exec sleep 600"},
      {"closes its output, then hangs", "trap '' TERM; exec sleep 600 >&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/qv-usbr.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pidFile = std::string(dir) + "/pid";
    LogRecorder log;
    UsbProcessRunner runner(log.Fn());
    auto listing = std::async(std::launch::async, [&] {
      return runner.Enumerate("/bin/sh", {"-c", "echo $$ > " + pidFile + "; " + c.script},
                              std::chrono::milliseconds(200));
    });
    bool ended = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the listing still waits for the helper";
    if (!ended) { // unblock the runner so that the test can end
      int pid = 0;
      std::ifstream(pidFile) >> pid;
      if (pid > 0)
        kill(pid, SIGKILL);
    }
    EXPECT_FALSE(listing.get());
    EXPECT_EQ(log.Count("[USB] enumerate exited "), 1u);
    std::filesystem::remove_all(dir);
  }
}

// Signals arriving while the listing waits (a desktop's SIGCHLD, say) must not turn the wait into
// a read without a deadline.
TEST(UsbProcessRunner, ListingWatchdogHoldsWhileSignalsInterruptTheWait) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
  char dir[] = "/tmp/qv-usbr.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pidFile = std::string(dir) + "/pid";
  LogRecorder log;
  UsbProcessRunner runner(log.Fn());
  std::promise<pthread_t> waiter;
  auto listing = std::async(std::launch::async, [&] {
    waiter.set_value(pthread_self());
    return runner.Enumerate("/bin/sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 600"},
                            std::chrono::milliseconds(300));
  });
  pthread_t thread = waiter.get_future().get();
  // Once the helper has written its pid the runner waits in its poll: one signal then, and the
  // wait must still end at its deadline with nothing more to wake it.
  bool ended = false, signalled = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    if (!signalled && std::filesystem::exists(pidFile)) {
      pthread_kill(thread, SIGUSR2);
      signalled = true;
    }
    ended = listing.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  }
  EXPECT_TRUE(ended) << "an interrupted wait fell through to a read without a deadline";
  if (!ended) {
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    if (pid > 0)
      kill(pid, SIGKILL);
  }
  EXPECT_FALSE(listing.get());
  sigaction(SIGUSR2, &old, nullptr);
  std::filesystem::remove_all(dir);
}

// A USB packet from the server meets a full session send queue: it is held and sent once there
// is room; a queue that stays full detaches the server with a log line, never a silent drop.
TEST(UsbRedirection, PacketsForTheMachineWaitForRoomOrDetachTheServer) {
  Rig rig;
  rig.Ready();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  rig.usb->Bridge()->Attach(fds[1]);
  auto frame = [](uint8_t fill) {
    std::vector<uint8_t> f(8 + 16, fill);
    const uint32_t head[2] = {UsbBridge::kFrameMagic, 16};
    std::memcpy(f.data(), head, sizeof head);
    return f;
  };
  {
    std::lock_guard<std::mutex> lock(rig.link->mutex);
    rig.link->outcomes = {UsbSendOutcome::queueFull, UsbSendOutcome::queueFull,
                          UsbSendOutcome::queueFull};
  }
  auto f1 = frame(0x11);
  ASSERT_EQ(write(fds[0], f1.data(), f1.size()), ssize_t(f1.size()));
  ASSERT_EQ(rig.link->WaitSent(1), 1u);
  {
    std::lock_guard<std::mutex> lock(rig.link->mutex);
    EXPECT_EQ(rig.link->attempts, 4);
    EXPECT_EQ(rig.link->sent[0].back(), 0x11);
    rig.link->otherwise = UsbSendOutcome::queueFull;
  }
  auto f2 = frame(0x22);
  ASSERT_EQ(write(fds[0], f2.data(), f2.size()), ssize_t(f2.size()));
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0) << "the server's connection is cut";
  EXPECT_EQ(rig.link->SentCount(), 1u);
  EXPECT_EQ(rig.log.Count("[USB] the session did not take a USB packet within 5000 ms; "
                          "detaching the USB server"),
            1u);
  close(fds[0]);
}

// A server told to stop sends the machine a departure for each device over its connection: the
// connection outlives the stop until the server closes it, and is cut at the exit wait's limit
// if the server lingers.
TEST(UsbRedirection, AStoppedServerKeepsItsConnectionForItsLastWords) {
  Rig rig(UsbDaemonStatus::enabled);
  rig.Ready();
  UsbServeResult ok;
  ok.ok = true;
  ok.served = {"a"};
  rig.daemonSpare->reply = ok;
  rig.daemonSpare->keepEnd = true;
  rig.usb->SetDevice("a", true);
  rig.Pump();
  const int end = rig.daemonSpare->kept;
  ASSERT_GE(end, 0);
  ASSERT_TRUE(Eventually([&] { return rig.usb->Bridge()->Attached(); }));
  rig.usb->SetDevice("a", false);
  rig.Pump();
  EXPECT_EQ(rig.daemonSpare->stops, 1);
  std::vector<uint8_t> departure(8 + 12 + 250, 0);
  const uint32_t head[2] = {UsbBridge::kFrameMagic, 12 + 250};
  std::memcpy(departure.data(), head, sizeof head);
  departure[8 + 4] = 13;
  ASSERT_EQ(send(end, departure.data(), departure.size(), MSG_NOSIGNAL), ssize_t(departure.size()))
      << "the connection was cut at the stop";
  ASSERT_EQ(rig.link->WaitSent(1), 1u) << "the departure did not reach the machine";
  pollfd p{end, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the connection was cut before the server closed it";
  rig.main.Advance(std::chrono::milliseconds(5000));
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char c;
  EXPECT_EQ(read(end, &c, 1), 0) << "a lingering server's connection is cut at the limit";
  close(end);
}

// The session moves to another connection (a failover or a renewal) while a device is served:
// what was in flight may have gone down with the old one either way, so the device is served
// again, and the old server's departure makes the machine drop what it still waits for. The move
// shows on the next packet either way (the server's heartbeat at the latest); packets on the
// same connection change nothing, and a move the path restoration already served again for is
// not served a second time.
TEST(UsbRedirection, ServesAgainWhenThePacketsShowTheSessionMoved) {
  enum class Seen { byServerFrame, byMachinePacket };
  for (Seen seen : {Seen::byServerFrame, Seen::byMachinePacket}) {
    SCOPED_TRACE(seen == Seen::byServerFrame ? "a server frame" : "a machine packet");
    Rig rig;
    rig.Ready();
    rig.usb->SetDevice("a", true);
    ASSERT_EQ(rig.runner.launches.size(), 1u);
    // The server's end of the bridge; each helper launched gets a connection of its own.
    int server = -1;
    auto connect = [&] {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      if (server >= 0)
        close(server);
      server = fds[0];
      rig.usb->Bridge()->Attach(fds[1]);
    };
    connect();
    std::vector<uint8_t> heartbeat(8 + 28, 0);
    const uint32_t head[2] = {UsbBridge::kFrameMagic, 28};
    std::memcpy(heartbeat.data(), head, sizeof head);
    const std::vector<uint8_t> request(44, 0x5A);
    size_t sent = 0;
    auto packet = [&] {
      if (seen == Seen::byMachinePacket) {
        rig.link->sink(request);
        return;
      }
      ASSERT_EQ(send(server, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL),
                ssize_t(heartbeat.size()));
      ASSERT_EQ(rig.link->WaitSent(++sent), sent);
    };
    packet();
    rig.Pump();
    EXPECT_TRUE(rig.runner.terminated.empty()) << "served again without a move";

    rig.link->replaced = 1;
    packet();
    ASSERT_TRUE(Eventually([&] {
      rig.Pump();
      return rig.runner.terminated.size() == 1;
    }));
    EXPECT_EQ(rig.log.Count("[USB] the session moved to another connection; serving the "
                            "selected devices again"),
              1u);
    rig.runner.launches[0].onExit({15, true});
    rig.Pump();
    ASSERT_EQ(rig.runner.launches.size(), 2u);
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    connect();
    packet();
    rig.Pump();
    EXPECT_EQ(rig.runner.terminated.size(), 1u) << "served again for the same move";

    // A renewal: the restoration serves again first, and the packets after it find nothing new.
    rig.link->replaced = 2;
    rig.usb->ReattachAfterPathRestore();
    EXPECT_EQ(rig.runner.terminated.size(), 2u);
    packet();
    rig.Pump();
    EXPECT_EQ(rig.runner.terminated.size(), 2u);
    EXPECT_EQ(rig.log.Count("[USB] the session moved to another connection"), 1u);

    // A failover whose packets show the move before the session's own word of it: that word
    // finds the devices served on the new connection already.
    rig.link->replaced = 3;
    packet();
    ASSERT_TRUE(Eventually([&] {
      rig.Pump();
      return rig.log.Count("[USB] the session moved to another connection") == 2;
    }));
    rig.usb->ReattachAfterPathRestore();
    rig.Pump();
    EXPECT_EQ(rig.log.Count("[USB] path restored"), 1u) << "served twice for one move";
    close(server);
  }
  // Nothing served: a move leaves the helper alone.
  Rig rig;
  rig.Ready();
  rig.link->replaced = 1;
  rig.link->sink(std::vector<uint8_t>(44, 0x5A));
  rig.Pump();
  EXPECT_TRUE(rig.runner.launches.empty());
  EXPECT_EQ(rig.log.Count("[USB] the session moved"), 0u);
}

// A move takes the devices off the machine: the person hears that they were served again, and
// hears it when that serve fails, whichever side saw the move.
TEST(UsbRedirection, TellsWhetherTheDevicesCameBackAfterAMove) {
  for (bool byPackets : {false, true}) {
    SCOPED_TRACE(byPackets ? "seen by a packet" : "told by the session");
    Rig rig;
    rig.Ready();
    rig.usb->SetDevice("a", true);
    ASSERT_EQ(rig.runner.launches.size(), 1u);
    rig.link->replaced = 1;
    if (byPackets)
      rig.usb->ConnectionReplaced();
    else
      rig.usb->ReattachAfterPathRestore();
    rig.Pump();
    ASSERT_TRUE(rig.S().notice);
    EXPECT_EQ(rig.S().notice->first, "USB devices attached again");
    rig.runner.launches[0].onExit({15, true});
    rig.Pump();
    ASSERT_EQ(rig.runner.launches.size(), 2u);
    rig.runner.launches[1].onExit({1, false});
    rig.Pump();
    ASSERT_TRUE(rig.S().notice);
    EXPECT_EQ(rig.S().notice->first, "USB devices not attached again");
    EXPECT_EQ(rig.S().helperState.kind, UsbHelperState::Kind::failed);
  }
}

TEST(UsbRedirection, NegotiationOutcomes) {
  struct Case {
    uint16_t client, host;
    bool helper;
    UsbSessionState state;
  } cases[] = {
      {0x0003, 0x0003, true, UsbSessionState::ready},
      {0x0001, 0x0003, true, UsbSessionState::notAdvertised},
      {0x0003, 0x0001, true, UsbSessionState::hostDeclined},
      {0x0003, 0x0003, false, UsbSessionState::none},
  };
  for (const auto& c : cases) {
    Rig rig(UsbDaemonStatus::notRegistered, c.helper ? "/bin/true" : "/nonexistent/helper");
    auto link = std::make_shared<FakeLink>(c.client);
    rig.usb->Negotiate(link, c.host);
    rig.Pump();
    EXPECT_EQ(rig.S().sessionState, c.state) << c.client << " " << c.host;
    EXPECT_EQ(bool(link->sink), c.state == UsbSessionState::ready);
    EXPECT_EQ(rig.hotplug != nullptr, c.state == UsbSessionState::ready);
  }
  // The advertised bit: helper present and the switch on.
  Platform::MemorySettings s;
  EXPECT_TRUE(UsbRedirection::IsEnabledByUser("/bin/true", s));
  s.Set(kUsbRedirectionKey, false);
  EXPECT_FALSE(UsbRedirection::IsEnabledByUser("/bin/true", s));
  s.Set(kUsbRedirectionKey, true);
  EXPECT_FALSE(UsbRedirection::IsEnabledByUser("/nonexistent/helper", s));
}

TEST(UsbRedirection, SessionEndKeepsSelectionAndForgetsChoicesOnUserDisconnect) {
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  ASSERT_EQ(rig.runner.launches.size(), 1u);
  EXPECT_EQ(rig.runner.launches[0].args,
            (std::vector<std::string>{"--serve", "--bridge-socket", rig.usb->Bridge()->Path(),
                                      "--device", "a"}));
  EXPECT_EQ(rig.S().helperState.kind, Kind::running);
  rig.usb->EndSession(false);
  EXPECT_EQ(rig.S().sessionState, UsbSessionState::none);
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
  EXPECT_EQ(rig.runner.terminated, std::vector<pid_t>{4000});
  EXPECT_FALSE(rig.link->sink);
  rig.runner.launches[0].onExit({15, true});
  rig.Pump();
  // The next session serves the kept selection at once.
  rig.Ready();
  EXPECT_EQ(rig.runner.launches.size(), 2u);
  rig.usb->MarkOrgBlocked();
  EXPECT_EQ(rig.S().sessionState, UsbSessionState::orgBlocked);
}

TEST(UsbRedirection, HelperExitStates) {
  struct Case {
    HelperExit exit;
    UsbHelperState state;
    bool selectionKept;
    const char* line;
  } cases[] = {
      {{0, false}, {Kind::idle, 0}, true, "[USB] helper exited status=0"},
      {{1, false}, UsbHelperState::Failed(1), true, "[USB] helper exited status=1"},
      {{2, false}, {Kind::heldBySystem, 0}, false, "[USB] helper exited status=2"},
      {{9, true}, UsbHelperState::Failed(9), true, "[USB] helper exited status=9 (signal)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.Ready();
    rig.usb->SetDevice("a", true);
    ASSERT_EQ(rig.runner.launches.size(), 1u);
    rig.runner.launches[0].onExit(c.exit);
    rig.Pump();
    EXPECT_EQ(rig.S().helperState, c.state) << c.line;
    EXPECT_EQ(rig.S().selected.size(), c.selectionKept ? 1u : 0u) << c.line;
    EXPECT_EQ(rig.log.Count(c.line), 1u) << c.line;
  }
  // A newer serve waits for the helper it replaces; that helper's exit changes nothing else.
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  rig.usb->SetDevice("b", true);
  EXPECT_EQ(rig.runner.launches.size(), 1u);
  rig.runner.launches[0].onExit({1, false});
  rig.Pump();
  ASSERT_EQ(rig.runner.launches.size(), 2u);
  EXPECT_EQ(rig.S().helperState.kind, Kind::running);
  // The helper's lines are logged with its prefix.
  rig.runner.lastOnLine("device 1 (b) captured");
  EXPECT_EQ(rig.log.Count("[USB/helper] device 1 (b) captured"), 1u);
  // A helper that writes without end has a burst of its lines copied per window, and the count
  // of the rest once the window has passed.
  for (int i = 0; i < 100000; ++i)
    rig.runner.lastOnLine("unhandled packet type 77");
  EXPECT_EQ(rig.log.Count("[USB/helper] unhandled packet type 77"),
            size_t(UsbLineBudget::kBurst - 1));
  rig.clock.Advance(UsbLineBudget::kWindow);
  rig.runner.lastOnLine("unhandled packet type 77");
  EXPECT_EQ(rig.log.Count("[USB/helper] " + std::to_string(100000 - UsbLineBudget::kBurst + 1) +
                          " more lines like these not copied"),
            1u);
  // Removing the last device stops serving and shows idle.
  rig.usb->SetDevice("a", false);
  rig.usb->SetDevice("b", false);
  EXPECT_EQ(rig.S().helperState.kind, Kind::idle);
  // The serve of "b" alone was still waiting for the helper of both: it never started.
  EXPECT_EQ(rig.runner.terminated.size(), 2u);
  EXPECT_EQ(rig.runner.launches.size(), 2u);
}

TEST(UsbRedirection, LocalFailuresShowFailedAndKeepSelection) {
  Rig rig;
  rig.Ready();
  rig.runner.failLaunch = true;
  rig.usb->SetDevice("a", true);
  EXPECT_EQ(rig.S().helperState, UsbHelperState::Failed(-1));
  EXPECT_EQ(rig.log.LevelOf("[USB] helper launch failed: No such file"), CSLevel::error);
  EXPECT_EQ(rig.S().selected.size(), 1u);

  Rig daemonRig(UsbDaemonStatus::enabled);
  daemonRig.Ready();
  daemonRig.socketPairResult = -1;
  daemonRig.usb->SetDevice("a", true);
  daemonRig.Pump();
  // Nothing is served without the pair, and nothing pretends to run.
  EXPECT_EQ(daemonRig.S().helperState, UsbHelperState::Failed(-1));
  EXPECT_TRUE(daemonRig.daemonSpare->served.empty());
  EXPECT_EQ(daemonRig.log.Count("[USB] socketpair failed errno=24"), 1u);
  EXPECT_EQ(daemonRig.log.Count("daemon asked to serve"), 0u);
}

TEST(UsbRedirection, DaemonServeReplies) {
  struct Case {
    std::optional<UsbServeResult> reply;
    UsbHelperState state;
    std::set<std::string> selected;
  };
  UsbServeResult ok;
  ok.ok = true;
  ok.served = {"a"};
  ok.refused = {{"b", "held by usbhid"}};
  UsbServeResult busy;
  busy.code = 3;
  busy.busy = true;
  UsbServeResult none;
  none.code = 2;
  UsbServeResult other;
  other.code = 1;
  Case cases[] = {
      {ok, {Kind::running, 0}, {"a"}},
      {busy, {Kind::busy, 0}, {"a", "b"}},
      {none, {Kind::refused, 0}, {}},
      {other, UsbHelperState::Failed(1), {"a", "b"}},
      {std::nullopt, {Kind::serviceStopped, 0}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Rig rig(UsbDaemonStatus::enabled);
    rig.Ready();
    rig.daemonSpare->reply = c.reply;
    rig.usb->SetDevice("a", true);
    rig.usb->SetDevice("b", true);
    // The second serve waits for the first one's connection to end, on the bridge's thread.
    ASSERT_TRUE(Eventually([&] {
      rig.Pump();
      return rig.daemonSpare->served.size() == 2;
    }));
    EXPECT_EQ(rig.daemonSpare->served.back(), (std::vector<std::string>{"a", "b"}));
    // The first serve was still queued when the second selection stopped it: a stop ahead of
    // it would find nothing to stop.
    EXPECT_EQ(rig.daemonSpare->calls, (std::vector<std::string>{"serve", "stop", "serve"}));
    EXPECT_TRUE(rig.daemonSpare->fdWasSocket.back());
    EXPECT_EQ(rig.S().helperState, c.state);
    EXPECT_EQ(rig.S().selected, c.selected);
    EXPECT_TRUE(rig.runner.launches.empty());
  }
}

TEST(UsbRedirection, DaemonLossReportedOnceAndRouteChanges) {
  Rig rig(UsbDaemonStatus::enabled);
  rig.Ready();
  UsbServeResult ok;
  ok.ok = true;
  ok.served = {"a"};
  rig.daemonSpare->reply = ok;
  rig.usb->SetDevice("a", true);
  rig.Pump();
  ASSERT_EQ(rig.S().helperState.kind, Kind::running);
  rig.daemonSpare->onServeLost();
  rig.daemonSpare->onServeLost();
  rig.Pump();
  EXPECT_EQ(rig.S().helperState.kind, Kind::serviceStopped);
  EXPECT_EQ(rig.log.Count("[USB] daemon connection lost while serving"), 1u);
  // An administrator disables the socket: the next activation moves serving to the helper.
  rig.units.units[kDaemonSocketUnit] = Platform::UnitFileState::disabled;
  rig.usb->AppActivated();
  rig.Pump();
  EXPECT_EQ(rig.S().daemonStatus, UsbDaemonStatus::requiresApproval);
  EXPECT_EQ(rig.S().approvalCommand, kDaemonEnableCommand);
  EXPECT_EQ(rig.log.Count("[USB] serving through the user-level helper"), 1u);
  EXPECT_EQ(rig.runner.launches.size(), 1u);
  // Turning the switch off stops the helper and forgets the selection; the session stays.
  rig.usb->SetEnabled(false);
  EXPECT_EQ(rig.S().selected.size(), 0u);
  EXPECT_EQ(rig.runner.terminated.back(), rig.runner.launches[0].pid);
  EXPECT_EQ(rig.S().sessionState, UsbSessionState::ready);
  EXPECT_EQ(rig.settings.Get(kUsbRedirectionKey), nlohmann::json(false));
}

TEST(UsbRedirection, ListingsCoalesceAndFallBack) {
  Rig rig(UsbDaemonStatus::enabled);
  rig.daemonSpare->devices = std::vector<UsbDevice>{Device("a")};
  int calls = 0;
  rig.usb->RefreshDevices([&] { ++calls; });
  for (int i = 0; i < 3; ++i)
    rig.usb->RefreshDevices([&] { ++calls; });
  rig.Pump();
  EXPECT_EQ(rig.daemonSpare->enumerations, 2); // one more, not three
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(rig.S().devices.size(), 1u);
  EXPECT_FALSE(rig.S().listing);
  // The daemon stops answering: the helper lists, warned once, and is used from then on.
  rig.daemonSpare->devices.reset();
  rig.runner.listing = ListingJson({Device("a"), Device("c")});
  rig.usb->RefreshDevices();
  rig.Pump();
  rig.usb->RefreshDevices();
  rig.Pump();
  EXPECT_EQ(rig.daemonSpare->enumerations, 3);
  EXPECT_EQ(rig.runner.enumerations, 2);
  EXPECT_EQ(rig.runner.enumerateArgs, (std::vector<std::string>{"--enumerate", "--json"}));
  EXPECT_EQ(rig.log.Count("[USB] daemon unreachable - using the user-level helper"), 1u);
  EXPECT_EQ(rig.S().devices.size(), 2u);
  // A failed listing keeps the last devices and says so; unreadable output is logged.
  rig.runner.listing = std::string(R"([{"id":"a"},"b"])");
  rig.usb->RefreshDevices();
  rig.Pump();
  EXPECT_TRUE(rig.S().listFailed);
  EXPECT_EQ(rig.S().devices.size(), 2u);
  EXPECT_EQ(rig.log.Count("[USB] enumerate output unreadable: "), 1u);
}

// A helper that ignores SIGTERM does not hold the next serve for good: after the wait's limit the
// new helper starts anyway, with a log line.
TEST(UsbRedirection, ServingAgainWaitsForTheOldHelperBounded) {
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  rig.usb->SetDevice("b", true);
  EXPECT_EQ(rig.runner.terminated, std::vector<pid_t>{4000});
  rig.main.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(rig.runner.launches.size(), 1u);
  rig.main.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.runner.launches.size(), 2u);
  EXPECT_EQ(rig.log.Count("[USB] helper pid 4000 still running after 5000 ms; serving anyway"), 1u);
  // Its exit when it finally comes starts nothing more.
  rig.runner.launches[0].onExit({9, true});
  rig.Pump();
  EXPECT_EQ(rig.runner.launches.size(), 2u);
  EXPECT_EQ(rig.S().helperState.kind, Kind::running);
}

// The daemon enabled while a helper serves moves serving to the daemon; the daemon could not
// capture what the old helper still holds and would refuse it, dropping it from the selection,
// so it is asked only once that helper has gone (or at the wait's limit).
TEST(UsbRedirection, ServingMovedToTheDaemonWaitsForTheOldHelper) {
  for (bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "the helper exits" : "the helper lingers");
    Rig rig(UsbDaemonStatus::requiresApproval);
    rig.Ready();
    UsbServeResult ok;
    ok.ok = true;
    ok.served = {"a"};
    rig.daemonSpare->reply = ok;
    rig.usb->SetDevice("a", true);
    ASSERT_EQ(rig.runner.launches.size(), 1u);
    rig.units.units[kDaemonSocketUnit] = Platform::UnitFileState::enabled;
    rig.usb->AppActivated();
    rig.Pump();
    EXPECT_EQ(rig.runner.terminated, std::vector<pid_t>{rig.runner.launches[0].pid});
    EXPECT_TRUE(rig.daemonSpare->served.empty()) << "asked while the old helper holds the device";
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    if (exits)
      rig.runner.launches[0].onExit({15, true});
    else
      rig.main.Advance(std::chrono::milliseconds(5000));
    rig.Pump();
    EXPECT_EQ(rig.daemonSpare->served, std::vector<std::vector<std::string>>{{"a"}});
    EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    EXPECT_EQ(rig.runner.launches.size(), 1u);
  }
}

// Serving again through the daemon: its stopped session tells the machine the devices have gone
// over the old connection and then closes it, and only then is the next serve asked for (the
// new connection would cut the old one). A session that keeps its connection past the wait's
// limit has it cut, and the serve goes ahead.
TEST(UsbRedirection, ServingAgainThroughTheDaemonWaitsForItsOldConnection) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the daemon closes its end" : "the daemon lingers");
    Rig rig(UsbDaemonStatus::enabled);
    rig.Ready();
    UsbServeResult ok;
    ok.ok = true;
    ok.served = {"a"};
    rig.daemonSpare->reply = ok;
    rig.daemonSpare->keepEnd = true;
    rig.usb->SetDevice("a", true);
    rig.Pump();
    const int end = rig.daemonSpare->kept;
    ASSERT_GE(end, 0);
    rig.usb->SetDevice("b", true);
    rig.Pump();
    EXPECT_EQ(rig.daemonSpare->stops, 1);
    EXPECT_EQ(rig.daemonSpare->served.size(), 1u) << "asked while the old connection was open";
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    if (closes) {
      std::vector<uint8_t> departure(8 + 12 + 250, 0);
      const uint32_t head[2] = {UsbBridge::kFrameMagic, 12 + 250};
      std::memcpy(departure.data(), head, sizeof head);
      departure[8 + 4] = 13;
      ASSERT_EQ(send(end, departure.data(), departure.size(), MSG_NOSIGNAL),
                ssize_t(departure.size()));
      close(end);
      ASSERT_TRUE(Eventually([&] {
        rig.Pump();
        return rig.daemonSpare->served.size() == 2;
      }));
      EXPECT_EQ(rig.link->SentCount(), 1u) << "the departure came after the next serve";
    } else {
      rig.main.Advance(std::chrono::milliseconds(5000));
      rig.Pump();
      EXPECT_EQ(rig.daemonSpare->served.size(), 2u);
      EXPECT_EQ(rig.log.Count("[USB] the daemon's stopped session still held its connection after "
                              "5000 ms; cutting it and serving anyway"),
                1u);
      pollfd p{end, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1);
      char c;
      EXPECT_EQ(read(end, &c, 1), 0) << "the lingering connection is cut";
      close(end);
    }
    EXPECT_EQ(rig.daemonSpare->served.back(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    close(rig.daemonSpare->kept);
  }
}

TEST(UsbRedirection, DeviceGoneFromListingIsReleased) {
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  rig.usb->SetDevice("b", true);
  rig.runner.launches[0].onExit({15, true});
  rig.Pump();
  ASSERT_EQ(rig.runner.launches.size(), 2u);
  rig.runner.listing = ListingJson({Device("b")});
  rig.usb->RefreshDevices();
  rig.Pump();
  rig.runner.launches[1].onExit({15, true});
  rig.Pump();
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"b"});
  ASSERT_EQ(rig.runner.launches.size(), 3u);
  EXPECT_EQ(rig.runner.launches[2].args.back(), "b");
  EXPECT_EQ(rig.log.Count("[USB] 1 devices listed, 1 capturable"), 1u);
}

// The server ends by itself when its device was pulled out: the person is told over the stream,
// and the drive, gone from the listing, is no longer selected. Allowing USB access without the
// service installed says so.
TEST(UsbRedirection, ADeviceThatWentAwayIsToldAndDeselected) {
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  ASSERT_EQ(rig.runner.launches.size(), 1u);
  rig.runner.listing = ListingJson({Device("b")});
  rig.runner.launches[0].onExit({0, false});
  rig.Pump();
  ASSERT_TRUE(rig.S().notice);
  EXPECT_EQ(rig.S().notice->first, "USB device disconnected");
  EXPECT_TRUE(rig.S().selected.empty());
  rig.main.Advance(UsbRedirection::kNoticeTime);
  rig.Pump();
  EXPECT_FALSE(rig.S().notice);
  rig.usb->OpenDaemonApproval();
  ASSERT_TRUE(rig.S().notice);
  EXPECT_EQ(rig.S().notice->first, "USB service not installed");
}

TEST(UsbRedirection, PlugPrompts) {
  Rig rig;
  UsbDevice kbd = Device("0x01300000", true, true);
  rig.Ready({Device("0x01100000"), Device("0x01200000"), kbd});
  auto plug = [&](uint32_t location, bool added, bool hub = false) {
    UsbPlugEvent e;
    e.locationId = location;
    e.name = "Stick";
    e.isHub = hub;
    rig.plug(e, added);
    rig.Pump();
  };
  // A hub is ignored altogether.
  size_t lines = rig.log.Lines().size();
  plug(0x01400000, true, true);
  EXPECT_EQ(rig.log.Lines().size(), lines);
  // A keyboard is never offered.
  plug(0x01300000, true);
  EXPECT_FALSE(rig.S().plugPrompt);
  // A disk is; unanswered for 8 s it counts as declined and is not offered again.
  plug(0x01100000, true);
  ASSERT_TRUE(rig.S().plugPrompt);
  EXPECT_EQ(*rig.S().plugPrompt, (UsbPlugPrompt{"0x01100000", "Disk", 0x01100000}));
  EXPECT_EQ(rig.log.Count("[USB] arrived: Stick location=0x1100000"), 1u);
  rig.main.Advance(std::chrono::milliseconds(7999));
  EXPECT_TRUE(rig.S().plugPrompt);
  rig.main.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.S().plugPrompt);
  EXPECT_EQ(rig.log.Count("[USB] plug prompt for 0x01100000: not now"), 1u);
  plug(0x01100000, true);
  EXPECT_FALSE(rig.S().plugPrompt);
  // Unplugging the device whose prompt is shown dismisses it.
  plug(0x01200000, true);
  ASSERT_TRUE(rig.S().plugPrompt);
  plug(0x01200000, false);
  EXPECT_FALSE(rig.S().plugPrompt);
  // Connect selects it; a user disconnect forgets the declines.
  plug(0x01200000, true);
  rig.usb->AnswerPlugPrompt(true);
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"0x01200000"});
  rig.usb->EndSession(true);
  rig.Ready({Device("0x01100000"), Device("0x01200000")});
  plug(0x01100000, true);
  EXPECT_TRUE(rig.S().plugPrompt);
}

TEST(UsbRedirection, TakeoverAskedOnceOnTheDaemonRoute) {
  Rig rig(UsbDaemonStatus::enabled);
  UsbServeResult ok;
  ok.ok = true;
  rig.daemonSpare->reply = ok;
  rig.Ready({Device("a", true, false, true, ""), Device("b")});
  rig.usb->SetDevice("a", true);
  rig.Pump();
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_EQ(rig.asked[0], "This USB device will be disconnected from this computer while it is "
                          "in use on the remote machine.");
  EXPECT_TRUE(rig.S().selected.empty());
  rig.pendingAnswer(false);
  EXPECT_EQ(rig.log.Count("[USB] takeover of a cancelled"), 1u);
  rig.usb->SetDevice("a", true);
  rig.Pump();
  rig.pendingAnswer(true);
  rig.Pump();
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
  rig.usb->SetDevice("a", false);
  rig.usb->SetDevice("a", true);
  rig.Pump();
  EXPECT_EQ(rig.asked.size(), 2u); // confirmed once, not asked again
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
  rig.usb->SetDevice("b", true); // neither takeover nor hid: never asked
  EXPECT_EQ(rig.asked.size(), 2u);
}

TEST(UsbRedirection, DaemonRegistrationFromUnitFiles) {
  Platform::FakeServiceRegistry units;
  using U = Platform::UnitFileState;
  struct Case {
    bool helper;
    std::map<std::string, U> units;
    UsbDaemonStatus status;
  } cases[] = {
      {false,
       {{kDaemonSocketUnit, U::enabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::unavailable},
      {true, {}, UsbDaemonStatus::notRegistered},
      {true, {{kDaemonSocketUnit, U::enabled}}, UsbDaemonStatus::notRegistered},
      {true,
       {{kDaemonSocketUnit, U::disabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::requiresApproval},
      {true,
       {{kDaemonSocketUnit, U::enabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::enabled},
      {true,
       {{kDaemonSocketUnit, U::masked}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::unavailable},
  };
  for (const auto& c : cases) {
    units.units = c.units;
    EXPECT_EQ(ReadDaemonStatus(units, c.helper), c.status) << ToString(c.status);
  }
  // Not registered: the menu offers access while a device cannot be captured; asking never
  // escalates, it names the administrator's command.
  Rig rig;
  rig.Ready({Device("a", false)});
  EXPECT_TRUE(rig.S().shouldOfferDaemonAccess);
  rig.usb->OpenDaemonApproval();
  EXPECT_EQ(rig.log.Count("[USB] daemon register: its units are not installed"), 1u);
  rig.units.units = {{kDaemonSocketUnit, U::disabled}, {kDaemonServiceUnit, U::disabled}};
  rig.usb->OpenDaemonApproval();
  EXPECT_EQ(rig.S().daemonStatus, UsbDaemonStatus::requiresApproval);
  EXPECT_FALSE(rig.S().shouldOfferDaemonAccess);
  EXPECT_EQ(rig.log.Count(std::string("[USB] daemon approval: an administrator runs ") +
                          kDaemonEnableCommand),
            1u);
}

} // namespace
} // namespace UsbRedirectionTestLocal
} // namespace Quorvane::Usb
