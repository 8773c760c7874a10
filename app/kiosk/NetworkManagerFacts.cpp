#include "app/kiosk/NetworkManagerFacts.h"

#include <arpa/inet.h>
#include <gio/gio.h>

namespace Quorvane::Kiosk {
namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kIp4Iface = "org.freedesktop.NetworkManager.IP4Config";
constexpr int kTimeoutMs = 2000;

// One property's value (the caller unrefs it); none on any error.
GVariant* Property(GDBusConnection* bus, const std::string& path, const char* iface,
                   const char* name) {
  if (!bus || path.empty() || path == "/")
    return nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kService, path.c_str(), "org.freedesktop.DBus.Properties",
                                  "Get", g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (!reply)
    return nullptr;
  GVariant* value = nullptr;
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
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

} // namespace

NetworkManagerFacts::NetworkManagerFacts(GDBusConnection* bus)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus))
               : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {}

NetworkManagerFacts::~NetworkManagerFacts() {
  if (bus_)
    g_object_unref(bus_);
}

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
  if (!out.empty())
    return out;
  // Older NetworkManager: addresses as 32-bit numbers in network order.
  if (GVariant* numbers = Property(bus_, *config, kIp4Iface, "Nameservers")) {
    if (g_variant_is_of_type(numbers, G_VARIANT_TYPE("au"))) {
      gsize count = 0;
      const guint32* values =
          static_cast<const guint32*>(g_variant_get_fixed_array(numbers, &count, sizeof(guint32)));
      for (gsize i = 0; i < count; ++i) {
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

} // namespace Quorvane::Kiosk
