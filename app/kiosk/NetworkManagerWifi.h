#pragma once
// The terminal's Wi-Fi device over NetworkManager's D-Bus API: the first Wi-Fi device NM manages,
// its access points (strength in NM's percent), and joining by adding and activating a connection
// whose key sits in the connection's own settings, visible to the kiosk account only.
//
// Threads: every call blocks on D-Bus (a join waits up to the activation limit for NM's verdict);
// run them off the main thread. One call at a time per object.

#include "app/kiosk/TerminalWifi.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

#include <chrono>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Kiosk {

class NetworkManagerWifi final : public WifiDevice {
public:
  struct Options {
    // Reached once, at construction (the system bus's source in the program).
    Platform::Required<Platform::BusSource> bus;
    std::string user; // the account the joined connection belongs to; empty: all
    std::chrono::milliseconds activationLimit{30000};
  };

  explicit NetworkManagerWifi(Options options);
  ~NetworkManagerWifi() override;
  NetworkManagerWifi(const NetworkManagerWifi&) = delete;
  NetworkManagerWifi& operator=(const NetworkManagerWifi&) = delete;

  // Whether NM has a Wi-Fi device (the terminal "has Wi-Fi").
  bool Present() override;

  bool PoweredOn() override;
  std::optional<WifiNetwork> Connected() override;
  std::optional<std::vector<WifiNetwork>> Scan(const std::string& ssid,
                                               std::string* error) override;
  bool Join(const WifiNetwork& network, const std::string& password, std::string* error) override;
  void Disconnect() override;

private:
  std::optional<std::string> DevicePath(std::string* error);
  std::optional<WifiNetwork> ReadAccessPoint(const std::string& path);
  // NM's verdict on an activation: true once activated, false once it fell back.
  bool WaitActivated(const std::string& activePath, std::string* error);

  GDBusConnection* bus_ = nullptr;
  Options options_;
};

} // namespace Quorvane::Kiosk
