/*
 * Runs the path code on made-up proc and sys trees in temporary folders and on literal routing
 * tables, so the results do not hang on the machine's own interfaces. TempDir and Write build the
 * trees. The monitor tests collect what the handler gets in a vector and compare it with the
 * expected paths.
 */
#include "platform/network/PathMonitor.h"
#include "platform/network/testing/ScriptedPathMonitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace Quorvane::Platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can change.
    std::string pattern = (fs::temp_directory_path() / "qv-net-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Missing parent folders are made first, so one call sets up an interface's folder along with its
// file.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(InterfaceKindTest, FromSysfs) {
  TempDir sys;
  // Type 1 here and on wwan0 shows that the wireless folder and DEVTYPE=wwan outrank the ethernet
  // test. The bridge has type 1 too, but falls back to its name.
  Write(sys.path / "wlp2s0/type", "1\n");
  fs::create_directories(sys.path / "wlp2s0/wireless");
  Write(sys.path / "enp3s0/type", "1\n");
  fs::create_directories(sys.path / "enp3s0/device");
  Write(sys.path / "enp3s0/uevent", "INTERFACE=enp3s0\nIFINDEX=2\n");
  Write(sys.path / "wwan0/type", "1\n");
  fs::create_directories(sys.path / "wwan0/device");
  Write(sys.path / "wwan0/uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n");
  Write(sys.path / "br0/type", "1\n");
  Write(sys.path / "br0/uevent", "DEVTYPE=bridge\n");
  Write(sys.path / "tun0/type", "65534\n");
  struct {
    const char* name;
    const char* kind;
  } cases[] = {{"wlp2s0", "wifi"}, {"enp3s0", "ethernet"}, {"wwan0", "cellular"},
               {"br0", "br0"},     {"tun0", "tun0"},       {"missing", "missing"},
               {"", "other"},      {"../etc", "../etc"}};
  for (const auto& c : cases)
    EXPECT_EQ(InterfaceKind(sys.path, c.name), c.kind) << c.name;
}

TEST(DefaultRoute, LowestMetricThenIpv6) {
  // eth0 wins with metric 100 against 600. The last row also has metric 100 but is no default
  // route, as its destination and mask are not zero.
  const std::string v4 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
  EXPECT_EQ(DefaultRouteInterface(v4, ""), "eth0");
  const std::string v6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                         "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 "
                         "wlan1\n";
  EXPECT_EQ(DefaultRouteInterface("Iface\tDestination\n", v6), "wlan1");
  EXPECT_EQ(DefaultRouteInterface("", ""), "");
  // The first line is dropped as the header, and the others have too few fields to be read as
  // routes.
  EXPECT_EQ(DefaultRouteInterface("header\ngarbage line\n", "short\n"), "");
}

TEST(GioPathMonitorTest, DeliversTheCurrentPathOnItsContext) {
  TempDir root;
  Write(root.path / "proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
        "wlx0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n");
  fs::create_directories(root.path / "sys/class/net/wlx0/wireless");
  GMainContext* context = g_main_context_new();
  GioPathMonitor monitor({context, root.path / "proc", root.path / "sys"});
  std::vector<NetworkPath> seen;
  monitor.Start([&](const NetworkPath& p) { seen.push_back(p); });
  // Nothing else iterates this context, so the handler can run only inside these calls; each may
  // block until a source is ready.
  for (int i = 0; i < 100 && seen.empty(); ++i)
    g_main_context_iteration(context, TRUE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].interfaceKind, "wifi");
  EXPECT_EQ(seen[0], monitor.Current());
  // The monitor holds the context as a plain pointer, so it is stopped before the context is
  // released; the destructor's own Stop then finds nothing left to undo.
  monitor.Stop();
  g_main_context_unref(context);
}

TEST(ScriptedPathMonitorTest, DeliversOnlyWhileStarted) {
  ScriptedPathMonitor monitor;
  std::vector<NetworkPath> seen;
  // A path pushed before Start is neither delivered nor kept for later, so only the push between
  // Start and Stop is seen.
  monitor.Push({true, "wifi"});
  monitor.Start([&](const NetworkPath& p) { seen.push_back(p); });
  EXPECT_TRUE(monitor.Started());
  monitor.Push({false, "wifi"});
  monitor.Stop();
  monitor.Push({true, "ethernet"});
  EXPECT_EQ(seen, (std::vector<NetworkPath>{{false, "wifi"}}));
}

} // namespace
} // namespace Quorvane::Platform
