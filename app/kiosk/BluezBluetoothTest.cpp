// The Bluetooth stack against BlueZ's mock on a private bus, through the terminal's Bluetooth
// logic: adapter and paired devices, a scan that finds a device, pairing with our agent (the
// passkey and the compared number on every screen), a device that wants a PIN, a refused pairing,
// and an agent that answers nobody but BlueZ.
#include "app/kiosk/BluezBluetooth.h"
#include "app/kiosk/testing/FakeLabelPanels.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/dbus/SystemBus.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/testing/DbusMockSuite.h"
#include "platform/testing/GivenBus.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAgentPath = "/com/quorvane/test/agent";
constexpr uint32_t kKeyboardClass = 0x002540; // peripheral, keyboard

json Fail(const char* error) {
  return json{{"ok", false}, {"error", error}};
}

std::string DevicePath(const std::string& address) {
  std::string path = std::string(kAdapterPath) + "/dev_" + address;
  for (char& c : path)
    if (c == ':')
      c = '_';
  return path;
}

// Every text shown, in order, besides the panels on screen now.
class HistoryPanels final : public LabelPanels {
public:
  std::vector<std::string> history;
  FakeLabelPanels now;
  std::unique_ptr<LabelPanel> Show(const Platform::Screen& screen,
                                   const std::string& text) override {
    history.push_back(text);
    return now.Show(screen, text);
  }
};

class BluezMock : public Platform::Testing::DbusMockSuite {
protected:
  static void SetUpTestSuite() { StartMock({"--session", "--template", "bluez5"}, "org.bluez"); }
  void SetUp() override {
    DbusMockSuite::SetUp();
    if (HasFatalFailure())
      return;
    Platform::Screen left, right;
    left.frame = {0, 0, 1920, 1080};
    right.frame = {1920, 0, 1280, 1024};
    screens_.screens = {left, right};
  }
  void TearDown() override {
    bluetooth_.reset();
    host_.reset();
    Pump([] { return false; }, 100ms); // the last calls' answers
    DbusMockSuite::TearDown();
  }

  // The mock's own methods (org.bluez.Mock on "/").
  void Bluez(const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, "org.bluez", "/", "org.bluez.Mock", method, args,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    if (reply)
      g_variant_unref(reply);
  }
  // Replaces the device's Pair with Python run in the mock, where `agent` is our agent.
  void PairDoes(const std::string& address, const std::string& steps) {
    std::string code = std::string("agent = dbus.Interface(self.connection.get_object('") +
                       g_dbus_connection_get_unique_name(conn_) + "', '" + kAgentPath +
                       "', introspect=False), 'org.bluez.Agent1')\n"
                       "dev = dbus.ObjectPath(self.__dbus_object_path__)\n" +
                       steps;
    MockCall(DevicePath(address), "AddMethod",
             g_variant_new("(sssss)", "org.bluez.Device1", "Pair", "", "", code.c_str()));
  }
  bool Trusted(const std::string& address) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.bluez", DevicePath(address).c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.bluez.Device1", "Trusted"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
      return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool trusted =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return trusted;
  }
  // Returns once our side knows the device (when it exists).
  void AddDevice(const char* address, const char* name) {
    Bluez("AddDevice", g_variant_new("(sss)", "hci0", address, name));
    if (host_) {
      EXPECT_TRUE(Pump([&] { return host_->Device(address).has_value(); })) << address;
    }
  }

  // Runs the main context until `done` or `limit` passes.
  static bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, nullptr);
    while (!done() && !expired)
      g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done();
  }

  // Scans end on their own once their length has passed on main_'s clock.
  void Make() {
    bluetooth_.reset();
    host_.reset();
    BluezBluetooth::Options options{.bus = Platform::Testing::GivenBus(conn_),
                                    .agentPath = kAgentPath};
    host_ = std::make_unique<BluezBluetooth>(main_, options);
    ASSERT_TRUE(Pump([this] { return host_->Ready(); }));
    TerminalBluetooth::Environment env{
        .host = host_.get(),
        .main = &main_,
        .screens = &screens_,
        .panels = &panels_,
        .log = [this](std::string_view line, std::optional<CSLevel>) { logs_.emplace_back(line); }};
    bluetooth_ = std::make_shared<TerminalBluetooth>(std::move(env));
    bluetooth_->Start();
  }
  json Await(const std::function<void(TerminalBluetooth::Reply)>& call) {
    auto out = std::make_shared<json>("pending");
    call([out](json reply) { *out = std::move(reply); });
    Pump([out] { return *out != "pending"; });
    return *out;
  }
  json Devices(bool scan) {
    return Await([&](TerminalBluetooth::Reply r) { bluetooth_->Devices(scan, std::move(r)); });
  }
  json Pair(const char* address) {
    return Await([&](TerminalBluetooth::Reply r) { bluetooth_->Pair(address, std::move(r)); });
  }

  Platform::ManualExecutor main_; // the scan length, watchdog and time-out come due when told
  Platform::FakeScreenProvider screens_;
  HistoryPanels panels_;
  std::vector<std::string> logs_;
  std::unique_ptr<BluezBluetooth> host_;
  std::shared_ptr<TerminalBluetooth> bluetooth_;
};

// One program, one mock: the steps build on each other, from no adapter to paired devices.
TEST_F(BluezMock, ListScanAndPair) {
  Make();
  EXPECT_FALSE(host_->PoweredOn());
  EXPECT_EQ(Devices(true), (json{{"ok", true},
                                 {"available", false},
                                 {"paired", json::array()},
                                 {"nearby", json::array()}}));
  EXPECT_EQ(host_->StartScan(8s), BluezBluetooth::kNoAdapter);

  Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  ASSERT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  AddDevice("AA:BB:CC:DD:EE:01", "Desk keyboard");
  Bluez("PairDevice", g_variant_new("(ssi)", "hci0", "AA:BB:CC:DD:EE:01", kKeyboardClass));
  AddDevice("AA:BB:CC:DD:EE:09", "Known before the scan");
  // A low-energy mouse: no class of device, an appearance (mouse), no name of its own.
  GVariantBuilder builder, methods;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "Address", g_variant_new_string("AA:BB:CC:DD:EE:02"));
  g_variant_builder_add(&builder, "{sv}", "Alias", g_variant_new_string("AA-BB-CC-DD-EE-02"));
  g_variant_builder_add(&builder, "{sv}", "Appearance", g_variant_new_uint16(0x03c2));
  g_variant_builder_add(&builder, "{sv}", "Adapter", g_variant_new_object_path(kAdapterPath));
  g_variant_builder_add(&builder, "{sv}", "Paired", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&builder, "{sv}", "Connected", g_variant_new_boolean(TRUE));
  GVariant* props = g_variant_ref_sink(g_variant_builder_end(&builder));
  g_variant_builder_init(&methods, G_VARIANT_TYPE("a(ssss)"));
  const std::string mouse = DevicePath("AA:BB:CC:DD:EE:02");
  MockCall("/", "AddObject",
           g_variant_new("(ss@a{sv}a(ssss))", mouse.c_str(), "org.bluez.Device1", props, &methods));
  GVariantBuilder interfaces, signal;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&interfaces, "{s@a{sv}}", "org.bluez.Device1", props);
  g_variant_builder_init(&signal, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&signal, "v", g_variant_new_object_path(mouse.c_str()));
  g_variant_builder_add(&signal, "v", g_variant_builder_end(&interfaces));
  MockCall("/", "EmitSignal",
           g_variant_new("(sssav)", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                         "oa{sa{sv}}", &signal));
  g_variant_unref(props);
  ASSERT_TRUE(Pump([this] { return host_->Paired().size() == 2; }));

  json listed = Devices(false);
  EXPECT_EQ(listed["paired"], (json{{{"id", "aa-bb-cc-dd-ee-01"},
                                     {"name", "Desk keyboard"},
                                     {"kind", "keyboard"},
                                     {"connected", false},
                                     {"canRemove", false}},
                                    {{"id", "aa-bb-cc-dd-ee-02"},
                                     {"name", "AA-BB-CC-DD-EE-02"},
                                     {"kind", "mouse"},
                                     {"connected", true},
                                     {"canRemove", false}}}));
  EXPECT_EQ(listed["nearby"], json::array());

  // This mock's StartDiscovery fails (it reads a discovery filter nobody set): a scan the stack
  // refuses after the request went out is "unavailable".
  EXPECT_EQ(Devices(true), Fail("unavailable"));

  // A scan during which a device appears, and which someone else stops (the daemon reports
  // "Discovering" false only after it has answered our start).
  MockCall(kAdapterPath, "AddMethod",
           g_variant_new("(sssss)", "org.bluez.Adapter1", "StartDiscovery", "", "",
                         "self.UpdateProperties('org.bluez.Adapter1', "
                         "{'Discovering': dbus.Boolean(True)})\n"
                         "if not getattr(self, 'scripted', False):\n"
                         "    self.scripted = True\n"
                         "    objects['/'].AddDevice('hci0', '11:22:33:44:55:66', 'Headphones')\n"
                         "    from gi.repository import GLib\n"
                         "    GLib.idle_add(lambda: objects['/org/bluez/hci0'].UpdateProperties("
                         "'org.bluez.Adapter1', "
                         "{'Discovering': dbus.Boolean(False)}) and False)\n"));
  json scanned = Devices(true);
  ASSERT_EQ(scanned["ok"], true) << scanned;
  EXPECT_EQ(scanned["nearby"],
            (json{{{"id", "11-22-33-44-55-66"}, {"name", "Headphones"}, {"kind", "other"}}}));
  EXPECT_EQ(Devices(false)["nearby"], scanned["nearby"]);
  EXPECT_TRUE(Calls(kAdapterPath, "StopDiscovery").empty());

  // Pairing asks our agent: the passkey, then the number to compare, each on every screen first.
  PairDoes("11:22:33:44:55:66",
           "agent.DisplayPasskey(dev, dbus.UInt32(42), dbus.UInt16(0))\n"
           "agent.DisplayPasskey(dev, dbus.UInt32(42), dbus.UInt16(1))\n"
           "agent.RequestConfirmation(dev, dbus.UInt32(123456))\n"
           "self.UpdateProperties('org.bluez.Device1', {'Paired': dbus.Boolean(True)})\n");
  EXPECT_EQ(Pair("11:22:33:44:55:66"), (json{{"ok", true}}));
  EXPECT_EQ(panels_.history, (std::vector<std::string>{"000042", "000042", "123456", "123456"}));
  EXPECT_TRUE(panels_.now.Showing().empty());
  std::vector<std::string> agents = Calls("/org/bluez", "RegisterAgent");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0], std::string("'") + kAgentPath + "''DisplayYesNo'");
  // Paired here: trusted to reconnect, and listed as paired, no longer nearby.
  EXPECT_TRUE(Pump([&] { return Trusted("11:22:33:44:55:66"); }));
  json after = Devices(false);
  EXPECT_EQ(after["paired"].size(), 3u);
  EXPECT_EQ(after["nearby"], json::array());
  EXPECT_EQ(Pair("AA:BB:CC:DD:EE:01"), (json{{"ok", true}})); // already paired

  // A device that wants a PIN code: refused, and the pairing is cancelled.
  AddDevice("11:22:33:44:55:77", "Old keyboard");
  PairDoes("11:22:33:44:55:77", "agent.RequestPinCode(dev)\n");
  EXPECT_EQ(Pair("11:22:33:44:55:77"), Fail("pin_required"));
  EXPECT_EQ(Calls(DevicePath("11:22:33:44:55:77"), "CancelPairing").size(), 1u);

  // The stack refuses the pairing.
  AddDevice("11:22:33:44:55:88", "Stubborn");
  PairDoes("11:22:33:44:55:88", "raise dbus.exceptions.DBusException('no', "
                                "name='org.bluez.Error.AuthenticationFailed')\n");
  EXPECT_EQ(Pair("11:22:33:44:55:88"), Fail("pairing_failed"));
  EXPECT_EQ(Pair("11:22:33:44:55:99"), Fail("not_found"));
  EXPECT_EQ(logs_.back(), "[Terminal] Bluetooth pairing 11-22-33-44-55-88: pairing_failed");

  // A scan nobody stops ends after the length asked for, on the executor's clock, and we stop
  // the discovery we started.
  Make();
  const size_t started = Calls(kAdapterPath, "StartDiscovery").size();
  auto scan = std::make_shared<json>("pending");
  bluetooth_->Devices(true, [scan](json reply) { *scan = std::move(reply); });
  ASSERT_TRUE(Pump([&] { return Calls(kAdapterPath, "StartDiscovery").size() > started; }));
  main_.Advance(TerminalBluetooth::kScanLength - 1ms);
  Pump([] { return false; }, 100ms);
  EXPECT_EQ(*scan, "pending");
  main_.Advance(1ms);
  ASSERT_TRUE(Pump([scan] { return *scan != "pending"; }));
  EXPECT_EQ((*scan)["nearby"], json::array()) << *scan;
  EXPECT_EQ(Calls(kAdapterPath, "StopDiscovery").size(), 1u);
  EXPECT_EQ(main_.TimerCount(), 0u);
}

// A stranger on the bus: its own connection, and an object the mock can call to make it ask our
// agent in the middle of a pairing. Probe(device) answers the agent's error name ("" when the
// agent said yes).
class Stranger {
public:
  explicit Stranger(const std::string& address, const std::string& agentOwner)
      : owner_(agentOwner) {
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='com.quorvane.test.Probe'><method name='Probe'>"
        "<arg type='o' direction='in'/><arg type='s' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {OnProbe, nullptr, nullptr, {}};
    if (conn_)
      id_ = g_dbus_connection_register_object(conn_, "/probe", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }
  ~Stranger() {
    if (conn_) {
      g_dbus_connection_unregister_object(conn_, id_);
      g_object_unref(conn_);
    }
  }
  const char* Name() const { return conn_ ? g_dbus_connection_get_unique_name(conn_) : ""; }

private:
  static void OnProbe(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Stranger*>(data);
    const char* device = nullptr;
    g_variant_get(parameters, "(&o)", &device);
    g_dbus_connection_call(
        self->conn_, self->owner_.c_str(), kAgentPath, "org.bluez.Agent1", "RequestConfirmation",
        g_variant_new("(ou)", device, 7u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer probe) {
          GError* failure = nullptr;
          if (GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure))
            g_variant_unref(reply);
          std::string name;
          if (failure) {
            gchar* remote = g_dbus_error_get_remote_error(failure);
            name = remote ? remote : failure->message;
            g_free(remote);
            g_error_free(failure);
          }
          g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(probe),
                                                g_variant_new("(s)", name.c_str()));
        },
        invocation);
  }

  std::string owner_;
  GDBusConnection* conn_ = nullptr;
  guint id_ = 0;
};

// Our agent confirms only for BlueZ and only about the device being paired.
TEST_F(BluezMock, AgentAnswersOnlyBluezAboutTheDeviceBeingPaired) {
  Make();
  if (!host_->PoweredOn()) // this test alone: the adapter of the scenario above
    Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  ASSERT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  AddDevice("22:22:22:22:22:01", "Pairing");
  AddDevice("22:22:22:22:22:02", "Bystander");
  Stranger stranger(bus_->Address(), g_dbus_connection_get_unique_name(conn_));
  ASSERT_STRNE(stranger.Name(), "");

  // While the first pairs: a stranger asks about it, and BlueZ asks about another device. Both
  // are refused and nothing shows; the pairing itself goes on.
  PairDoes(
      "22:22:22:22:22:01",
      std::string("probe = dbus.Interface(self.connection.get_object('") + stranger.Name() +
          "', '/probe', introspect=False), 'com.quorvane.test.Probe')\n"
          "answer = probe.Probe(dev)\n"
          "if answer != 'org.bluez.Error.Rejected':\n"
          "    raise dbus.exceptions.DBusException('stranger: ' + answer, "
          "name='org.bluez.Error.Failed')\n"
          "try:\n"
          "    agent.RequestConfirmation(dbus.ObjectPath('" +
          DevicePath("22:22:22:22:22:02") +
          "'), dbus.UInt32(1))\n"
          "    raise dbus.exceptions.DBusException('confirmed', name='org.bluez.Error.Failed')\n"
          "except dbus.exceptions.DBusException as e:\n"
          "    if e.get_dbus_name() != 'org.bluez.Error.Rejected':\n"
          "        raise\n"
          "self.UpdateProperties('org.bluez.Device1', {'Paired': dbus.Boolean(True)})\n");
  EXPECT_EQ(Pair("22:22:22:22:22:01"), (json{{"ok", true}}));
  EXPECT_TRUE(panels_.history.empty());
  EXPECT_EQ(logs_.back(), "[Terminal] Bluetooth pairing 22-22-22-22-22-01: paired");
}

// BlueZ answers the Pair call of a pairing that timed out only after the next pairing began: that
// late answer is not the next pairing's outcome.
TEST_F(BluezMock, ALatePairAnswerIsNotTheNextPairingsOutcome) {
  Make();
  if (!host_->PoweredOn())
    Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  ASSERT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  AddDevice("33:33:33:33:33:01", "Slow");
  AddDevice("33:33:33:33:33:02", "Refusing");
  PairDoes("33:33:33:33:33:01",
           "self.UpdateProperties('org.bluez.Device1', {'Paired': dbus.Boolean(True)})\n");
  PairDoes("33:33:33:33:33:02", "raise dbus.exceptions.DBusException('no', "
                                "name='org.bluez.Error.AuthenticationFailed')\n");
  auto first = std::make_shared<json>("pending"), second = std::make_shared<json>("pending");
  // Nothing is read from the bus in between: the first answer arrives while the second runs.
  bluetooth_->Pair("33:33:33:33:33:01", [first](json reply) { *first = std::move(reply); });
  main_.Advance(TerminalBluetooth::kPairingLimit);
  EXPECT_EQ(*first, Fail("timeout"));
  bluetooth_->Pair("33:33:33:33:33:02", [second](json reply) { *second = std::move(reply); });
  ASSERT_TRUE(Pump([second] { return *second != "pending"; }));
  EXPECT_EQ(*second, Fail("pairing_failed"));
  EXPECT_EQ(Calls(DevicePath("33:33:33:33:33:01"), "Pair").size(), 1u);
  EXPECT_EQ(Calls(DevicePath("33:33:33:33:33:01"), "CancelPairing").size(), 1u);
}

// The stack and the logic go while BlueZ still owes answers (a scan's start, a pairing, the
// agent's registration): the answers that come later touch nothing of theirs.
TEST_F(BluezMock, AnswersArrivingAfterTheStackWentAreDropped) {
  Make();
  if (!host_->PoweredOn())
    Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  ASSERT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  AddDevice("44:44:44:44:44:01", "Mouse");
  PairDoes("44:44:44:44:44:01",
           "self.UpdateProperties('org.bluez.Device1', {'Paired': dbus.Boolean(True)})\n");
  bool answered = false;
  bluetooth_->Pair("44:44:44:44:44:01", [&](json) { answered = true; });
  bluetooth_->Devices(true, [&](json) { answered = true; }); // a pairing would stop a scan
  bluetooth_.reset();
  host_.reset();
  // A stack made and dropped before its first read of BlueZ's objects.
  BluezBluetooth::Options options{.bus = Platform::Testing::GivenBus(conn_),
                                  .agentPath = "/com/quorvane/test/agent2"};
  std::make_unique<BluezBluetooth>(main_, options).reset();
  // BlueZ has answered everything sent before this call once it answers it, and those answers
  // are dispatched here first.
  EXPECT_EQ(Calls(DevicePath("44:44:44:44:44:01"), "Pair").size(), 1u);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(answered);
}

// A scan given up (its watchdog) before BlueZ refused its start, and the next scan BlueZ accepts:
// the late refusal is the old scan's, and the new one runs to its end.
TEST_F(BluezMock, ALateScanRefusalIsNotTheNextScansOutcome) {
  Make();
  if (!host_->PoweredOn())
    Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  ASSERT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  MockCall(kAdapterPath, "AddMethod",
           g_variant_new("(sssss)", "org.bluez.Adapter1", "StartDiscovery", "", "",
                         "if not getattr(self, 'refusedOnce', False):\n"
                         "    self.refusedOnce = True\n"
                         "    raise dbus.exceptions.DBusException('busy', "
                         "name='org.bluez.Error.NotReady')\n"
                         "from gi.repository import GLib\n"
                         "GLib.idle_add(lambda: objects['/org/bluez/hci0'].UpdateProperties("
                         "'org.bluez.Adapter1', {'Discovering': dbus.Boolean(False)}) and False)\n"
                         "self.UpdateProperties('org.bluez.Adapter1', "
                         "{'Discovering': dbus.Boolean(True)})\n"));
  auto first = std::make_shared<json>("pending"), second = std::make_shared<json>("pending");
  bluetooth_->Devices(true, [first](json reply) { *first = std::move(reply); });
  main_.Advance(TerminalBluetooth::kScanWatchdog);
  EXPECT_EQ((*first)["ok"], true);
  bluetooth_->Devices(true, [second](json reply) { *second = std::move(reply); });
  ASSERT_TRUE(Pump([second] { return *second != "pending"; }));
  EXPECT_EQ((*second)["ok"], true) << *second;
}

// Handed the program's system-bus source, the stack reaches the system bus (here the test's bus)
// and reads BlueZ's objects once there.
TEST_F(BluezMock, TheSystemBusSourceIsReachedAndRead) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string before = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
  BluezBluetooth::Options options{.bus = Platform::SystemBus(), .agentPath = kAgentPath};
  host_ = std::make_unique<BluezBluetooth>(main_, options);
  EXPECT_TRUE(Pump([this] { return host_->Ready(); }));
  if (!host_->PoweredOn())
    Bluez("AddAdapter", g_variant_new("(ss)", "hci0", "kiosk"));
  EXPECT_TRUE(Pump([this] { return host_->PoweredOn(); }));
  host_.reset();
  if (saved)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", before.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// A system bus that accepts the connection and never speaks holds nobody: the main thread runs
// on, and a stack dropped meanwhile is not touched when the connection ends later.
TEST_F(BluezMock, ASilentSystemBusDoesNotHoldTheMainThread) {
  std::string made = (std::filesystem::temp_directory_path() / "qv-bluez-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string path = made + "/silent.socket";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string before = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  std::atomic<bool> mainRan{false}, mainRanFirst{false};
  std::thread silent([&] {
    for (int i = 0; i < 500 && !mainRan; ++i) // a guard against a held main thread, no timing
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mainRanFirst = mainRan.load();
    if (!mainRanFirst) { // the connection ends, so that a held main thread goes on to fail
      close(listener);
      listener = -1;
    }
  });
  g_idle_add(
      [](gpointer flag) -> gboolean {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return G_SOURCE_REMOVE;
      },
      &mainRan);
  BluezBluetooth::Options options{.bus = Platform::SystemBus(), .agentPath = kAgentPath};
  host_ = std::make_unique<BluezBluetooth>(main_, options);
  EXPECT_TRUE(Pump([&] { return mainRan.load(); }));
  silent.join();
  EXPECT_TRUE(mainRanFirst) << "the system bus was waited for on the main thread";
  EXPECT_FALSE(host_->Ready());
  host_.reset();
  if (listener >= 0)
    close(listener); // the connection ends now, after its stack
  Pump([] { return false; }, 100ms);
  std::filesystem::remove_all(made);
  if (saved)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", before.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

} // namespace
