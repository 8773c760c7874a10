#pragma once
// Who and what the terminal is: host name, operating system and, for each active network
// adapter, its link-layer address, addresses, gateways, DNS servers and whether it uses DHCP.
// Everything is read from the system each time (getifaddrs, /sys/class/net, os-release, uname);
// nothing is cached. The routing facts (gateways, DNS, DHCP) come through a seam.
//
// Threads: any; callers run it away from the main thread.

#include "platform/core/BackgroundWork.h"

#include <nlohmann/json.hpp>

#include <ifaddrs.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

class TerminalSettings;

enum class InterfaceKind { ethernet, wifi, other }; // also the sort rank
const char* InterfaceKindName(InterfaceKind kind);

struct Adapter {
  std::string name; // the interface name, e.g. enp3s0
  std::string mac;  // "AA-BB-CC-DD-EE-FF", "" without a six-byte link-layer address
  std::vector<std::string> ipv4, ipv6Global, ipv6LinkLocal; // "address/prefix"
};

// Up-and-running, non-loopback interfaces with at least one address, in the list's order.
std::vector<Adapter> CollectAdapters(const ifaddrs* list);
// Set bits of the netmask, reading no further than the socket address; 32 / 128 without one.
int PrefixLength(const sockaddr* mask, int family);

// The kind from the kernel's interface folder: a wireless one is Wi-Fi, an Ethernet-type
// (ARPHRD_ETHER) one Ethernet, anything else other.
InterfaceKind KindOf(const std::filesystem::path& sysClassNet, const std::string& name);

// What the routing side says about an interface.
class NetworkFacts {
public:
  virtual ~NetworkFacts() = default;
  virtual std::vector<std::string> Gateways(const std::string& interface) = 0;
  virtual std::vector<std::string> Dns(const std::string& interface) = 0;
  // None when no connection manages the interface (the "dhcp" key is then left out).
  virtual std::optional<bool> Dhcp(const std::string& interface) = 0;
  // The interface of the connection that holds the default route; none when unknown.
  virtual std::optional<std::string> PrimaryInterface() { return std::nullopt; }
  // The system-wide DNS servers: what the primary interface shows when it has none of its own.
  virtual std::vector<std::string> GlobalDns() { return {}; }
};

// The adapter records, by kind (Ethernet, Wi-Fi, other) then by name in natural order (en2
// before en10); `detailed` adds "id" and "kind". The primary interface without DNS servers of its
// own shows the system-wide ones.
nlohmann::json AdapterRecords(const std::vector<Adapter>& adapters,
                              const std::function<InterfaceKind(const std::string&)>& kindOf,
                              NetworkFacts* facts, bool detailed);
// Case-insensitive, with digit runs compared by value.
bool NaturalLess(const std::string& a, const std::string& b);

// "Debian GNU/Linux 12 (6.1.0-18-amd64)": os-release's name and version, the kernel release in
// brackets when known.
std::string OsDescription(const std::string& osRelease, const std::string& kernelRelease);
// The host name without a domain suffix; the full name when that would be empty.
std::string HostNameOf(const std::string& hostName);

struct TerminalInfoSources {
  std::filesystem::path sysClassNet = "/sys/class/net";
  std::filesystem::path osRelease = "/etc/os-release";
  NetworkFacts* facts = nullptr; // none: no gateways, no DNS, no "dhcp" key
  std::string appVersion;
};
// {"ok", "terminalName", "hostname", "os", "appVersion", "adapters"}.
nlohmann::json TerminalReport(const std::string& terminalName, const TerminalInfoSources& sources);
// The detailed adapter list of this system.
nlohmann::json SystemAdapterRecords(const TerminalInfoSources& sources, bool detailed);

// Serves "network": {"ok": true, "adapters": the detailed list}, gathered on `background`'s
// queue (NetworkManager's answers block) and answered on the main thread.
void ServeNetwork(TerminalSettings& settings, std::shared_ptr<TerminalInfoSources> sources,
                  std::shared_ptr<Platform::BackgroundWork> background);

} // namespace Quorvane::Kiosk
