#pragma once
// Wi-Fi of the terminal settings: the scan list, joining a network by name and leaving the
// current one, over a seam of the Wi-Fi device. Signal figures are the device's strength in
// percent. Joining takes only a network with exactly the asked name.
//
// Threads: the device calls may block; ServeWifi runs them on a background queue when given one.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/BackgroundWork.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct WifiNetwork {
  std::string ssid; // empty for a hidden network
  int strength = 0; // 0 to 100
  bool secure = false;
  std::string id; // the device's own name for the access point
};

class WifiDevice {
public:
  virtual ~WifiDevice() = default;
  // Whether the terminal has the Wi-Fi hardware (a device may come and go).
  virtual bool Present() { return true; }
  virtual bool PoweredOn() = 0;
  virtual std::optional<WifiNetwork> Connected() = 0;
  // All networks in range, or only those named `ssid` when it is not empty; none on failure.
  virtual std::optional<std::vector<WifiNetwork>> Scan(const std::string& ssid,
                                                       std::string* error) = 0;
  virtual bool Join(const WifiNetwork& network, const std::string& password,
                    std::string* error) = 0;
  virtual void Disconnect() = 0;
};

// A network name is bytes, not always UTF-8: the page gets this text, where each byte that is not
// part of a valid UTF-8 sequence reads as U+FFFD. Records of such names also carry "ssidHex", the
// raw bytes in hex, and a join accepts either back.
std::string WifiDisplayName(const std::string& ssid);
// The network name a "wifiConnect" asks for: the raw bytes of the hex third argument when one is
// given (nothing when it is not 1 to 32 bytes of hex), else the first argument as it stands.
std::optional<std::string> WifiConnectName(const Json& args);

// `device` may be null: the terminal has no Wi-Fi.
Json WifiScanReply(WifiDevice* device, bool locationAuthorized, const LogFn& log);
Json WifiJoinReply(WifiDevice* device, const std::string& ssid, const std::string& password,
                   const LogFn& log);
Json WifiDisconnectReply(WifiDevice* device, const LogFn& log);

class TerminalSettings;
// Serves "wifi", "wifiConnect" and "wifiDisconnect" from `device`, on `background` when given,
// else right in the handler.
void ServeWifi(TerminalSettings& settings, std::shared_ptr<WifiDevice> device, LogFn log,
               std::shared_ptr<Platform::BackgroundWork> background = nullptr);

} // namespace Quorvane::Kiosk
