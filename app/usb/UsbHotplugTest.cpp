// udev's events as plug events: the decoding table, and the monitor against umockdev's testbed
// (this program runs with umockdev's preload library).
#include "app/usb/UsbHotplugMonitor.h"
#include "app/usb/testing/UsbTestLog.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstring>

namespace Quorvane::Usb {
namespace {

using Testing::Eventually;
using Testing::LogRecorder;

// The location id holds the bus number in its top byte and then one hex digit per port: "1-2.3"
// gives 0x01, 2, 3, so 0x01230000. The rows also fix where each value may come from: a hub shows
// by TYPE "9/..." or by bDeviceClass "09", and ids fall back to ID_VENDOR_ID and ID_MODEL_ID. The
// parts of PRODUCT stand alone: in "123456789/1/1" the vendor does not fit 32 bits and gives 0,
// while the product is still 1.
TEST(UsbPlugEventFromUdev, Table) {
  struct Case {
    UdevDeviceInfo info;
    uint32_t location, vendor, product;
    const char* name;
    bool hub;
  } cases[] = {
      {{"1-2.3", {{"PRODUCT", "5ac/12a8/1201"}, {"TYPE", "0/0/0"}}, {{"product", "Stick\n"}}},
       0x01230000,
       0x5ac,
       0x12a8,
       "Stick",
       false},
      // Removal: no attributes; the name comes from the hardware database or not at all.
      {{"3-1", {{"PRODUCT", "46d/c52b/1201"}, {"ID_MODEL_FROM_DATABASE", "Receiver"}}, {}},
       0x03100000,
       0x46d,
       0xc52b,
       "Receiver",
       false},
      {{"1-4", {{"TYPE", "9/0/1"}}, {}}, 0x01400000, 0, 0, "USB device", true},
      {{"2-1", {}, {{"bDeviceClass", "09\n"}}}, 0x02100000, 0, 0, "USB device", true},
      {{"1-1", {{"ID_VENDOR_ID", "1d6b"}, {"ID_MODEL_ID", "0002"}, {"ID_MODEL", "Hub_2.0"}}, {}},
       0x01100000,
       0x1d6b,
       0x2,
       "Hub_2.0",
       false},
      // Outside input that does not parse gives zeros, never a crash.
      {{"usb1", {{"PRODUCT", "zz/yy"}, {"TYPE", "/"}}, {}}, 0, 0, 0, "USB device", false},
      {{"1-", {{"PRODUCT", "123456789/1/1"}, {"DEVNUM", "-1"}}, {}}, 0, 0, 1, "USB device", false},
  };
  // EXPECT rather than ASSERT, so one run reports every wrong row; the sysfs name in the message
  // tells which.
  for (const auto& c : cases) {
    UsbPlugEvent e = PlugEventFromUdev(c.info);
    EXPECT_EQ(e.locationId, c.location) << c.info.sysName;
    EXPECT_EQ(e.vendorId, c.vendor) << c.info.sysName;
    EXPECT_EQ(e.productId, c.product) << c.info.sysName;
    EXPECT_EQ(e.name, c.name) << c.info.sysName;
    EXPECT_EQ(e.isHub, c.hub) << c.info.sysName;
  }
}

class UdevMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* preload = getenv("LD_PRELOAD");
    // Without the preload library the testbed cannot stand in for the real /sys and udev. The skip
    // leaves SetUp before testbed_ is made.
    if (!preload || !strstr(preload, "libumockdev-preload"))
      GTEST_SKIP() << "run under umockdev's preload library";
    testbed_ = umockdev_testbed_new();
    main_.RunPending();
  }
  void TearDown() override {
    // TearDown runs after a skip too, when testbed_ is still null.
    if (testbed_)
      g_object_unref(testbed_);
  }
  UMockdevTestbed* testbed_ = nullptr;
  Platform::ManualExecutor main_;
};

TEST_F(UdevMonitorTest, AddAndRemoveBecomePlugEvents) {
  LogRecorder log;
  // Declared before the monitor, so it outlives the callback that refers to it, also when an
  // ASSERT returns early. The callback runs inside RunPending on this thread, so no lock is
  // needed.
  std::vector<std::pair<UsbPlugEvent, bool>> events;
  auto monitor = std::make_unique<UdevHotplugMonitor>(
      main_, log.Fn(), [&](UsbPlugEvent e, bool added) { events.emplace_back(e, added); });
  monitor->Arm();
  monitor->Arm(); // once only
  EXPECT_EQ(log.Count("[USB] hotplug monitor armed"), 1u);
  // Attributes come first, then properties, each list closed by its own nullptr.
  gchar* sys = umockdev_testbed_add_device(
      testbed_, "usb", "1-2", nullptr, "idVendor", "05ac", "idProduct", "12a8", "product", "Stick",
      "bDeviceClass", "00", nullptr, "DEVTYPE", "usb_device", "PRODUCT", "5ac/12a8/1201", "TYPE",
      "0/0/0", "BUSNUM", "001", "DEVNUM", "005", nullptr);
  ASSERT_NE(sys, nullptr);
  umockdev_testbed_uevent(testbed_, sys, "add");
  // The event comes from the monitor's thread at an unknown moment, so each try runs whatever has
  // been posted so far.
  ASSERT_TRUE(Eventually([&] {
    main_.RunPending();
    return !events.empty();
  }));
  EXPECT_TRUE(events[0].second);
  EXPECT_EQ(events[0].first.locationId, 0x01200000u);
  EXPECT_EQ(events[0].first.vendorId, 0x5acu);
  EXPECT_EQ(events[0].first.name, "Stick");
  umockdev_testbed_uevent(testbed_, sys, "remove");
  ASSERT_TRUE(Eventually([&] {
    main_.RunPending();
    // Waits for a removal as the last event instead of an exact count, so a repeated "add" does
    // not fail the test.
    return events.size() >= 2 && !events.back().second;
  }));
  // The removal must carry the same location as the arrival: that is how HandlePlugEvent finds the
  // prompt to take down.
  EXPECT_EQ(events.back().first.locationId, 0x01200000u);
  EXPECT_EQ(events.back().first.productId, 0x12a8u);
  g_free(sys);
  // Nothing is delivered once the monitor is gone.
  monitor.reset();
  // Counted after the join and before the queue runs, so an event posted earlier but not yet run
  // would show up as a difference.
  size_t before = events.size();
  main_.RunPending();
  EXPECT_EQ(events.size(), before);
}

} // namespace
} // namespace Quorvane::Usb
