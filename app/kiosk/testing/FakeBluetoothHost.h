#pragma once
// An in-memory Bluetooth stack for tests: devices, scans and pairings that end only when the test
// says so, and a record of every call.
//
// Threads: main thread only.

#include "app/kiosk/TerminalBluetooth.h"

#include <algorithm>
#include <cctype>

namespace Quorvane::Kiosk {

class FakeBluetoothHost final : public BluetoothHost {
public:
  bool powered = true;
  std::vector<BluetoothDeviceInfo> devices; // known to the stack; `paired` marks the paired ones
  std::vector<BluetoothDeviceInfo> inRange; // what the next scan finds
  int scanResult = 0, pairResult = 0;       // what StartScan and StartPairing return

  int scansStarted = 0, scansStopped = 0, pairingsStopped = 0;
  std::vector<std::string> pairingsStarted; // addresses as the host was given them
  std::vector<bool> answers;                // the answers to numeric comparisons

  void SetEvents(Events events) override { events_ = std::move(events); }
  bool PoweredOn() override { return powered; }
  std::vector<BluetoothDeviceInfo> Paired() override {
    std::vector<BluetoothDeviceInfo> paired;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(paired),
                 [](const BluetoothDeviceInfo& d) { return d.paired; });
    return paired;
  }
  std::vector<BluetoothDeviceInfo> Found() override { return found_; }
  int StartScan(std::chrono::seconds) override {
    if (scanResult != 0)
      return scanResult;
    ++scansStarted;
    found_.clear();
    return 0;
  }
  void StopScan() override { ++scansStopped; }
  std::optional<BluetoothDeviceInfo> Device(const std::string& address) override {
    for (const auto& d : devices)
      if (Lower(d.address) == Lower(address))
        return d;
    return std::nullopt;
  }
  int StartPairing(const std::string& address) override {
    pairingsStarted.push_back(address);
    return pairResult;
  }
  void StopPairing() override { ++pairingsStopped; }

  // The stack's side of things.
  void FinishScan(bool started = true) {
    if (started)
      found_ = inRange;
    if (events_.scanEnded)
      events_.scanEnded(started);
  }
  // `answered` runs when the answer comes, before it is recorded.
  void Confirm(uint32_t number, std::function<void()> answered = nullptr) {
    events_.confirm(number, [this, answered](bool yes) {
      if (answered)
        answered();
      answers.push_back(yes);
    });
  }
  void ShowPasskey(uint32_t passkey) { events_.passkey(passkey); }
  void AskPin() { events_.pinRequested(); }
  void EndPairing(bool ok) { events_.pairingEnded(ok); }
  bool Listening() const { return static_cast<bool>(events_.scanEnded); }

private:
  static std::string Lower(std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  Events events_;
  std::vector<BluetoothDeviceInfo> found_;
};

} // namespace Quorvane::Kiosk
