/*
 * Work posted to the rig's executor and queues waits until a test pumps them, so the test decides
 * when it runs. The environment's callbacks capture the rig and store what the controller hands
 * over, such as the hotplug callback and the takeover answer, in fields the test can read or fire.
 * Ready fills the fakes' device lists, negotiates a link and pumps.
 */
#pragma once
// The USB redirection controller on a manual executor and queues, with a fake helper runner,
// daemon, hotplug source and stream link, and the unit files of a service registry in memory.

#include "app/usb/UsbRedirection.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbTestLog.h"

#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/services/testing/FakeServiceRegistry.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace Quorvane::Usb::Testing {

// The stream link's and the machine's USB capabilities both.
inline constexpr uint16_t kBoth = 0x0003;

struct RedirectionRig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::ManualSerialQueue listQueue, serveQueue;
  Platform::MemorySettings settings;
  Platform::FakeServiceRegistry units;
  LogRecorder log;
  FakeRunner runner;
  FakeDaemon* daemon = nullptr; // owned by the controller once made
  // Made up front so a test can prepare it before the controller asks for a daemon. The rig owns
  // it until then.
  FakeDaemon* daemonSpare = new FakeDaemon;
  FakeHotplug* hotplug = nullptr;
  std::function<void(UsbPlugEvent, bool)> plug;
  std::vector<std::string> asked;
  // Holds the latest answer only; a further question replaces it, while asked keeps every message.
  std::function<void(bool)> pendingAnswer;
  int socketPairResult = 0;
  std::unique_ptr<UsbRedirection> usb;
  std::shared_ptr<FakeLink> link;

  explicit RedirectionRig(UsbDaemonStatus status = UsbDaemonStatus::notRegistered,
                          std::string helper = "/bin/true") {
    main.RunPending(); // this thread is the main one
    // The status is not injected but read back from these unit files. Only the socket unit differs
    // between the two cases; any other status leaves the registry empty.
    if (status == UsbDaemonStatus::enabled)
      units.units = {{kDaemonSocketUnit, Platform::UnitFileState::enabled},
                     {kDaemonServiceUnit, Platform::UnitFileState::disabled}};
    else if (status == UsbDaemonStatus::requiresApproval)
      units.units = {{kDaemonSocketUnit, Platform::UnitFileState::disabled},
                     {kDaemonServiceUnit, Platform::UnitFileState::disabled}};
    UsbRedirectionEnvironment env{
        .main = main,
        .settings = settings,
        .listQueue = listQueue,
        .serveQueue = serveQueue,
        .log = log.Fn(),
        .clock = clock,
        .helperExecutable = helper,
        .runner = &runner,
        .daemonStatus = [this] { return ReadDaemonStatus(units, true); },
        .optionalMakeDaemon =
            [this](std::function<void()> onLost) {
              // Setting daemon also records that ownership has passed to the controller, which the
              // destructor checks.
              daemon = daemonSpare;
              daemon->onServeLost = std::move(onLost);
              return std::unique_ptr<UsbDaemon>(daemonSpare);
            },
        .bridge = {.log = log.Fn()},
        .confirmTakeover =
            [this](const std::string& message, std::function<void(bool)> answer) {
              asked.push_back(message);
              pendingAnswer = std::move(answer);
            },
        .makeHotplug =
            [this](std::function<void(UsbPlugEvent, bool)> onEvent) {
              plug = std::move(onEvent);
              auto h = std::make_unique<FakeHotplug>();
              hotplug = h.get();
              return h;
            },
        .optionalSocketPair =
            [this](int fds[2]) {
              if (socketPairResult != 0) {
                errno = EMFILE;
                return -1;
              }
              return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            }};
    // Being non-empty, this replaces the sleep in SendHeld, whose limit still counts the requested
    // pauses: 5000 ms is used up after 84 instant calls.
    env.sendHold.pause = [](std::chrono::milliseconds) {};
    usb = std::make_unique<UsbRedirection>(std::move(env));
  }
  ~RedirectionRig() {
    // The controller goes first because its environment refers to the rig's members.
    usb.reset();
    if (!daemon)
      delete daemonSpare;
  }
  void Pump() {
    // Work on one queue may post to another, so rounds repeat until one runs nothing; the cap of
    // 20 stops work that keeps reposting itself.
    for (int i = 0; i < 20; ++i)
      if (listQueue.RunPending() + serveQueue.RunPending() + main.RunPending() == 0)
        break;
  }
  const UsbState& S() { return usb->Current(); }
  void Ready(std::vector<UsbDevice> devices = {Device("a"), Device("b")}) {
    // Runner and daemon get the same devices before Negotiate.
    runner.listing = ListingJson(devices);
    if (daemonSpare)
      daemonSpare->devices = devices;
    link = std::make_shared<FakeLink>(kBoth);
    usb->Negotiate(link, kBoth);
    Pump();
    // A failed ASSERT leaves only Ready; the calling test carries on.
    ASSERT_EQ(S().sessionState, UsbSessionState::ready);
  }
};

} // namespace Quorvane::Usb::Testing
