// The app's USB parts as the program makes them: real queues, the real process runner and unit
// files under a temporary root, a helper script in place of the USB server.
#include "app/usb/UsbAppWiring.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbTestLog.h"

#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Quorvane::Usb {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

class UsbAppWiring : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-usbapp-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    main_.RunPending(); // this thread is the main one
  }
  void TearDown() override {
    parts_.reset();
    fs::remove_all(dir_);
  }
  // A stand-in for the USB server: prints `listing` for "--enumerate --json" after `delay`.
  std::string Helper(const std::string& listing, const std::string& delay = "0") {
    fs::path helper = dir_ / "QuorvaneUSBServer";
    std::ofstream(helper) << "#!/bin/sh\nsleep " << delay
                          << "\n[ \"$1\" = --enumerate ] && printf '%s' '" << listing << "'\n";
    fs::permissions(helper, fs::perms::owner_all);
    return helper.string();
  }
  void Unit(const std::string& dir, const std::string& name) {
    fs::create_directories(dir_ / "root" / dir);
    std::ofstream(dir_ / "root" / dir / name) << "[Unit]\n";
  }
  void Make(std::string helper) {
    UsbAppOptions options{.helperExecutable = std::move(helper),
                          .unitRoot = (dir_ / "root").string(),
                          .makeHotplug =
                              [this](std::function<void(UsbPlugEvent, bool)>) {
                                ++hotplugs_;
                                return std::make_unique<FakeHotplug>();
                              },
                          .log = log_.Fn(),
                          .clock = &clock_};
    parts_.emplace(MakeAppUsb(
        main_, settings_, [](const std::string&, std::function<void(bool)>) {}, options));
  }
  // Runs the main executor until `done` holds or ten seconds pass (the listing is a real process).
  bool RunUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) {
      main_.RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  const UsbState& S() { return parts_->redirection->Current(); }

  fs::path dir_;
  Platform::FakeClock clock_;
  Platform::ManualExecutor main_{clock_};
  Platform::MemorySettings settings_;
  LogRecorder log_;
  int hotplugs_ = 0;
  std::optional<UsbAppParts> parts_;
};

TEST_F(UsbAppWiring, DaemonStatusComesFromTheUnitFilesUnderTheRoot) {
  struct Case {
    const char* name;
    bool helper;
    std::vector<std::pair<std::string, std::string>> units; // directory, file
    UsbDaemonStatus status;
    std::string approval;
  };
  const std::string vendor = "usr/lib/systemd/system";
  const std::string wants = "etc/systemd/system/sockets.target.wants";
  const std::vector<Case> cases = {
      {"no helper", false, {}, UsbDaemonStatus::unavailable, ""},
      {"no units", true, {}, UsbDaemonStatus::notRegistered, ""},
      {"installed, not enabled",
       true,
       {{vendor, kDaemonSocketUnit}, {vendor, kDaemonServiceUnit}},
       UsbDaemonStatus::requiresApproval,
       kDaemonEnableCommand},
      {"socket enabled",
       true,
       {{vendor, kDaemonSocketUnit}, {vendor, kDaemonServiceUnit}, {wants, kDaemonSocketUnit}},
       UsbDaemonStatus::enabled,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "root");
    for (const auto& [d, f] : c.units)
      Unit(d, f);
    Make(c.helper ? Helper("[]") : "");
    main_.RunPending();
    EXPECT_EQ(S().daemonStatus, c.status);
    EXPECT_EQ(S().approvalCommand, c.approval);
    parts_.reset();
  }
}

TEST_F(UsbAppWiring, ListsThroughTheHelperOnTheListQueue) {
  Make(Helper(ListingJson(
      {Device("0x00100000", true, false, false, "Stick"), Device("0x00200000", false)})));
  parts_->redirection->RefreshDevices();
  EXPECT_TRUE(S().listing);
  ASSERT_TRUE(RunUntil([&] { return !S().listing; }));
  ASSERT_EQ(S().devices.size(), 2u);
  EXPECT_EQ(S().devices[0].description, "Stick");
  EXPECT_FALSE(S().devices[1].capturable);
  EXPECT_FALSE(S().listFailed);
}

TEST_F(UsbAppWiring, UnreadableHelperOutputFailsTheListingAndIsLogged) {
  Make(Helper("{\"devices\": 12"));
  parts_->redirection->RefreshDevices();
  ASSERT_TRUE(RunUntil([&] { return !S().listing; }));
  EXPECT_TRUE(S().listFailed);
  EXPECT_TRUE(S().devices.empty());
  EXPECT_EQ(log_.Count("[USB] enumerate output unreadable"), 1u);
}

TEST_F(UsbAppWiring, WithoutAHelperNothingIsListed) {
  Make("");
  parts_->redirection->RefreshDevices();
  EXPECT_FALSE(S().listing);
  EXPECT_FALSE(UsbRedirection::IsEnabledByUser("", settings_));
}

// The parts go in reverse order: the controller, then the queues finish the listing still
// running (it uses the runner), then the runner. Under the sanitisers a wrong order is a use
// after free.
TEST_F(UsbAppWiring, ReplacedWhileAListingRuns) {
  Make(Helper("[]", "0.3"));
  parts_->redirection->RefreshDevices();
  ASSERT_TRUE(S().listing);
  *parts_ = UsbAppParts{}; // the old controller goes before the runner its listing uses
  main_.RunPending();
  EXPECT_FALSE(parts_->redirection);
}

TEST_F(UsbAppWiring, DroppedWhileAListingRuns) {
  Make(Helper("[]", "0.3"));
  parts_->redirection->RefreshDevices();
  ASSERT_TRUE(S().listing);
  parts_.reset();
  main_.RunPending(); // a result posted by the finished listing finds no controller
}

// Made without one, USB sharing would fall back on the system's own (udev's hot-plug events, the
// app's log) or never ask before a takeover: it cannot be made without each.
using MakeHotplug =
    std::function<std::unique_ptr<UsbHotplugSource>(std::function<void(UsbPlugEvent, bool)>)>;
template <class Options>
constexpr bool kUsbAppWiringWithoutClock = requires(UsbLogFn log, MakeHotplug hotplug) {
  Options{.makeHotplug = hotplug, .log = log};
};
template <class Options>
constexpr bool kUsbAppWiringWhole = requires(UsbLogFn log, Platform::Clock* clock,
                                             MakeHotplug hotplug) {
  Options{.makeHotplug = hotplug, .log = log, .clock = clock};
};
static_assert(kUsbAppWiringWhole<UsbAppOptions>);
static_assert(!kUsbAppWiringWithoutClock<UsbAppOptions>);
static_assert(!std::is_invocable_v<decltype(MakeAppUsb), Platform::MainExecutor&,
                                   Platform::Settings&, std::nullptr_t, UsbAppOptions>,
              "no takeover question");
static_assert(std::is_invocable_v<
              decltype(MakeAppUsb), Platform::MainExecutor&, Platform::Settings&,
              std::function<void(const std::string&, std::function<void(bool)>)>, UsbAppOptions>);

// The controller itself, made by another wiring without one of them, would list no devices (no
// runner), show the daemon as unavailable for ever, take a device without asking or miss every
// plug: it cannot be made without each; the bridge is given its log with it.
using Status = std::function<UsbDaemonStatus()>;
using Confirm = std::function<void(const std::string&, std::function<void(bool)>)>;
template <class E>
constexpr bool kControllerWhole = requires(Platform::MainExecutor& m, Platform::Settings& s,
                                           Platform::SerialQueue& q, Platform::Clock& c, UsbLogFn l,
                                           UsbHelperRunner* r, Status d, Confirm t, MakeHotplug h) {
  E{.main = m,
    .settings = s,
    .listQueue = q,
    .serveQueue = q,
    .log = l,
    .clock = c,
    .runner = r,
    .daemonStatus = d,
    .bridge = {.log = l},
    .confirmTakeover = t,
    .makeHotplug = h};
};
template <class E>
constexpr bool
    kControllerWithoutBridgeLog = requires(Platform::MainExecutor& m, Platform::Settings& s,
                                           Platform::SerialQueue& q, Platform::Clock& c, UsbLogFn l,
                                           UsbHelperRunner* r, Status d, Confirm t, MakeHotplug h) {
  E{.main = m,
    .settings = s,
    .listQueue = q,
    .serveQueue = q,
    .log = l,
    .clock = c,
    .runner = r,
    .daemonStatus = d,
    .confirmTakeover = t,
    .makeHotplug = h};
};
template <class E>
constexpr bool kControllerWithoutRunner = requires(Platform::MainExecutor& m, Platform::Settings& s,
                                                   Platform::SerialQueue& q, Platform::Clock& c,
                                                   UsbLogFn l, Status d, Confirm t, MakeHotplug h) {
  E{.main = m,
    .settings = s,
    .listQueue = q,
    .serveQueue = q,
    .log = l,
    .clock = c,
    .daemonStatus = d,
    .bridge = {.log = l},
    .confirmTakeover = t,
    .makeHotplug = h};
};
static_assert(kControllerWhole<UsbRedirectionEnvironment>);
static_assert(!kControllerWithoutBridgeLog<UsbRedirectionEnvironment>);
static_assert(!kControllerWithoutRunner<UsbRedirectionEnvironment>);

} // namespace
} // namespace Quorvane::Usb
