/*
 * Answers questions about gateways, DNS servers, DHCP and the primary interface by walking
 * NetworkManager's D-Bus objects with blocking property reads. Questions about a named interface
 * start at Device(), which turns the name into an object path; Ip4Config() goes one hop further,
 * to the object that Gateways() and Dns() read. PrimaryInterface() and GlobalDns() start from the
 * manager's own path instead. A failed or mistyped read ends the walk early with an empty answer.
 * Nothing but the bus connection is kept between calls, so two calls in a row may see different
 * network states.
 */
#include "app/kiosk/NetworkManagerFacts.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>

namespace Quorvane::Kiosk {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kIp4Iface = "org.freedesktop.NetworkManager.IP4Config";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerIface = "org.freedesktop.NetworkManager";
constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kDnsManagerPath = "/org/freedesktop/NetworkManager/DnsManager";
constexpr const char* kDnsManagerIface = "org.freedesktop.NetworkManager.DnsManager";
// The limit holds for one D-Bus call, not for one public method. Device() makes one call for the
// list and one more for each device it looks at, so the waits can add up.
constexpr int kTimeoutMs = 2000;

// One property's value (the caller unrefs it); none on any error.
GVariant* Property(GDBusConnection* bus, const std::string& path, const char* iface,
                   const char* name) {
  // NetworkManager writes "/" where a path property refers to no object, so there is nothing to
  // ask. The null test on the bus is what lets PrimaryInterface() and GlobalDns() call this
  // without a check of their own.
  if (!bus || path.empty() || path == "/")
    return nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (!reply)
    return nullptr;
  GVariant* value = nullptr;
  // The "v" format unpacks the box and hands out a new reference, so the value stays valid after
  // the reply is released.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> TextProperty(GDBusConnection* bus, const std::string& path,
                                        const char* iface, const char* name) {
  GVariant* value = Property(bus, path, iface, name);
  if (!value)
    return std::nullopt;
  std::optional<std::string> out;
  // Object paths are stored as strings and can be read by the same getter. For other types the
  // getter must not be called, and the result stays empty.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

// The strings of an "as" value, once each, to `out`; anything else adds nothing.
void AddStrings(GVariant* list, std::vector<std::string>& out) {
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY))
    return;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const gchar* text = nullptr;
  // "&s" lends a pointer into the list, so the text is copied into the vector. The search covers
  // what earlier calls put in `out` too: a server named by two DNS manager entries is kept at its
  // first position only.
  while (g_variant_iter_next(&iter, "&s", &text))
    if (text && *text && std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
}

// The "*" domain's servers of the global DNS configuration (a{sv}: "domains" -> a{sv} of domain
// -> a{sv} with "servers").
std::vector<std::string> GlobalConfigurationServers(GVariant* config) {
  std::vector<std::string> out;
  if (!config || !g_variant_is_of_type(config, G_VARIANT_TYPE_VARDICT))
    return out;
  // Each lookup gives a new reference, or null when the key is missing or its value has another
  // type. A null ends the chain, and the references taken so far are released below.
  GVariant* domains = g_variant_lookup_value(config, "domains", G_VARIANT_TYPE_VARDICT);
  GVariant* all = domains ? g_variant_lookup_value(domains, "*", G_VARIANT_TYPE_VARDICT) : nullptr;
  GVariant* servers =
      all ? g_variant_lookup_value(all, "servers", G_VARIANT_TYPE_STRING_ARRAY) : nullptr;
  AddStrings(servers, out);
  for (GVariant* v : {servers, all, domains})
    if (v)
      g_variant_unref(v);
  return out;
}

// The name servers of every entry of the DNS manager's configuration (aa{sv}), in its order.
std::vector<std::string> DnsManagerServers(GVariant* config) {
  std::vector<std::string> out;
  if (!config || !g_variant_is_of_type(config, G_VARIANT_TYPE("aa{sv}")))
    return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, config);
  while (GVariant* entry = g_variant_iter_next_value(&iter)) {
    GVariant* servers = g_variant_lookup_value(entry, "nameservers", G_VARIANT_TYPE_STRING_ARRAY);
    AddStrings(servers, out);
    if (servers)
      g_variant_unref(servers);
    g_variant_unref(entry);
  }
  return out;
}

} // namespace

NetworkManagerFacts::NetworkManagerFacts(const Platform::Required<Platform::BusSource>& bus) {
  bus_ = bus.Get().connect();
}

NetworkManagerFacts::~NetworkManagerFacts() {
  if (bus_)
    g_object_unref(bus_);
}

// Asks NetworkManager for its devices and returns the path of the first one whose Interface
// property equals the name.
std::optional<std::string> NetworkManagerFacts::Device(const std::string& interface) {
  if (!bus_)
    return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kService, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
      "GetDevices", nullptr, G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
      nullptr);
  if (!reply)
    return std::nullopt;
  GVariantIter* paths = nullptr;
  g_variant_get(reply, "(ao)", &paths);
  std::optional<std::string> found;
  const gchar* path = nullptr;
  // `found` is tested first, so no further device is queried after a match. An unreadable
  // Interface gives nullopt, which equals no string, not even an empty one. The path is borrowed
  // from the reply and must be copied before the reply is released.
  while (!found && g_variant_iter_next(paths, "&o", &path))
    if (TextProperty(bus_, path, kDeviceIface, "Interface") == interface)
      found = path;
  g_variant_iter_free(paths);
  g_variant_unref(reply);
  return found;
}

std::optional<std::string> NetworkManagerFacts::Ip4Config(const std::string& interface) {
  std::optional<std::string> device = Device(interface);
  if (!device)
    return std::nullopt;
  std::optional<std::string> config = TextProperty(bus_, *device, kDeviceIface, "Ip4Config");
  if (!config || *config == "/")
    return std::nullopt;
  return config;
}

std::vector<std::string> NetworkManagerFacts::Gateways(const std::string& interface) {
  std::optional<std::string> config = Ip4Config(interface);
  std::optional<std::string> gateway =
      config ? TextProperty(bus_, *config, kIp4Iface, "Gateway") : std::nullopt;
  if (!gateway || gateway->empty())
    return {};
  return {*gateway};
}

std::vector<std::string> NetworkManagerFacts::Dns(const std::string& interface) {
  std::optional<std::string> config = Ip4Config(interface);
  if (!config)
    return {};
  std::vector<std::string> out;
  // Entries without a textual address are skipped. Unlike GlobalDns(), this list keeps repeated
  // addresses.
  if (GVariant* data = Property(bus_, *config, kIp4Iface, "NameserverData")) {
    if (g_variant_is_of_type(data, G_VARIANT_TYPE("aa{sv}"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, data);
      GVariant* entry = nullptr;
      while ((entry = g_variant_iter_next_value(&iter))) {
        const gchar* address = nullptr;
        if (g_variant_lookup(entry, "address", "&s", &address) && address)
          out.emplace_back(address);
        g_variant_unref(entry);
      }
    }
    g_variant_unref(data);
  }
  // The numeric property is read whenever the first one gave no address, so also when it exists
  // but is empty or mistyped.
  if (!out.empty())
    return out;
  // Older NetworkManager: addresses as 32-bit numbers in network order.
  if (GVariant* numbers = Property(bus_, *config, kIp4Iface, "Nameservers")) {
    if (g_variant_is_of_type(numbers, G_VARIANT_TYPE("au"))) {
      gsize count = 0;
      const guint32* values =
          static_cast<const guint32*>(g_variant_get_fixed_array(numbers, &count, sizeof(guint32)));
      for (gsize i = 0; i < count; ++i) {
        // The number already holds its bytes in network order, as in_addr expects, so no htonl()
        // is applied: bytes c0 a8 01 01 print as 192.168.1.1. `values` points into `numbers`,
        // which is therefore released only after the loop.
        in_addr address{values[i]};
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address, text, sizeof text))
          out.emplace_back(text);
      }
    }
    g_variant_unref(numbers);
  }
  return out;
}

// Three answers: nullopt when the device is unknown or has no active connection, true when
// Dhcp4Config names an object, false otherwise. A missing Dhcp4Config property counts as false,
// not as unknown.
std::optional<bool> NetworkManagerFacts::Dhcp(const std::string& interface) {
  std::optional<std::string> device = Device(interface);
  if (!device)
    return std::nullopt;
  std::optional<std::string> active = TextProperty(bus_, *device, kDeviceIface, "ActiveConnection");
  if (!active || *active == "/")
    return std::nullopt; // no connection manages it
  std::optional<std::string> dhcp = TextProperty(bus_, *device, kDeviceIface, "Dhcp4Config");
  return dhcp && *dhcp != "/";
}

std::optional<std::string> NetworkManagerFacts::PrimaryInterface() {
  std::optional<std::string> active =
      TextProperty(bus_, kManagerPath, kManagerIface, "PrimaryConnection");
  if (!active || *active == "/")
    return std::nullopt;
  GVariant* devices = Property(bus_, *active, kActiveIface, "Devices");
  std::optional<std::string> device;
  // Reading child 0 of an empty array is an error in GLib, so the count is checked first. The path
  // is borrowed and copied before `devices` is released.
  if (devices && g_variant_is_of_type(devices, G_VARIANT_TYPE_OBJECT_PATH_ARRAY) &&
      g_variant_n_children(devices) > 0) {
    const gchar* path = nullptr;
    g_variant_get_child(devices, 0, "&o", &path);
    device = path;
  }
  if (devices)
    g_variant_unref(devices);
  std::optional<std::string> name =
      device ? TextProperty(bus_, *device, kDeviceIface, "Interface") : std::nullopt;
  if (name && name->empty())
    return std::nullopt;
  return name;
}

std::vector<std::string> NetworkManagerFacts::GlobalDns() {
  std::vector<std::string> out;
  // A global configuration without servers for "*" leaves `out` empty, and the DNS manager is
  // asked as if none were set.
  if (GVariant* global = Property(bus_, kManagerPath, kManagerIface, "GlobalDnsConfiguration")) {
    out = GlobalConfigurationServers(global);
    g_variant_unref(global);
  }
  if (!out.empty())
    return out;
  if (GVariant* config = Property(bus_, kDnsManagerPath, kDnsManagerIface, "Configuration")) {
    out = DnsManagerServers(config);
    g_variant_unref(config);
  }
  return out;
}

} // namespace Quorvane::Kiosk
