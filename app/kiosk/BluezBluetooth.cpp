/*
 * Drives BlueZ through GDBus: construction starts reaching the bus, the connection then exports
 * the pairing agent and opens an object manager, and the queries are answered from that manager's
 * cached proxies. A scan or a pairing begins with an asynchronous call and is reported through an
 * event, brought on by the call's answer, a signal or a timer. Callbacks share one heap State
 * through raw pointers, so the destructor cancels what is pending and each call's callback checks
 * for cancellation before it touches State. Scan and pairing calls carry a number, so a late
 * answer to an earlier one is dropped.
 */
#include "app/kiosk/BluezBluetooth.h"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace Quorvane::Kiosk {
namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAgentManager = "org.bluez.AgentManager1";
constexpr const char* kRejected = "org.bluez.Error.Rejected";
constexpr const char* kCanceled = "org.bluez.Error.Canceled";
// BlueZ gives up on a pairing by itself; ours ends earlier, so this only bounds a silent stack.
constexpr int kPairCallMs = 120000;
constexpr int kCallMs = 10000;

// GDBus checks incoming arguments against these signatures before the handler runs, so
// State::Agent can unpack them without type checks. Its format strings must change together with
// this text.
constexpr const char* kAgentXml = R"(<node>
  <interface name="org.bluez.Agent1">
    <method name="Release"/>
    <method name="RequestPinCode"><arg type="o" direction="in"/><arg type="s" direction="out"/></method>
    <method name="DisplayPinCode"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RequestPasskey"><arg type="o" direction="in"/><arg type="u" direction="out"/></method>
    <method name="DisplayPasskey"><arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="q" direction="in"/></method>
    <method name="RequestConfirmation"><arg type="o" direction="in"/><arg type="u" direction="in"/></method>
    <method name="RequestAuthorization"><arg type="o" direction="in"/></method>
    <method name="AuthorizeService"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Cancel"/>
  </interface>
</node>)";

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Proxy = std::unique_ptr<GDBusProxy, Unref>;

// Takes over the reference it is given and releases it at the end of the scope. Null is allowed
// and fails Is(), so a missing property and one of the wrong type take the same path.
struct VariantRef {
  GVariant* v;
  explicit VariantRef(GVariant* value) : v(value) {}
  ~VariantRef() {
    if (v)
      g_variant_unref(v);
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  bool Is(const GVariantType* type) const { return v && g_variant_is_of_type(v, type); }
};

// Only ASCII letters change, whatever the locale; digits and colons pass through, so "AA:0B"
// becomes "aa:0b".
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Reads the proxy's cache without a bus call. Object paths are accepted too because a device's
// "Adapter" property is one. The text is copied before the variant that owns it is released.
std::optional<std::string> StringProperty(GDBusProxy* proxy, const char* name) {
  VariantRef value(g_dbus_proxy_get_cached_property(proxy, name));
  if (value.Is(G_VARIANT_TYPE_STRING) || value.Is(G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(value.v, nullptr));
  return std::nullopt;
}

// A property that is missing or not a boolean reads as false.
bool BoolProperty(GDBusProxy* proxy, const char* name) {
  VariantRef value(g_dbus_proxy_get_cached_property(proxy, name));
  return value.Is(G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.v);
}

// A low-energy device has no class of device; its appearance names the same kinds.
void ClassFromAppearance(uint16_t appearance, BluetoothDeviceInfo& device) {
  // The upper ten bits are the category and the lower six the kind within it: 0x03c2 gives
  // category 0x0f and sub 2, so major class 5 and minor class 0x20.
  const int category = appearance >> 6, sub = appearance & 0x3f;
  if (category == 0x01) {
    device.majorClass = 2;
  } else if (category == 0x0f) {
    static constexpr int kMinor[] = {0, 0x10, 0x20, 0x01, 0x02};
    device.majorClass = 5;
    // The bound guards the table read; a sub of 5 or more keeps the major class and gets minor
    // class 0.
    device.minorClass = sub < 5 ? kMinor[sub] : 0;
  }
}

bool HasKey(GVariant* dictionary, const char* key) {
  VariantRef value(g_variant_lookup_value(dictionary, key, nullptr));
  return value.v != nullptr;
}

// Whether the finished call was cancelled (the object that made it is gone).
bool Cancelled(GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Empty when there is no error or when the error arose locally, such as a call that timed out,
// because only an error sent over D-Bus carries a remote name.
std::string RemoteError(GError* error) {
  if (!error)
    return "";
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

} // namespace

// GLib's callbacks hold this as an untyped raw pointer, so it must keep its address until the
// destructor has cancelled the pending calls and disconnected the signals. The bus and the manager
// stay null until their asynchronous answers arrive, and also when reaching them fails.
struct BluezBluetooth::State {
  Platform::MainExecutor* main = nullptr;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = nullptr;
  GDBusObjectManager* manager = nullptr;
  std::string agentPath;
  Events events;
  // Zero while the agent object is not exported; StartPairing then sends no registration.
  guint agentId = 0;
  // Set when the registration is sent, not when it is answered. A refusal, a Release or a change
  // of the daemon's owner clears it, and the next pairing registers again.
  bool agentRegistered = false;

  bool scanning = false;
  bool discoveryConfirmed = false; // BlueZ accepted this scan's StartDiscovery
  uint64_t scanCall = 0;
  // The adapter this scan began on, kept so that the stop request goes to the same one even if
  // another adapter now sorts first.
  std::string scanAdapter;
  // Paths rather than device records, so Found() reads current properties. They outlive the scan
  // and are cleared when the next one starts.
  std::vector<std::string> found;
  Platform::TimerHandle scanTimer;

  bool pairing = false;
  uint64_t pairingCall = 0;
  std::string pairingDevice;
  std::optional<uint32_t> shownPasskey;

  // The manager hands out a reference that the returned Proxy then owns. An empty result covers a
  // manager not yet there, an unknown path and an interface the object lacks.
  Proxy Interface(const std::string& path, const char* interface) const {
    if (!manager)
      return nullptr;
    GDBusInterface* found = g_dbus_object_manager_get_interface(manager, path.c_str(), interface);
    if (found && !G_IS_DBUS_PROXY(found)) {
      g_object_unref(found);
      return nullptr;
    }
    return Proxy(found ? G_DBUS_PROXY(found) : nullptr);
  }

  // Object paths with `interface`, sorted.
  std::vector<std::string> PathsWith(const char* interface) const {
    std::vector<std::string> paths;
    if (!manager)
      return paths;
    // The list, each object in it and each interface looked up carry references of their own, all
    // released here; only copied paths leave the method.
    GList* objects = g_dbus_object_manager_get_objects(manager);
    for (GList* o = objects; o; o = o->next) {
      GDBusObject* object = G_DBUS_OBJECT(o->data);
      if (GDBusInterface* found = g_dbus_object_get_interface(object, interface)) {
        paths.emplace_back(g_dbus_object_get_object_path(object));
        g_object_unref(found);
      }
    }
    g_list_free_full(objects, g_object_unref);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The first in text order, so the choice is stable between calls: hci0 comes before hci1, but
  // hci10 also comes before hci2. Empty when there is no adapter.
  std::string AdapterPath() const {
    std::vector<std::string> adapters = PathsWith(kAdapter);
    return adapters.empty() ? "" : adapters.front();
  }

  // A device whose "Adapter" property is missing matches no adapter, since an empty optional never
  // equals a string.
  std::vector<std::string> DevicesOf(const std::string& adapter) const {
    std::vector<std::string> devices;
    for (const std::string& path : PathsWith(kDevice))
      if (Proxy proxy = Interface(path, kDevice);
          proxy && StringProperty(proxy.get(), "Adapter") == adapter)
        devices.push_back(path);
    return devices;
  }

  std::optional<BluetoothDeviceInfo> Read(const std::string& path) const {
    Proxy proxy = Interface(path, kDevice);
    if (!proxy)
      return std::nullopt;
    BluetoothDeviceInfo device;
    device.address = StringProperty(proxy.get(), "Address").value_or("");
    device.name = StringProperty(proxy.get(), "Name").value_or("");
    device.alias = StringProperty(proxy.get(), "Alias").value_or("");
    VariantRef deviceClass(g_dbus_proxy_get_cached_property(proxy.get(), "Class"));
    VariantRef appearance(g_dbus_proxy_get_cached_property(proxy.get(), "Appearance"));
    // The class of device takes precedence over the appearance. For 0x002540, bits 8 to 12 give
    // major class 5 and bits 2 to 7 give minor class 0x10, a keyboard. With neither property the
    // two fields keep their defaults.
    if (deviceClass.Is(G_VARIANT_TYPE_UINT32)) {
      uint32_t value = g_variant_get_uint32(deviceClass.v);
      device.majorClass = static_cast<int>((value >> 8) & 0x1f);
      device.minorClass = static_cast<int>((value >> 2) & 0x3f);
    } else if (appearance.Is(G_VARIANT_TYPE_UINT16)) {
      ClassFromAppearance(g_variant_get_uint16(appearance.v), device);
    }
    device.paired = BoolProperty(proxy.get(), "Paired");
    device.connected = BoolProperty(proxy.get(), "Connected");
    return device;
  }

  // Looks only among the first adapter's devices and ignores the case of the address. An empty
  // result means no adapter or no such device.
  std::string DevicePath(const std::string& address) const {
    std::string adapter = AdapterPath();
    if (adapter.empty())
      return "";
    for (const std::string& path : DevicesOf(adapter))
      if (Proxy proxy = Interface(path, kDevice);
          proxy && Lower(StringProperty(proxy.get(), "Address").value_or("")) == Lower(address))
        return path;
    return "";
  }

  // A call whose answer nobody waits for.
  void Send(const std::string& path, const char* interface, const char* method, GVariant* args) {
    // The null callback drops the reply and any error. The bus must be there, which holds because
    // callers get here only after a scan or a pairing began, and both need it.
    g_dbus_connection_call(bus, kBluez, path.c_str(), interface, method, args, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallMs, cancel, nullptr, nullptr);
  }

  // Every way a scan ends comes through here, and the guard makes the event fire once per scan.
  // The flag and the timer are cleared first, so a handler may start the next scan at once.
  // `started` is false only when the daemon did not accept the start.
  void EndScan(bool started) {
    if (!scanning)
      return;
    scanning = false;
    scanTimer.Cancel();
    // The handler is called through a copy, so it may replace the events without destroying the
    // function that is running.
    if (auto ended = events.scanEnded)
      ended(started);
  }

  // Several signals can report the same device, so a known path is skipped. A path whose device
  // interface is not there yet is not recorded, and a later signal can still add it.
  void NoteFound(const std::string& path) {
    if (!scanning || std::find(found.begin(), found.end(), path) != found.end())
      return;
    if (Proxy proxy = Interface(path, kDevice);
        proxy && StringProperty(proxy.get(), "Adapter") == scanAdapter)
      found.push_back(path);
  }

  bool AboutPairing(const char* device) const { return pairing && pairingDevice == device; }

  void Agent(const char* sender, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation);
};

namespace {

using State = BluezBluetooth::State;

// Answers an agent request once; unanswered when dropped, it is refused as cancelled.
struct HeldAnswer {
  // Non-null while an answer is still owed. Answering hands the invocation back to GDBus, so the
  // pointer is cleared to keep the destructor from answering again; copying is disabled for the
  // same reason.
  GDBusMethodInvocation* invocation = nullptr;
  HeldAnswer() = default;
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;
  ~HeldAnswer() {
    if (invocation)
      g_dbus_method_invocation_return_dbus_error(invocation, kCanceled, "no answer");
  }
  void Give(bool yes) {
    if (!invocation)
      return;
    if (yes)
      g_dbus_method_invocation_return_value(invocation, nullptr);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, kRejected, "not confirmed");
    invocation = nullptr;
  }
};

void OnAgentCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                 const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                 gpointer data) {
  static_cast<State*>(data)->Agent(sender, method, parameters, invocation);
}

const GDBusInterfaceVTable kAgentVTable = {OnAgentCall, nullptr, nullptr, {}};

void OnObjectAdded(GDBusObjectManager*, GDBusObject* object, gpointer data) {
  static_cast<State*>(data)->NoteFound(g_dbus_object_get_object_path(object));
}

// An object that already exists can gain its device interface later, which raises no object-added
// signal.
void OnInterfaceAdded(GDBusObjectManager*, GDBusObject* object, GDBusInterface*, gpointer data) {
  static_cast<State*>(data)->NoteFound(g_dbus_object_get_object_path(object));
}

void OnPropertiesChanged(GDBusObjectManagerClient*, GDBusObjectProxy* object, GDBusProxy* proxy,
                         GVariant* changed, const gchar* const*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->scanning || !g_variant_is_of_type(changed, G_VARIANT_TYPE_VARDICT))
    return;
  const char* path = g_dbus_object_get_object_path(G_DBUS_OBJECT(object));
  const char* interface = g_dbus_proxy_get_interface_name(proxy);
  // A device already in the cache raises no added signal, so a new signal strength is what shows
  // that this scan heard it.
  if (g_strcmp0(interface, kDevice) == 0 && HasKey(changed, "RSSI")) {
    state->NoteFound(path);
  } else if (g_strcmp0(interface, kAdapter) == 0 && state->scanAdapter == path &&
             state->discoveryConfirmed) {
    // Looked at only once our start was accepted: a false sent earlier may belong to a previous
    // discovery and would end the new scan at once. A value of another type comes back as null and
    // is ignored.
    VariantRef discovering(g_variant_lookup_value(changed, "Discovering", G_VARIANT_TYPE_BOOLEAN));
    if (discovering.v && !g_variant_get_boolean(discovering.v))
      state->EndScan(true); // stopped elsewhere, or the adapter went off
  }
}

// A restarted daemon has forgotten our agent (a pairing of ours fails through its Pair call, a
// scan ends on its timer).
void OnOwnerChanged(GObject*, GParamSpec*, gpointer data) {
  // The agent object itself stays exported on our connection, so only the registration has to be
  // repeated.
  static_cast<State*>(data)->agentRegistered = false;
}

void OnManager(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusObjectManager* manager = g_dbus_object_manager_client_new_finish(result, &error);
  // When cancelled, `data` may point to a deleted State, so it must not be used before this check.
  if (Cancelled(error)) {
    g_error_free(error);
    return;
  }
  g_clear_error(&error);
  auto* state = static_cast<State*>(data);
  state->manager = manager;
  if (!manager)
    return;
  // Connected only once the manager has read the existing objects, so those do not arrive as
  // additions. State is the handlers' data, by which the destructor disconnects them all together.
  g_signal_connect(manager, "object-added", G_CALLBACK(OnObjectAdded), state);
  g_signal_connect(manager, "interface-added", G_CALLBACK(OnInterfaceAdded), state);
  g_signal_connect(manager, "interface-proxy-properties-changed", G_CALLBACK(OnPropertiesChanged),
                   state);
  g_signal_connect(manager, "notify::name-owner", G_CALLBACK(OnOwnerChanged), state);
}

// Allocated for each call and freed by its callback, even when cancelled. The number is compared
// with State's counter to tell whether the answer is still wanted.
struct CallTag {
  State* state;
  uint64_t call;
};

// How a call whose reply carries nothing we read ended.
struct CallEnd {
  bool cancelled = false; // the object that made it is gone: touch nothing
  bool failed = false;
  std::string remoteError; // the daemon's error name; empty when it did not answer with one

  // Succeeded, or failed only because what it asked for already holds.
  bool OkOr(const char* harmless) const { return !failed || remoteError == harmless; }
};

// Collects the result once and frees both reply and error, leaving plain values. A cancelled call
// also counts as failed, so callers test `cancelled` first.
CallEnd FinishCall(GObject* bus, GAsyncResult* result) {
  CallEnd end;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply)
    g_variant_unref(reply);
  end.cancelled = Cancelled(error);
  end.failed = error != nullptr;
  end.remoteError = RemoteError(error);
  g_clear_error(&error);
  return end;
}

void OnStartDiscovery(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallTag> tag(static_cast<CallTag*>(data));
  const CallEnd end = FinishCall(bus, result);
  if (end.cancelled)
    return;
  State* state = tag->state;
  // "InProgress": this connection's discovery already runs.
  const bool started = end.OkOr("org.bluez.Error.InProgress");
  // The scan may have ended, or another begun, before this answer came: a tag numbered 1 is
  // ignored once scanCall is 2. Acceptance only confirms the scan, which runs on until its timer,
  // a stop or the adapter ends it.
  if (!state->scanning || state->scanCall != tag->call)
    return;
  if (started)
    state->discoveryConfirmed = true;
  else
    state->EndScan(false);
}

void OnScanTime(State* state) {
  // Sent before the event, because a handler that starts a new scan would otherwise have its
  // discovery stopped by this request.
  state->Send(state->scanAdapter, kAdapter, "StopDiscovery", nullptr);
  state->EndScan(true);
}

void OnPair(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallTag> tag(static_cast<CallTag*>(data));
  const CallEnd end = FinishCall(bus, result);
  if (end.cancelled)
    return;
  State* state = tag->state;
  const bool ok = end.OkOr("org.bluez.Error.AlreadyExists");
  if (!state->pairing || state->pairingCall != tag->call)
    return;
  // Cleared before the event so that the handler can start the next pairing. The trust request
  // comes before the event too, since a new pairing overwrites pairingDevice.
  state->pairing = false;
  if (ok) // reconnects later without asking anyone
    state->Send(state->pairingDevice, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", kDevice, "Trusted", g_variant_new_boolean(TRUE)));
  if (auto ended = state->events.pairingEnded)
    ended(ok);
}

void OnRegisterAgent(GObject* bus, GAsyncResult* result, gpointer data) {
  // `data` is State itself here, with no tag, so it is cast only after the cancellation check.
  const CallEnd end = FinishCall(bus, result);
  if (end.cancelled)
    return;
  // Refused: asked again before the next pairing.
  if (!end.OkOr("org.bluez.Error.AlreadyExists"))
    static_cast<State*>(data)->agentRegistered = false;
}

} // namespace

// Each path either answers the invocation once or passes it to a HeldAnswer that will. The order
// matters: the sender is checked first, then the methods without a device, then the device, and
// only then is a request acted on.
void State::Agent(const char* sender, const char* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation) {
  // Only BlueZ itself may ask, and only about the device this object is pairing.
  gchar* owner =
      manager ? g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager))
              : nullptr;
  // Both are unique bus names, so they compare directly. With no manager or no running daemon
  // there is no owner, and the call is refused.
  const bool fromBluez = owner && g_strcmp0(owner, sender) == 0;
  g_free(owner);
  if (!fromBluez) {
    g_dbus_method_invocation_return_dbus_error(invocation, kRejected, "not the Bluetooth daemon");
    return;
  }
  const std::string name = method;
  if (name == "Release") {
    agentRegistered = false;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name == "Cancel") {
    // Only acknowledged: the pairing's outcome comes with the answer to the Pair call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const char* device = "";
  // Release and Cancel, which have no arguments, are dealt with above; the remaining methods name
  // the device first. If that were not an object path, `device` would stay empty and match no
  // pairing.
  if (g_variant_n_children(parameters) > 0) {
    VariantRef first(g_variant_get_child_value(parameters, 0));
    if (first.Is(G_VARIANT_TYPE_OBJECT_PATH))
      device = g_variant_get_string(first.v, nullptr);
    if (!AboutPairing(device)) {
      g_dbus_method_invocation_return_dbus_error(invocation, kRejected, "not pairing that device");
      return;
    }
  }
  if (name == "RequestConfirmation") {
    guint32 number = 0;
    g_variant_get(parameters, "(&ou)", nullptr, &number);
    // Shared because the callback must be copyable and HeldAnswer is not. With no confirm handler
    // set, the last reference goes at the end of this block and the request is refused as
    // cancelled.
    auto held = std::make_shared<HeldAnswer>();
    held->invocation = invocation;
    if (auto confirm = events.confirm)
      confirm(number, [held](bool yes) { held->Give(yes); });
    return; // unanswered: refused when the last holder lets go
  }
  if (name == "DisplayPasskey") {
    guint32 passkey = 0;
    guint16 entered = 0;
    g_variant_get(parameters, "(&ouq)", nullptr, &passkey, &entered);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Repeated for every key typed on the device; the panels change only with the passkey.
    if (shownPasskey != passkey) {
      // Passkey 42 sent with 0 and then 1 digits entered raises one event. The empty optional
      // differs from every number, so even a passkey of 0 is shown the first time.
      shownPasskey = passkey;
      if (auto show = events.passkey)
        show(passkey);
    }
    return;
  }
  if (name == "RequestAuthorization" || name == "AuthorizeService") {
    // Accepted without asking anyone, as the sender and device checks above have passed. Once the
    // pairing has ended, the device check refuses these requests.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // A PIN code or a passkey to enter here: nobody can type one on a kiosk terminal.
  g_dbus_method_invocation_return_dbus_error(invocation, kRejected, "no input on this terminal");
  // Raised after the refusal has been sent, so the handler is free to stop the pairing.
  if (auto pin = events.pinRequested)
    pin();
}

namespace {

// The agent and BlueZ's objects, once the bus is there.
void Attach(State* state) {
  State& s = *state;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kAgentXml, nullptr);
  if (node) {
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be released. If parsing or registering fails, agentId stays 0.
    s.agentId = g_dbus_connection_register_object(s.bus, s.agentPath.c_str(), node->interfaces[0],
                                                  &kAgentVTable, state, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }
  // A terminal without Bluetooth does not get the daemon started by asking for it.
  g_dbus_object_manager_client_new(s.bus, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_DO_NOT_AUTO_START,
                                   kBluez, "/", nullptr, nullptr, nullptr, s.cancel, OnManager,
                                   state);
}

// The bus being reached; the stack may be gone by its answer (then cancelled and never touched).
struct Reaching {
  std::function<GDBusConnection*(GAsyncResult*, GError**)> finish;
  State* state;
};

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reaching> reaching(static_cast<Reaching*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = reaching->finish(result, &error);
  // The Reaching object is a separate allocation, so finishing works even if State has gone; State
  // may be touched only after this check.
  if (Cancelled(error)) {
    g_error_free(error);
    return;
  }
  g_clear_error(&error);
  State* state = reaching->state;
  // Null when the bus could not be reached: nothing is attached, Ready() stays false and StartScan
  // and StartPairing return kNoAdapter.
  state->bus = bus;
  if (bus)
    Attach(state);
}

} // namespace

BluezBluetooth::BluezBluetooth(Platform::MainExecutor& main, Options options) : state_(new State) {
  State& s = *state_;
  s.main = &main;
  s.agentPath = std::move(options.agentPath);
  s.cancel = g_cancellable_new();
  // Reaching the bus may wait on a busy daemon: its answer comes on this main context.
  options.bus.Get().reach(s.cancel, OnBus, new Reaching{options.bus.Get().finish, state_});
}

BluezBluetooth::~BluezBluetooth() {
  State& s = *state_;
  s.scanTimer.Cancel();
  // Comes before State is deleted, so that answers still to arrive find their call cancelled and
  // leave State alone.
  g_cancellable_cancel(s.cancel);
  if (s.manager) {
    // Needed besides the unref, because the manager lives on if anything else holds a reference,
    // and its signals would then reach a deleted State.
    g_signal_handlers_disconnect_by_data(s.manager, state_);
    g_object_unref(s.manager);
  }
  if (s.bus) {
    // These parting calls pass no cancellable, since the shared one is already cancelled and would
    // stop them from being sent. They have no callback either, so nothing comes back to State.
    if (s.pairing)
      g_dbus_connection_call(s.bus, kBluez, s.pairingDevice.c_str(), kDevice, "CancelPairing",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr,
                             nullptr);
    if (s.agentRegistered)
      g_dbus_connection_call(s.bus, kBluez, "/org/bluez", kAgentManager, "UnregisterAgent",
                             g_variant_new("(o)", s.agentPath.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr, nullptr);
    if (s.agentId)
      g_dbus_connection_unregister_object(s.bus, s.agentId);
    g_object_unref(s.bus);
  }
  g_object_unref(s.cancel);
  delete state_;
}

bool BluezBluetooth::Ready() const {
  return state_->manager != nullptr;
}

void BluezBluetooth::SetEvents(Events events) {
  state_->events = std::move(events);
}

// False as well when there is no adapter or its property is not known.
bool BluezBluetooth::PoweredOn() {
  std::string adapter = state_->AdapterPath();
  Proxy proxy = adapter.empty() ? nullptr : state_->Interface(adapter, kAdapter);
  return proxy && BoolProperty(proxy.get(), "Powered");
}

std::vector<BluetoothDeviceInfo> BluezBluetooth::Paired() {
  std::vector<BluetoothDeviceInfo> paired;
  std::string adapter = state_->AdapterPath();
  if (adapter.empty())
    return paired;
  for (const std::string& path : state_->DevicesOf(adapter))
    if (auto device = state_->Read(path); device && device->paired)
      paired.push_back(std::move(*device));
  return paired;
}

// In the order the devices were heard, with paired ones included. The result may be shorter than
// the stored list of paths.
std::vector<BluetoothDeviceInfo> BluezBluetooth::Found() {
  std::vector<BluetoothDeviceInfo> found;
  for (const std::string& path : state_->found)
    if (auto device = state_->Read(path)) // BlueZ drops devices it has not seen for a while
      found.push_back(std::move(*device));
  return found;
}

// Returning 0 means only that the request went out: a refusal by the daemon arrives later as
// scanEnded(false). The scan's state is set up before the call, and the tag takes the already
// incremented number, so tag and counter agree until the next scan.
int BluezBluetooth::StartScan(std::chrono::seconds length) {
  State& s = *state_;
  std::string adapter = s.AdapterPath();
  if (!s.bus || adapter.empty())
    return kNoAdapter;
  s.EndScan(true); // not expected: the caller joins a running scan
  s.scanning = true;
  s.discoveryConfirmed = false;
  s.scanAdapter = adapter;
  s.found.clear();
  g_dbus_connection_call(s.bus, kBluez, adapter.c_str(), kAdapter, "StartDiscovery", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, s.cancel, OnStartDiscovery,
                         new CallTag{state_, ++s.scanCall});
  // The state owns the handle, so the timer cannot fire once the state has gone.
  s.scanTimer = s.main->PostAfter(length, [state = state_] { OnScanTime(state); });
  return 0;
}

void BluezBluetooth::StopScan() {
  State& s = *state_;
  if (!s.scanning)
    return;
  // Must precede EndScan, whose handler may start a new scan that this request would then stop.
  s.Send(s.scanAdapter, kAdapter, "StopDiscovery", nullptr);
  s.EndScan(true);
}

std::optional<BluetoothDeviceInfo> BluezBluetooth::Device(const std::string& address) {
  std::string path = state_->DevicePath(address);
  return path.empty() ? std::nullopt : state_->Read(path);
}

// Returning 0 means the Pair call was sent; its outcome comes with pairingEnded. Use StopPairing
// first if a pairing is running: starting over it only makes the earlier answer count as late and
// sends no cancel for that device.
int BluezBluetooth::StartPairing(const std::string& address) {
  State& s = *state_;
  if (!s.bus || s.AdapterPath().empty())
    return kNoAdapter;
  std::string path = s.DevicePath(address);
  if (path.empty())
    return kNoDevice;
  if (!s.agentRegistered && s.agentId) {
    // Sent before Pair on the same connection, so BlueZ has the agent when the pairing asks.
    s.agentRegistered = true;
    g_dbus_connection_call(s.bus, kBluez, "/org/bluez", kAgentManager, "RegisterAgent",
                           g_variant_new("(os)", s.agentPath.c_str(), "DisplayYesNo"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallMs, s.cancel, OnRegisterAgent, state_);
  }
  s.pairing = true;
  s.pairingDevice = path;
  // Forgotten so that a new pairing shows its passkey even when the number equals the last one.
  s.shownPasskey.reset();
  g_dbus_connection_call(s.bus, kBluez, path.c_str(), kDevice, "Pair", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kPairCallMs, s.cancel, OnPair,
                         new CallTag{state_, ++s.pairingCall});
  return 0;
}

void BluezBluetooth::StopPairing() {
  State& s = *state_;
  if (!s.pairing)
    return;
  // With the flag cleared, the Pair call's later answer is ignored and pairingEnded is not raised,
  // while further agent requests about the device are refused. pairingDevice is kept because the
  // cancel request still needs it.
  s.pairing = false;
  s.Send(s.pairingDevice, kDevice, "CancelPairing", nullptr);
}

} // namespace Quorvane::Kiosk
