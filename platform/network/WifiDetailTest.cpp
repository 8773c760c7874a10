// The Wi-Fi sample: its texts, the wireless table, NetworkManager on a private bus (a
// python3-dbusmock stand-in on a bus the test starts) and one sample at a time.

#include "platform/network/WifiDetail.h"

#include "platform/testing/DbusMockSuite.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace Quorvane::Platform {
namespace {

// Covers the rounding of 866.7 to 867, the different order of the two forms, and values left out
// because they are 0 or empty.
TEST(WifiDetail, TextsOfASample) {
  WifiSample link{-55, -92, 866.7, 36};
  EXPECT_EQ(WifiDetailText(link), " rssi=-55dBm noise=-92dBm txRate=867Mbps channel=36");
  EXPECT_EQ(WifiShortParts(link), (std::vector<std::string>{"867 Mbps", "-55 dBm", "channel 36"}));
  WifiSample noNoise{-60, 0, 144, std::nullopt};
  EXPECT_EQ(WifiDetailText(noNoise), " rssi=-60dBm txRate=144Mbps");
  EXPECT_EQ(WifiShortParts(noNoise), (std::vector<std::string>{"144 Mbps", "-60 dBm"}));
  // A sample with nothing known reads the same as no sample.
  EXPECT_EQ(WifiDetailText(WifiSample{}), "");
  EXPECT_EQ(WifiDetailText(std::nullopt), "");
  EXPECT_TRUE(WifiShortParts(std::nullopt).empty());
}

// Takes both ends of the 2.4 GHz range, the special case 2484 and values from the 5 and 6 GHz
// ranges. 5181 is inside a range but off the grid, since (5181 - 5000) % 5 is 1.
TEST(WifiDetail, ChannelsOfFrequencies) {
  const std::pair<unsigned, std::optional<int>> cases[] = {
      {2412, 1},           {2437, 6}, {2472, 13}, {2484, 14},           {5180, 36},
      {5825, 165},         {5955, 1}, {6115, 33}, {2400, std::nullopt}, {0, std::nullopt},
      {5181, std::nullopt}};
  for (const auto& [mhz, channel] : cases)
    EXPECT_EQ(ChannelOfFrequency(mhz), channel) << mhz;
}

// Each body follows the same two header lines, so every case also checks that the header is
// skipped. An empty levelNoise means that no line may be returned at all, which differs from a
// line whose noise is 0.
TEST(WifiDetail, WirelessTableLines) {
  const std::string header = "Inter-| sta-|   Quality        |   Discarded packets               "
                             "| Missed | WE\n face | tus | link level noise |  nwid  crypt   frag  "
                             "retry   misc | beacon | 22\n";
  struct Case {
    std::string body;
    std::optional<std::pair<int, int>> levelNoise;
  };
  const Case cases[] = {
      {"wlp2s0: 0000   54.  -55.  -92.        0      0      0      0      0        0\n",
       std::pair{-55, -92}},
      {"wlp2s0: 0000   54.  -55.  -256.       0      0      0      0      0        0\n",
       std::pair{-55, 0}},
      {"wlan1: 0000   54.  -55.  -92.  0 0 0 0 0 0\n", std::nullopt},   // another interface
      {"wlp2s0: 0000   54.  -55.\n", std::nullopt},                     // cut short
      {"wlp2s0: 0000   54.  abc.  -92.  0 0 0 0 0 0\n", std::nullopt},  // not a number
      {"wlp2s0: 0000   54.  -99999999999999.  -92. 0\n", std::nullopt}, // too long
      {"wlp2s0: 00 0054.  -5505200520 wl\n", std::nullopt},             // past an int
      {"wlp2s0: 0000   54.  +-55.  -92.  0 0 0 0 0 0\n", std::nullopt}, // two signs
      {"wlp2s0 0000   54.  -55.  -92.\n", std::nullopt},                // no colon
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto line = ParseProcWireless(header + c.body, "wlp2s0");
    // Fatal on purpose: past this point line and levelNoise are both set or both empty, so the
    // dereferences below hold.
    ASSERT_EQ(line.has_value(), c.levelNoise.has_value()) << c.body;
    if (line) {
      EXPECT_EQ(line->level, c.levelNoise->first) << c.body;
      EXPECT_EQ(line->noise, c.levelNoise->second) << c.body;
    }
  }
  // The table has a good line here, so only the empty interface name can make the result none.
  EXPECT_FALSE(ParseProcWireless(header + cases[0].body, ""));
}

// A source that blocks until released, to see that a second refresh starts nothing.
class GatedSource final : public WifiSource {
public:
  std::optional<WifiSample> Sample() override {
    // This mutex guards calls and open, which the test thread reads and writes while the sample
    // runs on the queue's thread.
    std::unique_lock lock(mutex);
    ++calls;
    // Tells the test that the sample has been entered; the test waits for calls to reach 1.
    changed.notify_all();
    // Waiting releases the mutex, so the test can take it to set open. The gate stays open
    // afterwards, and later calls return at once.
    changed.wait(lock, [&] { return open; });
    return WifiSample{-50, 0, 300, 1};
  }
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool open = false;
};

TEST(WifiDetail, ASecondRefreshWhileOneRunsStartsNothing) {
  auto owned = std::make_unique<GatedSource>();
  // The detail takes ownership of the source, so this pointer is good only while detail lives.
  GatedSource* source = owned.get();
  WifiDetail detail(std::move(owned));
  detail.Refresh();
  {
    std::unique_lock lock(source->mutex);
    // After this wait the first sample is known to be inside the source and held there, so the
    // second Refresh meets a running one without relying on timing.
    source->changed.wait(lock, [&] { return source->calls == 1; });
  }
  detail.Refresh();
  EXPECT_TRUE(detail.Running());
  EXPECT_EQ(detail.Detail(), ""); // the previous sample while one runs
  {
    std::lock_guard lock(source->mutex);
    // Must be set before detail is destroyed, since its destructor joins the sample that waits for
    // it.
    source->open = true;
  }
  source->changed.notify_all();
  // The flag is cleared together with the new texts, so Detail can be checked as soon as this loop
  // ends.
  while (detail.Running())
    std::this_thread::yield();
  EXPECT_EQ(detail.Detail(), " rssi=-50dBm txRate=300Mbps channel=1");
  std::lock_guard lock(source->mutex);
  EXPECT_EQ(source->calls, 1);
}

class FakeNetworkManager : public Testing::DbusMockSuite {
protected:
  // The mock is started once and shared by the tests of the suite; TearDown resets it between
  // them.
  static void SetUpTestSuite() {
    StartMock({"org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
               "org.freedesktop.NetworkManager"},
              "org.freedesktop.NetworkManager");
  }
  // Its own connection to the bus's address rather than the process's shared session one.
  void SetUp() override {
    // A failed assertion in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(ok_) << error_;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_->Address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(conn_, nullptr);
    // The process id keeps test processes that run side by side out of each other's tables.
    root_ = std::filesystem::temp_directory_path() / ("quorvane-wifi-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "proc/net");
  }
  void TearDown() override {
    // conn_ is null when SetUp stopped early. Reset drops the objects and properties a test added,
    // which would otherwise be seen by the next one.
    if (conn_)
      MockCall("/org/freedesktop/NetworkManager", "Reset", nullptr);
    DbusMockSuite::TearDown();
    std::filesystem::remove_all(root_);
  }
  // One device at .../Devices/1 with the given type and access point, an access point at
  // 5180 MHz, and the table line.
  void AddDevice(GVariant* deviceType, const char* accessPoint, bool tableLine) {
    // The last argument is Python code that the mock runs for each GetDevices call; "ao" is the
    // signature of what it returns.
    MockCall("/org/freedesktop/NetworkManager", "AddMethod",
             g_variant_new("(sssss)", "org.freedesktop.NetworkManager", "GetDevices", "", "ao",
                           "ret = [dbus.ObjectPath('/org/freedesktop/NetworkManager/Devices/1')]"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The caller picks the variant's type as well as its value, which lets a test answer with a
    // string where a number is expected. The builder takes over a floating deviceType.
    g_variant_builder_add(&props, "{sv}", "DeviceType", deviceType);
    g_variant_builder_add(&props, "{sv}", "Interface", g_variant_new_string("wlp2s0"));
    // The null stands for an empty a(ssss) array: the object gets properties but no methods of its
    // own.
    MockCall("/org/freedesktop/NetworkManager", "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", "/org/freedesktop/NetworkManager/Devices/1",
                           "org.freedesktop.NetworkManager.Device", &props, nullptr));
    MockCall("/org/freedesktop/NetworkManager/Devices/1", "AddProperty",
             g_variant_new("(ssv)", "org.freedesktop.NetworkManager.Device.Wireless",
                           "ActiveAccessPoint", g_variant_new_object_path(accessPoint)));
    // In kbit/s: 866700 / 1000 is 866.7, which the texts show as 867.
    MockCall("/org/freedesktop/NetworkManager/Devices/1", "AddProperty",
             g_variant_new("(ssv)", "org.freedesktop.NetworkManager.Device.Wireless", "Bitrate",
                           g_variant_new_uint32(866700)));
    GVariantBuilder ap;
    g_variant_builder_init(&ap, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&ap, "{sv}", "Frequency", g_variant_new_uint32(5180));
    MockCall("/org/freedesktop/NetworkManager", "AddObject",
             g_variant_new("(ssa{sv}a(ssss))", "/org/freedesktop/NetworkManager/AccessPoint/7",
                           "org.freedesktop.NetworkManager.AccessPoint", &ap, nullptr));
    std::ofstream table(root_ / "proc/net/wireless");
    table << "Inter-| sta-|   Quality        |   Discarded packets\n"
             " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    // The headers are written either way, so without the line the table is still readable and only
    // the interface is missing.
    if (tableLine)
      table << "wlp2s0: 0000   54.  -55.  -92.        0      0      0      0      0        0\n";
  }
  // The temporary source takes its own reference to conn_ and drops it at the end of the call; the
  // fixture keeps its own.
  std::optional<WifiSample> Sample() { return NetworkManagerWifi(conn_, root_).Sample(); }

  std::filesystem::path root_;
};

TEST_F(FakeNetworkManager, ActiveAccessPointAndTheTableGiveTheSample) {
  AddDevice(g_variant_new_uint32(2), "/org/freedesktop/NetworkManager/AccessPoint/7", true);
  auto sample = Sample();
  ASSERT_TRUE(sample);
  EXPECT_EQ(WifiDetailText(sample), " rssi=-55dBm noise=-92dBm txRate=867Mbps channel=36");
}

// The table is only an addition: rate and channel come from the bus and must survive a missing
// line.
TEST_F(FakeNetworkManager, NoTableLineLeavesSignalAndNoiseOut) {
  AddDevice(g_variant_new_uint32(2), "/org/freedesktop/NetworkManager/AccessPoint/7", false);
  EXPECT_EQ(WifiDetailText(Sample()), " txRate=867Mbps channel=36");
}

TEST_F(FakeNetworkManager, NoWifiDeviceOrNoAccessPointGivesNone) {
  // Access point and table line are in place, so the device type 1 alone causes the none.
  AddDevice(g_variant_new_uint32(1), "/org/freedesktop/NetworkManager/AccessPoint/7", true);
  EXPECT_FALSE(Sample());
}

TEST_F(FakeNetworkManager, AnAnswerOfTheWrongTypeReadsAsAbsent) {
  // The string "2" is not a uint32, so Property drops it, Number gives none, and the device is
  // passed over as not being Wi-Fi.
  AddDevice(g_variant_new_string("2"), "/org/freedesktop/NetworkManager/AccessPoint/7", true);
  EXPECT_FALSE(Sample());
}

TEST_F(FakeNetworkManager, NotConnectedGivesNone) {
  // The type is right and the table has its line; only the path "/", meaning no access point,
  // stops the sample.
  AddDevice(g_variant_new_uint32(2), "/", true);
  EXPECT_FALSE(Sample());
}

} // namespace
} // namespace Quorvane::Platform
