// The controller against the real USB server (its fixture build): the helper route through
// posix_spawn and the bridge socket, and the daemon route through the socket-activated daemon.
// In both, the device's arrival has to come out of the stream link as a type-19 message.
#include "app/usb/UsbRedirection.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbServerRig.h"
#include "app/usb/testing/UsbTestLog.h"

#include "platform/core/testing/ManualExecutor.h"
#include "platform/services/testing/FakeServiceRegistry.h"
#include "platform/settings/Settings.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>

#include <map>

namespace Quorvane::Usb {
namespace UsbRedirectionServerTestLocal {
namespace {

using namespace Testing;

const char* const kDevices = "0x01100000 plain\n0x01200000 hid\n0x01300000 keyboard\n";

// The packet type of a stream message of type 19: the USB packet header follows the 20 bytes.
bool IsArrival(const std::vector<uint8_t>& m) {
  return m.size() >= 32 && m[4] == 19 && m[20] == 0x79 && m[21] == 0x79 && m[24] == 13;
}

// A departure: the 250-byte arrival record with `present` 0.
bool IsDeparture(const std::vector<uint8_t>& m) {
  return m.size() == 20 + 12 + 250 && m[4] == 19 && m[24] == 13 && m[36] == 0 && m[37] == 0 &&
         m[38] == 0 && m[39] == 0;
}

struct ServerRig {
  Platform::ManualExecutor main;
  Platform::ThreadSerialQueue listQueue{"usb-list"}, serveQueue{"usb-serve"};
  Platform::MemorySettings settings;
  Platform::FakeServiceRegistry units;
  LogRecorder log;
  UsbProcessRunner runner{log.Fn()};
  std::string daemonSocket;
  std::unique_ptr<UsbRedirection> usb;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(0x0003);

  explicit ServerRig(bool daemonRoute) {
    main.RunPending();
    if (daemonRoute)
      units.units = {{kDaemonSocketUnit, Platform::UnitFileState::enabled},
                     {kDaemonServiceUnit, Platform::UnitFileState::disabled}};
    UsbRedirectionEnvironment env{
        .main = main,
        .settings = settings,
        .listQueue = listQueue,
        .serveQueue = serveQueue,
        .log = log.Fn(),
        .clock = main.Clock(),
        .helperExecutable = QV_FIXTURE_SERVER,
        .runner = &runner,
        .daemonStatus = [this] { return ReadDaemonStatus(units, true); },
        .optionalMakeDaemon =
            [this](std::function<void()> onLost) {
              UsbDaemonClient::Options o{.socketPath = daemonSocket, .log = log.Fn()};
              return std::make_unique<UsbDaemonClient>(o, std::move(onLost));
            },
        .bridge = {.log = log.Fn()},
        .confirmTakeover = [](const std::string&, std::function<void(bool)>) {},
        .makeHotplug =
            [](std::function<void(UsbPlugEvent, bool)>) {
              return std::make_unique<FakeHotplug>();
            }};
    usb = std::make_unique<UsbRedirection>(std::move(env));
  }
  template <class F> bool Until(F f) {
    return Eventually([&] {
      main.RunPending();
      return f();
    });
  }
  bool ArrivalSeen() {
    std::lock_guard<std::mutex> lock(link->mutex);
    for (const auto& m : link->sent)
      if (IsArrival(m))
        return true;
    return false;
  }
  bool DepartureSeen() {
    std::lock_guard<std::mutex> lock(link->mutex);
    for (const auto& m : link->sent)
      if (IsDeparture(m))
        return true;
    return false;
  }
};

class UsbServerRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    std::string fixture = dir_->path + "/devices.txt";
    std::ofstream(fixture) << kDevices;
    setenv("QV_USB_FIXTURE", fixture.c_str(), 1);
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "20", 1);
  }
  void TearDown() override {
    unsetenv("QV_USB_FIXTURE");
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
  }
  std::unique_ptr<TempDir> dir_;
};

TEST_F(UsbServerRoutes, HelperServesThroughTheBridge) {
  ServerRig rig(false);
  rig.usb->Negotiate(rig.link, 0x0003);
  ASSERT_TRUE(rig.Until([&] { return !rig.usb->Current().devices.empty(); }))
      << ::testing::PrintToString(rig.log.Lines());
  const auto& devices = rig.usb->Current().devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0].capturable);
  EXPECT_TRUE(devices[1].hid);
  rig.usb->SetDevice("0x01100000", true);
  EXPECT_EQ(rig.usb->Current().helperState.kind, UsbHelperState::Kind::running);
  EXPECT_TRUE(rig.Until([&] { return rig.ArrivalSeen(); }))
      << ::testing::PrintToString(rig.log.Lines());
  // Its standard error reaches the app log, on the runner's reading thread: the arrival can come
  // through the bridge before that thread has passed the line on.
  EXPECT_TRUE(rig.log.WaitFor("[USB/helper] ")) << ::testing::PrintToString(rig.log.Lines());
  EXPECT_FALSE(rig.DepartureSeen());
  // Stopping terminates the helper, which tells the machine the device is gone before its
  // connection goes; its exit report is stale by then and changes nothing.
  rig.usb->SetDevice("0x01100000", false);
  EXPECT_EQ(rig.usb->Current().helperState.kind, UsbHelperState::Kind::idle);
  EXPECT_TRUE(rig.Until([&] { return rig.log.Count("helper detached") == 1; }));
  EXPECT_TRUE(rig.DepartureSeen()) << ::testing::PrintToString(rig.log.Lines());
  // A keyboard is never shared: the helper refuses it and exits, which the state shows.
  rig.usb->SetDevice("0x01300000", true);
  EXPECT_TRUE(rig.Until(
      [&] { return rig.usb->Current().helperState.kind != UsbHelperState::Kind::running; }));
  EXPECT_EQ(rig.log.Count("[USB] helper exited status="), 1u)
      << ::testing::PrintToString(rig.log.Lines());
  rig.usb->EndSession(true);
}

// The session moved to another connection while the helper served: the next heartbeat shows it,
// and the device is served again. What the machine then sees, in order, is the old server's
// departure (its requests still outstanding fail at once) and a fresh arrival.
TEST_F(UsbServerRoutes, ConnectionMoveTellsTheMachineTheDeviceLeftThenArrivesAgain) {
  ServerRig rig(false);
  rig.usb->Negotiate(rig.link, 0x0003);
  ASSERT_TRUE(rig.Until([&] { return !rig.usb->Current().devices.empty(); }));
  rig.usb->SetDevice("0x01100000", true);
  ASSERT_TRUE(rig.Until([&] { return rig.ArrivalSeen(); }))
      << ::testing::PrintToString(rig.log.Lines());
  rig.link->replaced = 1;
  auto order = [&] {
    std::vector<char> seen; // 'a' arrival, 'd' departure
    std::lock_guard<std::mutex> lock(rig.link->mutex);
    for (const auto& m : rig.link->sent)
      if (IsDeparture(m))
        seen.push_back('d');
      else if (IsArrival(m))
        seen.push_back('a');
    return seen;
  };
  ASSERT_TRUE(rig.Until([&] { return order().size() >= 3; }))
      << ::testing::PrintToString(rig.log.Lines());
  EXPECT_EQ(order(), (std::vector<char>{'a', 'd', 'a'}));
  EXPECT_EQ(rig.log.Count("[USB] the session moved to another connection"), 1u);
  EXPECT_EQ(rig.usb->Current().helperState.kind, UsbHelperState::Kind::running);
  rig.usb->EndSession(true);
}

TEST_F(UsbServerRoutes, DaemonServesThroughTheHandedSocket) {
  if (geteuid() != 0 || !HaveSocketActivator())
    GTEST_SKIP() << "needs root and systemd-socket-activate";
  DaemonRig daemon(QV_FIXTURE_SERVER, kDevices, SelfExecutable());
  ServerRig rig(true);
  rig.daemonSocket = daemon.SocketPath();
  rig.usb->Negotiate(rig.link, 0x0003);
  ASSERT_TRUE(rig.Until([&] { return rig.usb->Current().devices.size() == 3; }))
      << ::testing::PrintToString(rig.log.Lines());
  rig.usb->SetDevice("0x01100000", true);
  EXPECT_TRUE(rig.Until([&] { return rig.log.Count("[USB] daemon serving 1 device(s)") == 1; }))
      << ::testing::PrintToString(rig.log.Lines()) << daemon.Err();
  EXPECT_TRUE(rig.Until([&] { return rig.ArrivalSeen(); }));
  // The daemon dies: the state says so, once.
  daemon.Kill(SIGKILL);
  EXPECT_TRUE(rig.Until(
      [&] { return rig.usb->Current().helperState.kind == UsbHelperState::Kind::serviceStopped; }));
  EXPECT_EQ(rig.log.Count("[USB] daemon connection lost while serving"), 1u);
  rig.usb->EndSession(true);
}

// Serving again through the daemon (another selection, the session's move): its session for the
// old connection has to end, and its departures reach the machine, before the new connection is
// handed over. Handing it over first would cut the old connection with the departures on their
// way, and the machine would keep the devices it was never told had gone.
TEST_F(UsbServerRoutes, DaemonServingAgainTellsTheMachineEachDeviceLeftBeforeItArrives) {
  if (geteuid() != 0 || !HaveSocketActivator())
    GTEST_SKIP() << "needs root and systemd-socket-activate";
  DaemonRig daemon(QV_FIXTURE_SERVER, "0x01100000 plain\n0x01400000 plain\n", SelfExecutable());
  ServerRig rig(true);
  rig.daemonSocket = daemon.SocketPath();
  // Arrivals and departures in the order the machine got them, with the server's device number.
  auto seen = [&] {
    std::vector<std::pair<char, uint32_t>> out;
    std::lock_guard<std::mutex> lock(rig.link->mutex);
    for (const auto& m : rig.link->sent)
      if (IsDeparture(m) || IsArrival(m))
        out.emplace_back(IsDeparture(m) ? 'd' : 'a', LoadLe32(m.data() + 32));
    return out;
  };
  rig.usb->Negotiate(rig.link, 0x0003);
  ASSERT_TRUE(rig.Until([&] { return rig.usb->Current().devices.size() == 2; }))
      << ::testing::PrintToString(rig.log.Lines());
  rig.usb->SetDevice("0x01100000", true);
  ASSERT_TRUE(rig.Until([&] { return seen().size() == 1; }))
      << ::testing::PrintToString(rig.log.Lines()) << daemon.Err();
  rig.usb->SetDevice("0x01400000", true);
  ASSERT_TRUE(rig.Until([&] { return seen().size() >= 4; }))
      << ::testing::PrintToString(rig.log.Lines()) << daemon.Err();
  rig.link->replaced = 1;
  ASSERT_TRUE(rig.Until([&] { return seen().size() >= 8; }))
      << ::testing::PrintToString(rig.log.Lines()) << daemon.Err();
  std::string kinds;
  std::map<uint32_t, std::string> perDevice;
  for (auto [kind, device] : seen()) {
    kinds += kind;
    perDevice[device] += kind;
  }
  // One device served, then both, then both again after the move.
  EXPECT_EQ(kinds, "adaaddaa") << ::testing::PrintToString(rig.log.Lines());
  EXPECT_EQ(perDevice, (std::map<uint32_t, std::string>{{1, "adada"}, {2, "ada"}}));
  EXPECT_EQ(rig.log.Count("serving anyway"), 0u) << ::testing::PrintToString(rig.log.Lines());
  EXPECT_EQ(rig.usb->Current().helperState.kind, UsbHelperState::Kind::running);
  rig.usb->EndSession(true);
}

} // namespace
} // namespace UsbRedirectionServerTestLocal
} // namespace Quorvane::Usb
