/*
 * Drives a Wi-Fi device through blocking calls to NetworkManager: finding it, listing access
 * points, joining a network and leaving it. Operations on the device begin with DevicePath(),
 * which looks it up anew, so a device that appears or goes away is noticed at the next call.
 * Scan() and Connected() turn access point objects into WifiNetwork values through
 * ReadAccessPoint(), and the object path stored there as `id` leads Join() back to the same access
 * point. Join() hands the settings to NetworkManager, then WaitActivated() blocks on a private
 * main loop until the connection is up, has failed or the limit passes.
 */
#include "app/kiosk/NetworkManagerWifi.h"

#include <gio/gio.h>

namespace Quorvane::Kiosk {
namespace {

constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
// Bounds a single D-Bus call. The wait for an activation has its own limit, activationLimit in the
// options.
constexpr int kCallTimeoutMs = 10000;
constexpr uint32_t kDeviceTypeWifi = 2;
constexpr uint32_t kApPrivacy = 0x1;
constexpr uint32_t kKeyMgmtPsk = 0x100;
constexpr uint32_t kKeyMgmtSae = 0x400;
// Decide() acts on these three states. Any other, such as 1 while the connection is still
// activating, leaves the verdict open.
constexpr uint32_t kActiveActivated = 2;
constexpr uint32_t kActiveDeactivating = 3;
constexpr uint32_t kActiveDeactivated = 4;

// Owns one GVariant reference.
struct Variant {
  GVariant* v = nullptr;
  // Takes over the caller's reference without adding one, so it may be given only a value whose
  // reference the caller owns.
  explicit Variant(GVariant* value = nullptr) : v(value) {}
  ~Variant() {
    if (v)
      g_variant_unref(v);
  }
  // A copy would release the same reference twice.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  explicit operator bool() const { return v != nullptr; }
};

// Makes one blocking call and returns a reply the caller owns, or null. A floating `args` is
// consumed by the call. A reply that doesn't match `replyType` counts as a failure, so callers can
// unpack without checking the type again; a null `replyType` accepts any reply. `error` may be
// null and is written only on failure.
GVariant* Call(GDBusConnection* bus, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* replyType, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kNM, path.c_str(), interface, method, args,
                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (!reply) {
    if (error)
      *error = failure ? failure->message : "no reply";
    g_clear_error(&failure);
  }
  return reply;
}

// The property's value (unboxed), or null.
GVariant* Property(GDBusConnection* bus, const std::string& path, const char* interface,
                   const char* name) {
  Variant reply(Call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", interface, name), "(v)", nullptr));
  if (!reply)
    return nullptr;
  GVariant* value = nullptr;
  // Unpacking gives `value` a reference of its own, so it outlives `reply`, which is released on
  // return.
  g_variant_get(reply.v, "(v)", &value);
  return value;
}

std::optional<uint32_t> U32(GDBusConnection* bus, const std::string& path, const char* interface,
                            const char* name) {
  Variant value(Property(bus, path, interface, name));
  if (!value || !g_variant_is_of_type(value.v, G_VARIANT_TYPE_UINT32))
    return std::nullopt;
  return g_variant_get_uint32(value.v);
}

std::optional<std::string> ObjectPath(GDBusConnection* bus, const std::string& path,
                                      const char* interface, const char* name) {
  Variant value(Property(bus, path, interface, name));
  if (!value || !g_variant_is_of_type(value.v, G_VARIANT_TYPE_OBJECT_PATH))
    return std::nullopt;
  return std::string(g_variant_get_string(value.v, nullptr));
}

// `array` must be an array of object paths; the callers ensure this by asking for an "(ao)" reply.
// The paths are copied, so they don't depend on the array's lifetime.
std::vector<std::string> Paths(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  const char* path = nullptr;
  g_variant_iter_init(&iter, array);
  while (g_variant_iter_next(&iter, "&o", &path))
    paths.emplace_back(path);
  return paths;
}

// An SSID is a run of up to 32 bytes, not necessarily text, so it travels as a byte array. The
// result is floating, and the builder or array it is put into takes it over.
GVariant* Bytes(const std::string& text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

// The settings of a new infrastructure connection to `network`.
GVariant* ConnectionSettings(const WifiNetwork& network, const std::string& password,
                             const std::string& user, uint32_t rsnFlags) {
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));

  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&connection, "{sv}", "type", g_variant_new_string("802-11-wireless"));
  // A D-Bus string must be valid UTF-8, which raw SSID bytes need not be, so the profile's name
  // comes from WifiDisplayName() while the exact bytes go into "ssid" below.
  g_variant_builder_add(&connection, "{sv}", "id",
                        g_variant_new_string(WifiDisplayName(network.ssid).c_str()));
  if (!user.empty()) {
    // For the user "kiosk" the entry reads "user:kiosk". Without a user the key is left out and
    // the connection is open to all accounts.
    const std::string owner = "user:" + user;
    const char* owners[] = {owner.c_str(), nullptr};
    g_variant_builder_add(&connection, "{sv}", "permissions", g_variant_new_strv(owners, 1));
  }
  // Adding a builder for an "a{sv}" slot also ends it, so the inner builders need no end or clear
  // call of their own.
  g_variant_builder_add(&all, "{sa{sv}}", "connection", &connection);

  GVariantBuilder wireless;
  g_variant_builder_init(&wireless, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&wireless, "{sv}", "ssid", Bytes(network.ssid));
  g_variant_builder_add(&wireless, "{sv}", "mode", g_variant_new_string("infrastructure"));
  g_variant_builder_add(&all, "{sa{sv}}", "802-11-wireless", &wireless);

  // An empty password means an open network: the whole security section is left out.
  if (!password.empty()) {
    // WPA3-only networks take SAE; everything else the pre-shared key.
    bool saeOnly = (rsnFlags & kKeyMgmtSae) && !(rsnFlags & kKeyMgmtPsk);
    GVariantBuilder security;
    g_variant_builder_init(&security, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&security, "{sv}", "key-mgmt",
                          g_variant_new_string(saeOnly ? "sae" : "wpa-psk"));
    g_variant_builder_add(&security, "{sv}", "psk", g_variant_new_string(password.c_str()));
    // Kept by NM in the connection itself, not asked of a secret agent.
    g_variant_builder_add(&security, "{sv}", "psk-flags", g_variant_new_uint32(0));
    g_variant_builder_add(&all, "{sa{sv}}", "802-11-wireless-security", &security);
  }
  return g_variant_builder_end(&all);
}

// Shared between the waiting code and the signal callback. An empty verdict means undecided, which
// is how a timeout is told from a refusal.
struct ActivationWait {
  GMainLoop* loop = nullptr;
  std::optional<bool> verdict;
};

void Decide(ActivationWait& wait, uint32_t state) {
  if (state == kActiveActivated)
    wait.verdict = true;
  else if (state == kActiveDeactivating || state == kActiveDeactivated)
    wait.verdict = false;
  // Quitting a loop that isn't running yet has no effect on a later run, so WaitActivated() must
  // look at the verdict before it starts the loop.
  if (wait.verdict)
    g_main_loop_quit(wait.loop);
}

} // namespace

NetworkManagerWifi::NetworkManagerWifi(Options options) : options_(std::move(options)) {
  // Reads from options_, because the parameter has been moved from by now.
  bus_ = options_.bus.Get().connect();
}

NetworkManagerWifi::~NetworkManagerWifi() {
  if (bus_)
    g_object_unref(bus_);
}

std::optional<std::string> NetworkManagerWifi::DevicePath(std::string* error) {
  if (!bus_) {
    if (error)
      *error = "the system bus is not reachable";
    return std::nullopt;
  }
  Variant devices(Call(bus_, kNMPath, kNM, "GetDevices", nullptr, "(ao)", error));
  if (!devices)
    return std::nullopt;
  Variant list(g_variant_get_child_value(devices.v, 0));
  // A device whose type can't be read gives nullopt, which doesn't equal 2, so it is passed over
  // and the search goes on.
  for (const std::string& path : Paths(list.v))
    if (U32(bus_, path, kDevice, "DeviceType") == kDeviceTypeWifi)
      return path;
  if (error)
    *error = "no Wi-Fi device";
  return std::nullopt;
}

bool NetworkManagerWifi::Present() {
  return DevicePath(nullptr).has_value();
}

// An unreachable bus and a missing or mistyped property all count as switched off.
bool NetworkManagerWifi::PoweredOn() {
  if (!bus_)
    return false;
  Variant enabled(Property(bus_, kNMPath, kNM, "WirelessEnabled"));
  return enabled && g_variant_is_of_type(enabled.v, G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(enabled.v);
}

// Gives nullopt when the SSID or strength can't be read, for instance because the access point
// vanished after it was listed. Scan() then skips that one and keeps the rest.
std::optional<WifiNetwork> NetworkManagerWifi::ReadAccessPoint(const std::string& path) {
  Variant ssid(Property(bus_, path, kAccessPoint, "Ssid"));
  Variant strength(Property(bus_, path, kAccessPoint, "Strength"));
  if (!ssid || !strength || !g_variant_is_of_type(ssid.v, G_VARIANT_TYPE_BYTESTRING) ||
      !g_variant_is_of_type(strength.v, G_VARIANT_TYPE_BYTE))
    return std::nullopt;
  WifiNetwork network;
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(ssid.v, &size, 1);
  network.ssid.assign(static_cast<const char*>(bytes), size);
  network.strength = g_variant_get_byte(strength.v);
  uint32_t flags = U32(bus_, path, kAccessPoint, "Flags").value_or(0);
  uint32_t wpa = U32(bus_, path, kAccessPoint, "WpaFlags").value_or(0);
  uint32_t rsn = U32(bus_, path, kAccessPoint, "RsnFlags").value_or(0);
  // One sign of protection is enough: privacy flag 0 with RSN flags 0x100 still counts as secure.
  // Flags that can't be read were taken as 0 above.
  network.secure = (flags & kApPrivacy) || wpa || rsn;
  network.id = path;
  return network;
}

std::optional<WifiNetwork> NetworkManagerWifi::Connected() {
  std::optional<std::string> device = DevicePath(nullptr);
  if (!device)
    return std::nullopt;
  std::optional<std::string> ap = ObjectPath(bus_, *device, kWireless, "ActiveAccessPoint");
  if (!ap || *ap == "/")
    return std::nullopt;
  return ReadAccessPoint(*ap);
}

// Returns nullopt when the device or its list can't be read, and an empty list when nothing
// matches. Several access points of one network stay separate entries.
std::optional<std::vector<WifiNetwork>> NetworkManagerWifi::Scan(const std::string& ssid,
                                                                 std::string* error) {
  std::optional<std::string> device = DevicePath(error);
  if (!device)
    return std::nullopt;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  if (!ssid.empty()) {
    // A directed scan also finds a network that hides its name.
    GVariant* one[] = {Bytes(ssid)};
    g_variant_builder_add(&options, "{sv}", "ssids",
                          g_variant_new_array(G_VARIANT_TYPE_BYTESTRING, one, 1));
  }
  // NM refuses a scan right after another one; its list is then fresh enough.
  Variant requested(Call(bus_, *device, kWireless, "RequestScan",
                         g_variant_new("(a{sv})", &options), nullptr, nullptr));
  Variant aps(Call(bus_, *device, kWireless, "GetAllAccessPoints", nullptr, "(ao)", error));
  if (!aps)
    return std::nullopt;
  Variant list(g_variant_get_child_value(aps.v, 0));
  std::vector<WifiNetwork> networks;
  for (const std::string& path : Paths(list.v))
    if (std::optional<WifiNetwork> network = ReadAccessPoint(path))
      if (ssid.empty() || network->ssid == ssid)
        networks.push_back(std::move(*network));
  return networks;
}

bool NetworkManagerWifi::Join(const WifiNetwork& network, const std::string& password,
                              std::string* error) {
  std::optional<std::string> device = DevicePath(error);
  if (!device)
    return false;
  // "/" names no particular access point and leaves the choice to NetworkManager. Its RSN flags
  // can't be read then, so they are taken as 0.
  const std::string ap = network.id.empty() ? "/" : network.id;
  uint32_t rsn = ap == "/" ? 0 : U32(bus_, ap, kAccessPoint, "RsnFlags").value_or(0);
  GVariant* settings = ConnectionSettings(network, password, options_.user, rsn);
  Variant added(Call(bus_, kNMPath, kNM, "AddAndActivateConnection",
                     g_variant_new("(@a{sa{sv}}oo)", settings, device->c_str(), ap.c_str()), "(oo)",
                     error));
  if (!added)
    return false;
  const char* connection = nullptr;
  const char* active = nullptr;
  // Both paths are borrowed from `added`, which stays alive through the wait and the Delete call
  // below.
  g_variant_get(added.v, "(&o&o)", &connection, &active);
  if (WaitActivated(active, error))
    return true;
  // A profile that failed (a wrong key, say) is not kept for NM to retry on its own.
  Variant removed(Call(bus_, connection, kConnection, "Delete", nullptr, nullptr, nullptr));
  return false;
}

bool NetworkManagerWifi::WaitActivated(const std::string& activePath, std::string* error) {
  // Signals of this connection come to a context of this thread only while the wait runs.
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing,
  // so this push must come before the subscription.
  g_main_context_push_thread_default(context);
  ActivationWait wait;
  wait.loop = g_main_loop_new(context, false);
  guint subscription = g_dbus_connection_signal_subscribe(
      bus_, kNM, kActive, "StateChanged", activePath.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
         gpointer data) {
        if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(uu)")))
          return;
        uint32_t state = 0, reason = 0;
        g_variant_get(args, "(uu)", &state, &reason);
        Decide(*static_cast<ActivationWait*>(data), state);
      },
      &wait, nullptr);
  // Read after subscribing, so a change in between is not missed.
  if (std::optional<uint32_t> state = U32(bus_, activePath, kActive, "State"))
    Decide(wait, *state);
  else
    wait.verdict = false; // already gone: NM dropped it
  // The loop runs only while undecided. Once started after a verdict, it would block until the
  // limit, since the earlier quit is lost.
  if (!wait.verdict) {
    // When the limit fires, it quits the loop and leaves the verdict empty, which is reported
    // below as no answer.
    GSource* limit = g_timeout_source_new(static_cast<guint>(options_.activationLimit.count()));
    g_source_set_callback(
        limit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        wait.loop, nullptr);
    g_source_attach(limit, context);
    g_main_loop_run(wait.loop);
    g_source_destroy(limit);
    g_source_unref(limit);
  }
  // The callback holds a pointer to the local `wait`, so the subscription must end before this
  // method returns.
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  // Drain what the unsubscription queued before the context goes.
  while (g_main_context_iteration(context, false)) {
  }
  g_main_context_unref(context);
  if (wait.verdict.value_or(false))
    return true;
  if (error)
    *error = wait.verdict ? "the connection was not activated" : "no answer from NetworkManager";
  return false;
}

// Best effort: without a device nothing is sent, and a failed call is not reported.
void NetworkManagerWifi::Disconnect() {
  if (std::optional<std::string> device = DevicePath(nullptr))
    Variant done(Call(bus_, *device, kDevice, "Disconnect", nullptr, nullptr, nullptr));
}

} // namespace Quorvane::Kiosk
