#pragma once
// The routing facts of the terminal report from NetworkManager over D-Bus: a device's IPv4
// configuration gives its gateway and DNS servers; a device with an active connection uses DHCP
// when it has a DHCPv4 configuration. The primary interface is the primary connection's first
// device; the system-wide DNS servers are the global DNS configuration's when one is set (it
// replaces every connection's), else the name servers of the DNS manager's configuration in its
// order (what the resolver is given). Answers of the wrong type read as absent.
//
// Threads: any; each call blocks for NetworkManager's answers (2 s each at most).

#include "app/kiosk/TerminalInfo.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Kiosk {

class NetworkManagerFacts final : public NetworkFacts {
public:
  // `bus` is reached once, here (the system bus's source in the program).
  explicit NetworkManagerFacts(const Platform::Required<Platform::BusSource>& bus);
  ~NetworkManagerFacts() override;
  NetworkManagerFacts(const NetworkManagerFacts&) = delete;
  NetworkManagerFacts& operator=(const NetworkManagerFacts&) = delete;

  std::vector<std::string> Gateways(const std::string& interface) override;
  std::vector<std::string> Dns(const std::string& interface) override;
  std::optional<bool> Dhcp(const std::string& interface) override;
  std::optional<std::string> PrimaryInterface() override;
  std::vector<std::string> GlobalDns() override;

private:
  std::optional<std::string> Device(const std::string& interface);
  std::optional<std::string> Ip4Config(const std::string& interface);
  GDBusConnection* bus_ = nullptr;
};

} // namespace Quorvane::Kiosk
