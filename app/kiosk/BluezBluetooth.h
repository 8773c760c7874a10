#pragma once
// The terminal's Bluetooth stack over BlueZ's D-Bus API: the first adapter (org.bluez.Adapter1),
// its devices (org.bluez.Device1), discovery for a fixed time, and pairing through Device1.Pair
// with an agent of our own (org.bluez.Agent1, capability "DisplayYesNo") that BlueZ uses for the
// pairings this object starts. The agent answers only BlueZ itself and only about the device
// being paired: a numeric comparison goes to the confirm event, a passkey to type on the device
// to the passkey event; PIN codes and passkeys to enter here are refused (pinRequested).
//
// Objects and properties are BlueZ's own object manager cache; nothing blocks: every call is
// asynchronous and its answer comes on the main context that was current at construction.
// "Found" means seen by this object's last discovery: added, or heard again (a new RSSI), while
// it ran. A device paired here is marked trusted so that it may reconnect on its own. A scan's
// length is one of `main`'s timers.
//
// Threads: main thread only (the thread that owns the default main context).

#include "app/kiosk/TerminalBluetooth.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

#include <chrono>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace Quorvane::Kiosk {

class BluezBluetooth final : public BluetoothHost {
public:
  struct Options {
    // Reached without waiting at construction (the system bus's source in the program).
    Platform::Required<Platform::BusSource> bus;
    std::string agentPath = "/com/quorvane/stream/bluetooth_agent";
  };

  BluezBluetooth(Platform::MainExecutor& main, Options options);
  ~BluezBluetooth() override;
  BluezBluetooth(const BluezBluetooth&) = delete;
  BluezBluetooth& operator=(const BluezBluetooth&) = delete;

  // Whether BlueZ's objects have been read (the first read is asynchronous).
  bool Ready() const;

  void SetEvents(Events events) override;
  bool PoweredOn() override;
  std::vector<BluetoothDeviceInfo> Paired() override;
  std::vector<BluetoothDeviceInfo> Found() override;
  int StartScan(std::chrono::seconds length) override;
  void StopScan() override;
  std::optional<BluetoothDeviceInfo> Device(const std::string& address) override;
  int StartPairing(const std::string& address) override;
  void StopPairing() override;

  // Error codes of StartScan and StartPairing.
  static constexpr int kNoAdapter = -1;
  static constexpr int kNoDevice = -2;

  struct State; // shared with BlueZ's callbacks

private:
  State* state_;
};

} // namespace Quorvane::Kiosk
