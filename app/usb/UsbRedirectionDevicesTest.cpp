// The USB redirection controller's devices: listings that coalesce and fall back, a device
// gone from the listing or pulled out while served, and the prompts a plugged device brings.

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
namespace UsbRedirectionDevicesTestLocal {
namespace {

using namespace Testing;
using Kind = UsbHelperState::Kind;
using Rig = RedirectionRig;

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

} // namespace
} // namespace UsbRedirectionDevicesTestLocal
} // namespace Quorvane::Usb
