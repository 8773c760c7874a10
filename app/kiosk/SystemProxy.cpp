/*
 * Reads the desktop's proxy keys through GSettings and turns them into the one proxy reply the
 * page understands. ReadGnomeProxySettings copies the raw values without judging them, and
 * ProxyStateReply, which touches no system state, decides which of them count.
 * ServeSystemProxyRead joins a reader to the reply and registers both as the "proxy" operation.
 */
#include "app/kiosk/SystemProxy.h"

#include "app/kiosk/TerminalSettings.h"

#include <gio/gio.h>

#include <algorithm>

namespace Quorvane::Kiosk {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

std::string TakeString(GSettings* settings, const char* key) {
  // GSettings hands over a newly allocated string, so it is copied and then freed here.
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

// Needed because g_settings_new ends the whole process when its schema is missing, instead of
// returning an error.
bool SchemaInstalled(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source)
    return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema)
    return false;
  g_settings_schema_unref(schema);
  return true;
}

void ReadHost(const char* child, std::string* host, int* port) {
  GSettings* settings = g_settings_new(child);
  *host = TakeString(settings, "host");
  *port = g_settings_get_int(settings, "port");
  g_object_unref(settings);
}

} // namespace

std::optional<SystemProxySettings> ReadGnomeProxySettings() {
  // The children are opened later by ReadHost, so their schemas are checked up front too.
  if (!SchemaInstalled(kProxySchema) || !SchemaInstalled("org.gnome.system.proxy.http") ||
      !SchemaInstalled("org.gnome.system.proxy.https"))
    return std::nullopt;
  SystemProxySettings out;
  GSettings* settings = g_settings_new(kProxySchema);
  out.mode = TakeString(settings, "mode");
  out.autoconfigUrl = TakeString(settings, "autoconfig-url");
  gchar** hosts = g_settings_get_strv(settings, "ignore-hosts");
  for (gchar** host = hosts; host && *host; ++host)
    out.ignoreHosts.emplace_back(*host);
  g_strfreev(hosts);
  g_object_unref(settings);
  ReadHost("org.gnome.system.proxy.https", &out.httpsHost, &out.httpsPort);
  ReadHost("org.gnome.system.proxy.http", &out.httpHost, &out.httpPort);
  return out;
}

nlohmann::json ProxyStateReply(const std::optional<SystemProxySettings>& settings) {
  auto reply = [](const char* mode, std::string pacUrl, std::string server,
                  std::vector<std::string> bypass) {
    return nlohmann::json{{"ok", true},
                          {"mode", mode},
                          {"pacUrl", std::move(pacUrl)},
                          {"server", std::move(server)},
                          {"bypass", std::move(bypass)}};
  };
  if (!settings)
    return reply("none", "", "", {});
  if (settings->mode == "auto")
    return reply("auto", settings->autoconfigUrl, "", {});
  // An unknown mode is treated like "none".
  if (settings->mode != "manual")
    return reply("none", "", "", {});
  // Host and port are taken as a pair, so a plain host never ends up with the secure port.
  std::string host = settings->httpsHost;
  int port = settings->httpsPort;
  if (host.empty()) {
    host = settings->httpHost;
    port = settings->httpPort;
  }
  if (host.empty())
    return reply("none", "", "", {});
  std::vector<std::string> bypass;
  // Only these exact spellings are dropped; an entry such as "*.corp" stays, in its order.
  for (const auto& entry : settings->ignoreHosts)
    if (entry != "localhost" && entry != "127.0.0.0/8" && entry != "::1")
      bypass.push_back(entry);
  // With port 3128 the host "proxy" becomes "proxy:3128"; with port 0 it stays "proxy".
  return reply("manual", "", port > 0 ? host + ":" + std::to_string(port) : host,
               std::move(bypass));
}

void ServeSystemProxyRead(TerminalSettings& settings,
                          std::function<std::optional<SystemProxySettings>()> read) {
  settings.Serve("proxy",
                 [read = std::move(read)](const nlohmann::json&, TerminalSettings::Reply reply) {
                   // An empty reader gives the same "none" reply as a missing schema.
                   reply(ProxyStateReply(read ? read() : std::nullopt));
                 });
}

} // namespace Quorvane::Kiosk
