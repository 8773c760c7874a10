// The USB redirection controller: the helper's listing watchdog, packets that wait for room in
// the session's queue, a stopped server's last words, serving again after the session moved,
// negotiation, the session's end, and the helper's exit states and local failures.

#include "app/usb/UsbRedirection.h"
#include "app/usb/testing/RedirectionRig.h"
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
using Rig = RedirectionRig;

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
    const uint32_t head[2] = {Usb::kFrameMagic, 16};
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
  const uint32_t head[2] = {Usb::kFrameMagic, 12 + 250};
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
    const uint32_t head[2] = {Usb::kFrameMagic, 28};
    std::memcpy(heartbeat.data(), head, sizeof head);
    const std::vector<uint8_t> request(44, 0x5A);
    size_t sent = 0;
    auto packet = [&] {
      if (seen == Seen::byMachinePacket) {
        rig.usb->Inbound()->Receive(request);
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
  rig.usb->Inbound()->Receive(std::vector<uint8_t>(44, 0x5A));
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
    EXPECT_EQ(rig.usb->Inbound()->Routed(), c.state == UsbSessionState::ready);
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
  EXPECT_FALSE(rig.usb->Inbound()->Routed());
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

} // namespace
} // namespace UsbRedirectionTestLocal
} // namespace Quorvane::Usb
