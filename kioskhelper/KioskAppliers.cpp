// Terminal settings that keep no daemon state: a network adapter through NetworkManager, the time
// zone and network time through timedated, ntpdig and timesyncd, and the proxy as a locked dconf
// system setting plus environment.d variables.
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskPolicies.h"

#include <ctime>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;

const char kNmcli[] = "/usr/bin/nmcli";
const char kTimedatectl[] = "/usr/bin/timedatectl";
const char kDefaultTimeServer[] = "0.debian.pool.ntp.org";
const char kProxyKeyfile[] = "/etc/dconf/db/local.d/50-quorvane-proxy";
const char kProxyLocks[] = "/etc/dconf/db/local.d/locks/50-quorvane-proxy";
const char kProxyEnvironment[] = "/etc/environment.d/50-quorvane-proxy.conf";

json Fail(const std::string& word) {
  return {{"ok", false}, {"error", word}};
}

// Whole seconds in UTC, the fraction cut off: 0.9 gives "1970-01-01T00:00:00Z".
std::string IsoNow(double wallSeconds) {
  time_t t = time_t(wallSeconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A GVariant string literal.
std::string GString(const std::string& text) {
  // Quotes and backslashes are escaped so that a value cannot end the literal early and add keys
  // of its own: it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

} // namespace

// Finds the NetworkManager profile that belongs to the adapter, rewrites its IPv4 settings and, if
// it was active, brings it up again. The profile is addressed by UUID because names of profiles
// need not be unique.
json KioskDaemon::NetSet(const json& request) {
  auto setting = NetParse(request);
  if (!setting)
    return Fail("invalid");
  std::string adapter = (*setting)["adapter"];
  static const std::regex uuidPattern("[0-9a-fA-F-]{36}");
  auto show = env_.runner->Run({kNmcli, {"-g", "GENERAL.CON-UUID", "device", "show", adapter}});
  std::string uuid = show.Text();
  // nmcli exits with 10 when the device does not exist, which the caller is told apart from other
  // failures.
  if (show.status == 10)
    return Fail("unknown_adapter");
  if (show.status != 0) {
    KioskLogError(Format("net.set %s: %s", adapter.c_str(), show.Text().c_str()));
    return Fail("failed");
  }
  // A device without an active connection: its first profile bound to it is configured and
  // left inactive.
  bool active = !uuid.empty();
  if (!active) {
    auto profiles = env_.runner->Run({kNmcli, {"-g", "UUID", "connection", "show"}});
    std::istringstream lines(profiles.status == 0 ? profiles.Text() : std::string());
    std::string candidate;
    while (uuid.empty() && std::getline(lines, candidate)) {
      candidate = Trim(candidate);
      // Skips anything that is not a UUID, so only well-formed values reach the nmcli argument
      // list.
      if (!std::regex_match(candidate, uuidPattern))
        continue;
      auto bound = env_.runner->Run(
          {kNmcli, {"-g", "connection.interface-name", "connection", "show", candidate}});
      // The first profile whose interface-name is exactly this adapter wins. Profiles bound to no
      // interface give an empty name and are not chosen, since changing one could affect other
      // adapters.
      if (bound.status == 0 && bound.Text() == adapter)
        uuid = candidate;
    }
    if (uuid.empty())
      return Fail("unknown_adapter");
  }
  if (!std::regex_match(uuid, uuidPattern)) {
    KioskLogError(Format("net.set %s: %s", adapter.c_str(), uuid.c_str()));
    return Fail("failed");
  }
  std::string dns;
  for (const auto& server : (*setting)["dns"])
    dns += (dns.empty() ? "" : ",") + server.get<std::string>();
  std::vector<std::string> args = {"connection", "modify", uuid};
  if ((*setting)["dhcp"] == true) {
    // The empty values clear a static address and gateway left from an earlier manual setting;
    // otherwise they would stay in force beside DHCP.
    args.insert(args.end(), {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", ""});
  } else {
    std::string address =
        (*setting)["ip"].get<std::string>() + "/" + std::to_string((*setting)["prefix"].get<int>());
    // Without a gateway in the setting an empty value is passed, which removes an old one.
    args.insert(args.end(), {"ipv4.method", "manual", "ipv4.addresses", address, "ipv4.gateway",
                             setting->value("gateway", "")});
  }
  // With servers given, those offered by DHCP are ignored, so that only the configured ones are
  // asked. An empty list clears the setting and lets the DHCP servers count again.
  args.insert(args.end(), {"ipv4.dns", dns, "ipv4.ignore-auto-dns", dns.empty() ? "no" : "yes"});
  std::string output;
  // Modifying changes only the stored profile; a connection in use takes the new values when it is
  // brought up again. An inactive one is not started.
  if (!RunChecked(*env_.runner, kNmcli, args, &output) ||
      (active && !RunChecked(*env_.runner, kNmcli, {"connection", "up", uuid}, &output))) {
    KioskLogError(Format("net.set %s: %s", adapter.c_str(), output.c_str()));
    return Fail("failed");
  }
  if ((*setting)["dhcp"] == true)
    KioskLog(Format("net.set %s: DHCP", adapter.c_str()));
  else
    KioskLog(Format("net.set %s: %s/%d gateway %s", adapter.c_str(),
                    (*setting)["ip"].get<std::string>().c_str(), (*setting)["prefix"].get<int>(),
                    setting->value("gateway", "none").c_str()));
  return {{"ok", true}};
}

// Accepts only a name found in the system's own zone list, then has timedated set it and confirms
// the outcome on disk.
json KioskDaemon::TimeZone(const json& request) {
  auto zone = request.find("zone");
  if (zone == request.end() || !zone->is_string() || zone->get_ref<const std::string&>().empty() ||
      zone->get_ref<const std::string&>().size() > 64)
    return Fail("invalid");
  std::string name = zone->get<std::string>();
  auto tzdata = env_.root->ReadFile("/usr/share/zoneinfo/tzdata.zi", 4 << 20);
  // The lookup is also what keeps arbitrary text, such as something that starts with a dash, off
  // the timedatectl command line.
  if (!tzdata || !ZoneNamesFromTzdata(*tzdata).count(name))
    return Fail("invalid");
  auto result = env_.runner->Run({kTimedatectl, {"set-timezone", name}});
  char target[1024] = {};
  ssize_t n = readlink(env_.root->Path("/etc/localtime").c_str(), target, sizeof target - 1);
  std::string link = n > 0 ? std::string(target, size_t(n)) : std::string();
  std::string suffix = "/zoneinfo/" + name;
  // Compares the end of the link, so the absolute /usr/share/zoneinfo/Europe/Berlin and the
  // relative ../usr/share/zoneinfo/Europe/Berlin both confirm "Europe/Berlin".
  bool applied = link.size() >= suffix.size() &&
                 link.compare(link.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (result.status == 0 && applied) {
    KioskLog(Format("time zone set to %s", name.c_str()));
    return {{"ok", true}};
  }
  KioskLogError(Format("time zone %s not applied (exit %d): %s", name.c_str(), result.status,
                       result.Text().c_str()));
  return Fail("failed");
}

// Tries to set the clock once with ntpdig and, if that fails, turns on continuous network time and
// waits for it to synchronise. The state is written only after one of the two has worked, so
// lastTimeSync keeps the last success.
json KioskDaemon::TimeSync() {
  static const std::regex serverPattern("[A-Za-z0-9][A-Za-z0-9.-]*");
  std::string server = kDefaultTimeServer;
  auto configured =
      env_.runner->Run({kTimedatectl, {"show-timesync", "-p", "SystemNTPServers", "--value"}});
  // The property may list several servers separated by spaces; only the first is used.
  std::string first = configured.Text().substr(0, configured.Text().find_first_of(" \t\n"));
  // The pattern demands a letter or digit at the start, so the value cannot be read as an option
  // of ntpdig. Anything that does not fit, an IPv6 address for instance, leaves the default server
  // in place.
  if (configured.status == 0 && !first.empty() && first.size() < 254 &&
      std::regex_match(first, serverPattern))
    server = first;
  double offsetMs = 0;
  // -S steps the clock at once and -j asks for JSON, from which the offset is read.
  auto sync = env_.runner->Run({"/usr/bin/ntpdig", {"-j", "-S", server}, std::nullopt, 30s});
  bool ok = sync.status == 0;
  if (ok) {
    // An offset that cannot be read does not spoil the sync; it is reported as 0.
    offsetMs = NtpdigOffsetMs(sync.Text()).value_or(0);
    KioskLog(Format("time synced from %s, %.0f ms out", server.c_str(), offsetMs));
  } else {
    KioskLogError(Format("ntpdig %s failed: %s; turning network time on instead", server.c_str(),
                         sync.Text().c_str()));
    std::string output;
    if (!RunChecked(*env_.runner, kTimedatectl, {"set-ntp", "true"}, &output) ||
        !RunChecked(*env_.runner, "/usr/bin/systemctl", {"restart", "systemd-timesyncd"}, &output))
      return {{"ok", false}, {"error", "sync_failed"}, {"server", server}};
    // Turning network time on is only a success once timesyncd has really synchronised.
    auto deadline = BootNow() + 10s;
    // Asks about once a second, and at least once. The limit is measured with BootNow rather than
    // the wall clock, which the awaited synchronisation may itself move.
    for (;;) {
      auto state = env_.runner->Run({kTimedatectl, {"show", "-p", "NTPSynchronized", "--value"}});
      if (state.status == 0 && state.Text() == "yes") {
        ok = true;
        break;
      }
      if (BootNow() >= deadline)
        break;
      env_.sleep(1s);
    }
    if (!ok) {
      KioskLogError("network time on, but timesyncd did not sync within 10 s");
      return {{"ok", false}, {"error", "sync_failed"}, {"server", server}};
    }
    KioskLog("network time on; timesyncd restarted and synced");
  }
  // Read after the sync, so the time stamp comes from the corrected clock. After the fallback
  // offsetMs is 0 and server still names the host that ntpdig was asked to use.
  std::string at = IsoNow(env_.clock->WallSeconds());
  state_["lastTimeSync"] = {{"at", at}, {"server", server}, {"ok", true}};
  Save();
  return {{"ok", true}, {"server", server}, {"offsetMs", std::llround(offsetMs)}, {"at", at}};
}

namespace {

// The locked keys only count when the user profile reads the local system database; a profile
// the system already has is kept and the database added after its own lines.
bool DconfProfileReadsLocal(const SystemRoot& root) {
  const char path[] = "/etc/dconf/profile/user";
  std::optional<std::string> profile = root.ReadFile(path, 1 << 16);
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present too and is not overwritten.
  if (!profile && lstat(root.Path(path).c_str(), &st) == 0)
    return false; // there, but not a profile this helper can read and amend
  if (!profile)
    return root.WriteFile(path, "user-db:user\nsystem-db:local\n", 0644, root.RootUid(),
                          root.RootGid());
  std::istringstream lines(*profile);
  for (std::string line; std::getline(lines, line);) {
    // On a blank line both searches find nothing, and the two calls then simply leave the line
    // empty.
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line == "system-db:local")
      return true;
  }
  std::string text = *profile;
  // Without this a last line lacking its line break would run together with the added one. The
  // database goes at the end because dconf takes the first line as the user's writable database.
  if (!text.empty() && text.back() != '\n')
    text += '\n';
  return root.WriteFile(path, text + "system-db:local\n", 0644, root.RootUid(), root.RootGid());
}

} // namespace

// Builds the texts first and then writes them in one chain in which each step runs only if the one
// before succeeded. Programs learn of the proxy in two ways: desktop programs through dconf in
// every mode, others through environment variables in manual mode.
json KioskDaemon::ProxySet(const json& request) {
  auto setting = ProxyParse(request);
  if (!setting)
    return Fail("invalid");
  const auto& root = *env_.root;
  std::string mode = (*setting)["mode"];
  std::string keyfile = "[system/proxy]\nmode=" + GString(mode) + "\n";
  std::string environment;
  if (mode == "auto")
    keyfile += "autoconfig-url=" + GString((*setting)["pacUrl"]) + "\n";
  if (mode == "manual") {
    std::string host = (*setting)["host"];
    std::string port = std::to_string((*setting)["port"].get<int>());
    std::string hosts = "['localhost', '127.0.0.0/8', '::1'";
    std::string noProxy = "localhost,127.0.0.1,::1";
    for (const auto& entry : (*setting)["bypass"]) {
      hosts += ", " + GString(entry);
      noProxy += "," + entry.get<std::string>();
    }
    // Proxy resolvers read "<local>" as every host name without a dot; the environment variables
    // have no such form, so programs that only read them still use the proxy for those.
    if ((*setting)["excludeSimple"] == true)
      hosts += ", '<local>'";
    keyfile += "ignore-hosts=" + hosts + "]\n";
    for (const char* scheme : {"http", "https"})
      keyfile += std::string("\n[system/proxy/") + scheme + "]\nhost=" + GString(host) +
                 "\nport=" + port + "\n";
    // The scheme is that of the connection to the proxy itself, so it is http for HTTPS traffic as
    // well.
    std::string url = "http://" + host + ":" + port + "/";
    environment = "http_proxy=" + url + "\nhttps_proxy=" + url + "\nHTTP_PROXY=" + url +
                  "\nHTTPS_PROXY=" + url + "\nno_proxy=" + noProxy + "\nNO_PROXY=" + noProxy + "\n";
  }
  // All keys are locked in every mode, also those the keyfile does not set, so that a user cannot
  // supply a value of their own for them.
  std::string locks = "/system/proxy/mode\n/system/proxy/autoconfig-url\n"
                      "/system/proxy/ignore-hosts\n/system/proxy/http/host\n"
                      "/system/proxy/http/port\n/system/proxy/https/host\n"
                      "/system/proxy/https/port\n";
  // The keyfile lies in local.d, the parent of the locks folder, and so needs no entry here.
  for (const char* dir :
       {"/etc/dconf/db/local.d/locks", "/etc/dconf/profile", "/etc/environment.d"}) {
    int fd = root.MakeDirectories(dir, 0755);
    if (fd >= 0)
      close(fd);
  }
  bool ok = DconfProfileReadsLocal(root);
  ok = ok && root.WriteFile(kProxyKeyfile, keyfile, 0644, root.RootUid(), root.RootGid()) &&
       root.WriteFile(kProxyLocks, locks, 0644, root.RootUid(), root.RootGid());
  // Modes other than manual have no variables, so the file of an earlier manual setting is
  // removed; left behind, it would keep sending programs to the old proxy.
  ok = ok && (environment.empty() ? root.RemoveFile(kProxyEnvironment)
                                  : root.WriteFile(kProxyEnvironment, environment, 0644,
                                                   root.RootUid(), root.RootGid()));
  std::string output;
  // dconf reads a compiled database, not the keyfiles, so the change and the locks take effect
  // only after this step.
  ok = ok && RunChecked(*env_.runner, "/usr/bin/dconf", {"update"}, &output);
  if (!ok) {
    KioskLogError(
        Format("proxy.set: %s", output.empty() ? "a file could not be written" : output.c_str()));
    return Fail("failed");
  }
  std::string what =
      mode == "manual" ? Format("%s:%d, %zu bypass", (*setting)["host"].get<std::string>().c_str(),
                                (*setting)["port"].get<int>(), (*setting)["bypass"].size())
      : mode == "auto" ? "PAC"
                       : "none";
  KioskLog(Format("proxy set: %s", what.c_str()));
  return {{"ok", true}};
}

} // namespace Quorvane::Kiosk
