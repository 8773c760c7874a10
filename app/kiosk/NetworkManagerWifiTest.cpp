// The Wi-Fi device against NetworkManager's mock on a private bus: the scan list, joining (the
// connection settings NM is given), NM's verdict on an activation and leaving.
#include "app/kiosk/NetworkManagerWifi.h"
#include "app/kiosk/NetworkManagerFacts.h"
#include "platform/testing/DbusMockSuite.h"
#include "platform/testing/GivenBus.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
// The mock names a device's object after the first argument of AddWiFiDevice, so the tests must
// add it as "wlan0" for this path to hold.
constexpr const char* kDevicePath = "/org/freedesktop/NetworkManager/Devices/wlan0";

// Starts the mock once for the whole suite, so objects, properties and replaced methods carry over
// from one test to the next. Tests that need the Wi-Fi device therefore ask whether it exists
// before adding it, and tests for wired devices use names of their own, from wired7 to wired12.
class NetworkManagerMock : public Platform::Testing::DbusMockSuite {
protected:
  static void SetUpTestSuite() {
    StartMock({"--session", "--template", "networkmanager"}, "org.freedesktop.NetworkManager");
  }
  // The arguments pass through varargs, so their C types must match the signature: "y" takes the
  // strength as a byte, "u" the security flags as 32 bits. Only name, SSID, strength and security
  // differ between the tests' access points.
  void AddAccessPoint(const char* name, const char* ssid, guint8 strength, guint32 security) {
    MockCall(kNMPath, "AddAccessPoint",
             g_variant_new("(ssssuuuyu)", kDevicePath, name, ssid, "00:11:22:33:44:55", 2u, 2437u,
                           54000u, strength, security));
  }
  std::unique_ptr<NetworkManagerWifi> Device() {
    // The limit is 5 s rather than the default 30 s, so a verdict that never comes fails a test
    // sooner. The user shows up as 'user:kiosk' in the settings checked below.
    NetworkManagerWifi::Options options{
        .bus = Platform::Testing::GivenBus(conn_), .user = "kiosk", .activationLimit = 5s};
    return std::make_unique<NetworkManagerWifi>(options);
  }
};

// One program, one mock: the steps build on each other, from no Wi-Fi device to a joined network.
TEST_F(NetworkManagerMock, ScanJoinAndLeave) {
  // The object is made before any Wi-Fi device exists and is used through the whole scenario. That
  // works because each call looks the device up again.
  auto wifi = Device();
  std::vector<std::string> lines;
  LogFn log = [&](std::string_view line, std::optional<CSLevel>) { lines.emplace_back(line); };

  // No Wi-Fi device yet.
  EXPECT_FALSE(wifi->Present());
  // A null device is a valid argument: the reply is still ok, only marked as not available.
  EXPECT_EQ(WifiScanReply(nullptr, true, log), (Json{{"ok", true},
                                                     {"available", false},
                                                     {"connected", nullptr},
                                                     {"networks", Json::array()}}));
  std::string error;
  // The text comes from DevicePath(), which Scan() lets write straight into the caller's error.
  EXPECT_FALSE(wifi->Scan("", &error));
  EXPECT_EQ(error, "no Wi-Fi device");

  MockCall(kNMPath, "AddWiFiDevice", g_variant_new("(ssu)", "wlan0", "wlan0", 30u));
  ASSERT_TRUE(wifi->Present());
  EXPECT_TRUE(wifi->PoweredOn());
  // Two access points share the name "Home", with strengths 40 and 80, so that merging them can be
  // seen. The hidden one has the highest strength, 95, but an empty name, and must not appear in
  // the reply.
  AddAccessPoint("home_far", "Home", 40, 0x100);
  AddAccessPoint("home_near", "Home", 80, 0x100);
  AddAccessPoint("cafe", "Cafe", 60, 0);
  AddAccessPoint("hidden", "", 95, 0x100);

  // "Home" is expected once, with 80 from its stronger access point, followed by "Cafe" with 60.
  // Scan() itself returns all four access points; the reply is what merges the two and drops the
  // nameless one.
  EXPECT_EQ(WifiScanReply(wifi.get(), true, log),
            (Json{{"ok", true},
                  {"available", true},
                  {"connected", nullptr},
                  {"networks",
                   {{{"ssid", "Home"}, {"signal", 80}, {"secure", true}},
                    {{"ssid", "Cafe"}, {"signal", 60}, {"secure", false}}}}}));

  // A directed scan names the network; another name is never joined in its place.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Nowhere", "secret", log),
            (Json{{"ok", false}, {"error", "not_found"}}));
  // The mock's log gives the arguments of each call as text. 'ssids' in the latest request shows
  // that the name reached Scan(), which adds this key only for a non-empty name.
  std::vector<std::string> scans = Calls(kDevicePath, "RequestScan");
  ASSERT_FALSE(scans.empty());
  EXPECT_NE(scans.back().find("'ssids'"), std::string::npos) << scans.back();
  EXPECT_TRUE(Calls(kNMPath, "AddAndActivateConnection").empty());

  // The refusal must come before NetworkManager is asked to join. The count of exactly one
  // activation below, after the "Cafe" join, confirms that this attempt sent none.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Home", "", log),
            (Json{{"ok", false}, {"error", "password_required"}}));

  // An open network is joined without the key given; the profile is the kiosk account's.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Cafe", "ignored", log), (Json{{"ok", true}}));
  std::vector<std::string> joins = Calls(kNMPath, "AddAndActivateConnection");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find("'user:kiosk'"), std::string::npos) << joins[0];
  EXPECT_NE(joins[0].find("/AccessPoint/cafe"), std::string::npos) << joins[0];
  // The password given for the open network must not reach the settings. ConnectionSettings()
  // leaves out the security section only for an empty password, so the next check shows that it
  // was dropped before Join().
  EXPECT_EQ(joins[0].find("ignored"), std::string::npos) << joins[0];
  EXPECT_EQ(joins[0].find("802-11-wireless-security"), std::string::npos) << joins[0];

  // A secured one gets the key in its own settings, on the strongest access point of the name.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Home", "secret", log), (Json{{"ok", true}}));
  // The log grows over the scenario: entry 0 is still the "Cafe" join and entry 1 is the "Home"
  // one.
  joins = Calls(kNMPath, "AddAndActivateConnection");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_NE(joins[1].find("'psk': <'secret'>"), std::string::npos) << joins[1];
  // 0x100 is the pre-shared key bit without the SAE bit 0x400, so the key management is "wpa-psk".
  EXPECT_NE(joins[1].find("'key-mgmt': <'wpa-psk'>"), std::string::npos) << joins[1];
  EXPECT_NE(joins[1].find("/AccessPoint/home_near"), std::string::npos) << joins[1];

  // The access point the device is on.
  MockCall(kDevicePath, "AddProperty",
           g_variant_new(
               "(ssv)", "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint",
               g_variant_new_object_path("/org/freedesktop/NetworkManager/AccessPoint/home_near")));
  // Earlier replies had null here. Connected() now follows the new ActiveAccessPoint property to
  // home_near and reads its name and strength, 80.
  Json reply = WifiScanReply(wifi.get(), true, log);
  EXPECT_EQ(reply["connected"], (Json{{"ssid", "Home"}, {"signal", 80}}));

  // Leaving asks NM to disconnect the device.
  MockCall(
      kDevicePath, "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.NetworkManager.Device", "Disconnect", "", "", ""));
  EXPECT_EQ(WifiDisconnectReply(wifi.get(), log), (Json{{"ok", true}}));
  EXPECT_EQ(Calls(kDevicePath, "Disconnect").size(), 1u);
  // Two joins and one disconnect are all that was logged: the scans, the unknown network and the
  // missing password leave no line. Neither the key nor the network's name is in the text.
  EXPECT_EQ(lines, (std::vector<std::string>{"[Terminal] Wi-Fi joined", "[Terminal] Wi-Fi joined",
                                             "[Terminal] Wi-Fi disconnected"}));
}

// NM answers the activation with a connection that falls back (a wrong key, say): the join fails
// and the profile made for it is deleted.
TEST_F(NetworkManagerMock, FailedActivationFailsAndDropsTheProfile) {
  // Stand for the two objects NetworkManager returns from an activation: the stored profile, which
  // here needs only a Delete method, and the running connection with its State.
  const char* connection = "/org/freedesktop/NetworkManager/Settings/refused";
  const char* active = "/org/freedesktop/NetworkManager/ActiveConnection/refused";
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder methods;
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  g_variant_builder_add(&methods, "(ssss)", "Delete", "", "", "");
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", connection,
                         "org.freedesktop.NetworkManager.Settings.Connection", &none, &methods));
  GVariantBuilder state;
  g_variant_builder_init(&state, G_VARIANT_TYPE("a{sv}"));
  // 4 is the deactivated state. WaitActivated() finds it in the read that follows the
  // subscription, so the join fails at once, without running the loop or using up the 5 s.
  g_variant_builder_add(&state, "{sv}", "State", g_variant_new_uint32(4));
  GVariantBuilder noMethods;
  g_variant_builder_init(&noMethods, G_VARIANT_TYPE("a(ssss)"));
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", active,
                         "org.freedesktop.NetworkManager.Connection.Active", &state, &noMethods));
  // Python source that the mock runs as the body of the method. `ret` becomes the reply, the
  // profile first and the active connection second, in the order Join() unpacks them.
  std::string code = std::string("ret = (dbus.ObjectPath('") + connection +
                     "'), dbus.ObjectPath('" + active + "'))";
  // Replaces the template's own method, and the replacement stays in the shared mock.
  // ScanJoinAndLeave relies on the template's version, so it has to run before this test, as it
  // does in the order of definition.
  MockCall(kNMPath, "AddMethod",
           g_variant_new("(sssss)", "org.freedesktop.NetworkManager", "AddAndActivateConnection",
                         "a{sa{sv}}oo", "oo", code.c_str()));

  auto wifi = Device();
  if (!wifi->Present()) // this test alone: the device of the scenario above
    MockCall(kNMPath, "AddWiFiDevice", g_variant_new("(ssu)", "wlan0", "wlan0", 30u));
  // The device has to exist by now, because Scan() gives nullopt without one. The access point is
  // added only when a scan doesn't already find the name.
  if (!wifi->Scan("Refusing", nullptr) || wifi->Scan("Refusing", nullptr)->empty())
    AddAccessPoint("refusing", "Refusing", 70, 0x100);
  std::vector<std::string> lines;
  LogFn log = [&](std::string_view line, std::optional<CSLevel>) { lines.emplace_back(line); };
  // The caller gets the general code "failed", while the reason goes to the log alone.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Refusing", "wrong", log),
            (Json{{"ok", false}, {"error", "failed"}}));
  // This text belongs to a verdict of false. A timeout would have read "no answer from
  // NetworkManager", so the line also shows which way the wait ended.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[Terminal] Wi-Fi join failed: the connection was not activated"}));
  EXPECT_EQ(Calls(connection, "Delete").size(), 1u);
}

// NM still activating when asked: the join waits for NM's StateChanged verdict.
TEST_F(NetworkManagerMock, ActivationIsAwaitedUntilNMDecides) {
  const char* connection = "/org/freedesktop/NetworkManager/Settings/slow";
  const char* active = "/org/freedesktop/NetworkManager/ActiveConnection/slow";
  GVariantBuilder none, methods, state, noMethods;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  g_variant_builder_add(&methods, "(ssss)", "Delete", "", "", "");
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", connection,
                         "org.freedesktop.NetworkManager.Settings.Connection", &none, &methods));
  g_variant_builder_init(&state, G_VARIANT_TYPE("a{sv}"));
  // State 1 gives Decide() no verdict, so the join has to enter its main loop and wait there.
  g_variant_builder_add(&state, "{sv}", "State", g_variant_new_uint32(1)); // activating
  g_variant_builder_init(&noMethods, G_VARIANT_TYPE("a(ssss)"));
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", active,
                         "org.freedesktop.NetworkManager.Connection.Active", &state, &noMethods));
  // The mock answers at once and reports the activation done a moment later, from its own loop.
  std::string code =
      std::string("from gi.repository import GLib\n"
                  "GLib.timeout_add(100, lambda: objects['") +
      active +
      "'].EmitSignal('org.freedesktop.NetworkManager.Connection.Active', 'StateChanged', 'uu', "
      "[dbus.UInt32(2), dbus.UInt32(0)]) and False)\n"
      "ret = (dbus.ObjectPath('" +
      connection + "'), dbus.ObjectPath('" + active + "'))";
  // The reply goes out first and the signal follows 100 ms later, well within the 5 s limit and
  // with time to subscribe in between. Its arguments are state 2, activated, and reason 0. The
  // lambda's result is false in Python, so the timer fires once and isn't repeated.
  MockCall(kNMPath, "AddMethod",
           g_variant_new("(sssss)", "org.freedesktop.NetworkManager", "AddAndActivateConnection",
                         "a{sa{sv}}oo", "oo", code.c_str()));

  auto wifi = Device();
  if (!wifi->Present())
    MockCall(kNMPath, "AddWiFiDevice", g_variant_new("(ssu)", "wlan0", "wlan0", 30u));
  // One result is kept for both tests: nullopt and an empty list alike mean that the access point
  // still has to be added.
  auto found = wifi->Scan("Slow", nullptr);
  if (!found || found->empty())
    AddAccessPoint("slow", "Slow", 70, 0x100);
  LogFn log = [](std::string_view, std::optional<CSLevel>) {};
  // The mock's State property stays at 1 all along, so only the signal, delivered to the waiting
  // thread's own context, can make this join succeed.
  EXPECT_EQ(WifiJoinReply(wifi.get(), "Slow", "right", log), (Json{{"ok", true}}));
  // A successful join keeps its profile; Delete is for failed ones.
  EXPECT_TRUE(Calls(connection, "Delete").empty());
}

} // namespace

namespace {

// The terminal report's routing facts: a wired device with an IPv4 configuration and DHCP,
// another managed by a connection without DHCP, and one no connection manages.
TEST_F(NetworkManagerMock, TheReportsRoutingFactsComeFromTheDevicesIpv4Configuration) {
  const char* ip4 = "/org/freedesktop/NetworkManager/IP4Config/7";
  // No object is created at this path. Dhcp() only checks that the property names something other
  // than "/" and never opens the configuration.
  const char* dhcp = "/org/freedesktop/NetworkManager/DHCP4Config/7";
  GVariantBuilder servers;
  g_variant_builder_init(&servers, G_VARIANT_TYPE("aa{sv}"));
  // Builds the list in the form of NameserverData: one dictionary per server with its address as
  // text. The order given here is the order Dns() must return.
  for (const char* address : {"192.168.1.1", "9.9.9.9"}) {
    GVariantBuilder entry;
    g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&entry, "{sv}", "address", g_variant_new_string(address));
    g_variant_builder_add(&servers, "a{sv}", &entry);
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "Gateway", g_variant_new_string("192.168.1.254"));
  // The slot is a variant and takes a finished value, so the builder has to be ended by hand.
  // Where the format spells out the array type, the builder itself can be passed.
  g_variant_builder_add(&props, "{sv}", "NameserverData", g_variant_builder_end(&servers));
  // A null builder for "a(ssss)" stands for an empty list: the object has no methods.
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", ip4, "org.freedesktop.NetworkManager.IP4Config",
                         &props, nullptr));
  const char* device = "/org/freedesktop/NetworkManager/Devices/wired7";
  const char* manual = "/org/freedesktop/NetworkManager/Devices/wired8";
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired7", "enp7s0", 100));
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired8", "enp8s0", 100));
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired9", "enp9s0", 30));
  const char* device_iface = "org.freedesktop.NetworkManager.Device";
  MockCall(device, "AddProperty",
           g_variant_new("(ssv)", device_iface, "Ip4Config", g_variant_new_object_path(ip4)));
  MockCall(device, "AddProperty",
           g_variant_new("(ssv)", device_iface, "Dhcp4Config", g_variant_new_object_path(dhcp)));
  // The path needs no object behind it, as Dhcp() only compares it with "/". The third device,
  // wired9, is left out and so stays without a connection.
  for (const char* d : {device, manual})
    MockCall(kNMPath, "SetProperty",
             g_variant_new("(sssv)", d, device_iface, "ActiveConnection",
                           g_variant_new_object_path("/org/freedesktop/NetworkManager/Active/1")));
  // A configuration path of the wrong type reads as none.
  MockCall(manual, "AddProperty",
           g_variant_new("(ssv)", device_iface, "Ip4Config", g_variant_new_uint32(7)));

  NetworkManagerFacts facts(Platform::Testing::GivenBus(conn_));
  EXPECT_EQ(facts.Gateways("enp7s0"), std::vector<std::string>{"192.168.1.254"});
  EXPECT_EQ(facts.Dns("enp7s0"), (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
  EXPECT_EQ(facts.Dhcp("enp7s0"), true);
  // Ip4Config holds the number 7 instead of a path, so the walk ends before a gateway or a server
  // is read.
  EXPECT_TRUE(facts.Gateways("enp8s0").empty());
  EXPECT_TRUE(facts.Dns("enp8s0").empty());
  // The device has an active connection but no Dhcp4Config property, which makes the answer false
  // rather than unknown.
  EXPECT_EQ(facts.Dhcp("enp8s0"), false) << "managed, configured by hand";
  EXPECT_EQ(facts.Dhcp("enp9s0"), std::nullopt) << "no connection manages it";
  // No device carries this name, so Device() finds nothing and both methods return their empty
  // answers.
  EXPECT_EQ(facts.Dhcp("nosuch0"), std::nullopt);
  EXPECT_TRUE(facts.Gateways("nosuch0").empty());
}

} // namespace

namespace {

// Answers of the wrong type read as absent: a gateway given as a number, a name server entry
// whose address is a number (the older numeric list is read instead), a device whose interface
// name is a number.
TEST_F(NetworkManagerMock, RoutingFactsOfTheWrongTypeReadAsAbsent) {
  const char* ip4 = "/org/freedesktop/NetworkManager/IP4Config/9";
  GVariantBuilder servers;
  g_variant_builder_init(&servers, G_VARIANT_TYPE("aa{sv}"));
  GVariantBuilder entry;
  g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
  // The lookup asks for a string and fails on this number, so the entry is skipped. NameserverData
  // then yields no address at all, which sends Dns() to the older property.
  g_variant_builder_add(&entry, "{sv}", "address", g_variant_new_uint32(0x0101a8c0));
  g_variant_builder_add(&servers, "a{sv}", &entry);
  const guint32 numeric[] = {0x0101a8c0}; // 192.168.1.1 in network order
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "Gateway", g_variant_new_uint32(7));
  g_variant_builder_add(&props, "{sv}", "NameserverData", g_variant_builder_end(&servers));
  // Dns() accepts this property only as an array of unsigned 32-bit numbers, so the element type
  // matters here.
  g_variant_builder_add(
      &props, "{sv}", "Nameservers",
      g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, numeric, 1, sizeof(guint32)));
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", ip4, "org.freedesktop.NetworkManager.IP4Config",
                         &props, nullptr));
  const char* iface = "org.freedesktop.NetworkManager.Device";
  const char* device = "/org/freedesktop/NetworkManager/Devices/wired10";
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired10", "enp10s0", 100));
  MockCall(device, "AddProperty",
           g_variant_new("(ssv)", iface, "Ip4Config", g_variant_new_object_path(ip4)));
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired11", "enp11s0", 100));
  // With a number as its Interface, the device can't match any name, although it was added as
  // enp11s0.
  MockCall(kNMPath, "SetProperty",
           g_variant_new("(sssv)", "/org/freedesktop/NetworkManager/Devices/wired11", iface,
                         "Interface", g_variant_new_int32(11)));

  NetworkManagerFacts facts(Platform::Testing::GivenBus(conn_));
  EXPECT_TRUE(facts.Gateways("enp10s0").empty());
  // The single address comes from the numeric list: 0x0101a8c0 lies in little-endian memory as c0
  // a8 01 01, which prints as 192.168.1.1.
  EXPECT_EQ(facts.Dns("enp10s0"), std::vector<std::string>{"192.168.1.1"});
  // Device() skips the device, so the answer is unknown, not false.
  EXPECT_EQ(facts.Dhcp("enp11s0"), std::nullopt);
  EXPECT_TRUE(facts.Dns("enp11s0").empty());
}

} // namespace

namespace {

// The primary connection's device and the system-wide DNS servers: the global configuration
// when one is set, else the DNS manager's name servers in order, each once.
TEST_F(NetworkManagerMock, ThePrimaryInterfaceAndTheSystemWideDnsServers) {
  NetworkManagerFacts facts(Platform::Testing::GivenBus(conn_));
  // These two checks must come first: the objects and properties added below stay in the mock.
  EXPECT_EQ(facts.PrimaryInterface(), std::nullopt) << "no primary connection property";
  EXPECT_TRUE(facts.GlobalDns().empty()) << "neither configuration exists";

  const char* manager = "org.freedesktop.NetworkManager";
  MockCall(kNMPath, "AddEthernetDevice", g_variant_new("(ssi)", "wired12", "enp12s0", 100));
  const char* active = "/org/freedesktop/NetworkManager/ActiveConnection/primary";
  const char* devices[] = {"/org/freedesktop/NetworkManager/Devices/wired12"};
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Gives an array of object paths, the type PrimaryInterface() requires. The name is then reached
  // in three steps: the manager's PrimaryConnection, the first path in Devices and that device's
  // Interface.
  g_variant_builder_add(&props, "{sv}", "Devices", g_variant_new_objv(devices, 1));
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", active,
                         "org.freedesktop.NetworkManager.Connection.Active", &props, nullptr));
  MockCall(kNMPath, "AddProperty",
           g_variant_new("(ssv)", manager, "PrimaryConnection", g_variant_new_object_path(active)));
  EXPECT_EQ(facts.PrimaryInterface(), std::optional<std::string>("enp12s0"));

  // The resolver's list: every entry's name servers in the manager's order, each once.
  GVariantBuilder config;
  g_variant_builder_init(&config, G_VARIANT_TYPE("aa{sv}"));
  const char* first[] = {"192.168.1.1", "9.9.9.9"};
  const char* second[] = {"9.9.9.9", "fd00::53"};
  for (const auto& servers : {first, second}) {
    GVariantBuilder entry;
    g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
    // In the loop the arrays have become plain pointers without an end marker, so their length, 2,
    // has to be passed.
    g_variant_builder_add(&entry, "{sv}", "nameservers", g_variant_new_strv(servers, 2));
    g_variant_builder_add(&entry, "{sv}", "interface", g_variant_new_string("enp12s0"));
    g_variant_builder_add(&config, "a{sv}", &entry);
  }
  GVariantBuilder odd; // an entry whose servers are not strings adds nothing
  g_variant_builder_init(&odd, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&odd, "{sv}", "nameservers", g_variant_new_uint32(7));
  g_variant_builder_add(&config, "a{sv}", &odd);
  GVariantBuilder dnsProps;
  g_variant_builder_init(&dnsProps, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&dnsProps, "{sv}", "Configuration", g_variant_builder_end(&config));
  MockCall(kNMPath, "AddObject",
           g_variant_new("(ssa{sv}a(ssss))", "/org/freedesktop/NetworkManager/DnsManager",
                         "org.freedesktop.NetworkManager.DnsManager", &dnsProps, nullptr));
  EXPECT_EQ(facts.GlobalDns(), (std::vector<std::string>{"192.168.1.1", "9.9.9.9", "fd00::53"}));

  // A global configuration replaces every connection's servers.
  const char* global[] = {"1.1.1.1"};
  // Nested from the inside out: `all` holds the servers, `domains` files them under "*", and `top`
  // is the property's value.
  GVariantBuilder all, domains, top;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&all, "{sv}", "servers", g_variant_new_strv(global, 1));
  g_variant_builder_init(&domains, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&domains, "{sv}", "*", g_variant_builder_end(&all));
  g_variant_builder_init(&top, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&top, "{sv}", "domains", g_variant_builder_end(&domains));
  MockCall(kNMPath, "AddProperty",
           g_variant_new("(ssv)", manager, "GlobalDnsConfiguration", g_variant_builder_end(&top)));
  // The DNS manager's object still exists with its three servers, so a single address shows that
  // the global configuration replaces them and isn't merged with them.
  EXPECT_EQ(facts.GlobalDns(), std::vector<std::string>{"1.1.1.1"});

  // A primary connection of the wrong type reads as none.
  MockCall(kNMPath, "SetProperty",
           g_variant_new("(sssv)", kNMPath, manager, "PrimaryConnection", g_variant_new_uint32(3)));
  // The same object answered enp12s0 before the change, so this also shows that the primary
  // interface is read anew on each call.
  EXPECT_EQ(facts.PrimaryInterface(), std::nullopt);
}

} // namespace
