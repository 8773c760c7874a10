#pragma once
// The proxy settings in force, as the kiosk helper writes them: the locked GNOME proxy keys
// (org.gnome.system.proxy and its http and https children) in the system dconf database.
//
// Threads: any; GSettings objects are made and dropped within one call.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct SystemProxySettings {
  std::string mode; // "none", "manual", "auto"
  std::string autoconfigUrl;
  std::vector<std::string> ignoreHosts;
  std::string httpsHost;
  int httpsPort = 0;
  std::string httpHost;
  int httpPort = 0;
};

// Nothing when the proxy schema is not installed.
std::optional<SystemProxySettings> ReadGnomeProxySettings();

// The page's proxy reply {"ok": true, "mode", "pacUrl", "server", "bypass"}: automatic
// configuration first, then the secure proxy, then the plain one, else "none". The loopback
// entries every written setting starts its ignore list with are not the user's and are left out.
nlohmann::json ProxyStateReply(const std::optional<SystemProxySettings>& settings);

class TerminalSettings;
// Serves the "proxy" operation from `read` (the GNOME keys unless told otherwise).
void ServeSystemProxyRead(
    TerminalSettings& settings,
    std::function<std::optional<SystemProxySettings>()> read = ReadGnomeProxySettings);

} // namespace Quorvane::Kiosk
