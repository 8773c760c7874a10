#pragma once
// Bluetooth of the terminal settings: the paired devices and those a scan found nearby, a scan
// that concurrent callers share, and pairing one device at a time by its address. Numbers the
// user must compare or type on the device are shown in large digits on every screen for as long
// as the pairing runs; a number that cannot be shown is never confirmed.
//
// The Bluetooth stack sits behind BluetoothHost (BlueZ in the program, testing/FakeBluetoothHost.h
// in tests); the screens' labels behind LabelPanels.
//
// Threads: main thread only. The host reports its events on the main thread; the scan watchdog
// and the pairing time-out are timers of the injected executor.

#include "app/kiosk/KioskHelperClient.h"
#include "app/kiosk/LabelPanels.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/screen/ScreenProvider.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct BluetoothDeviceInfo {
  std::string address; // as the stack gives it ("AA:BB:CC:DD:EE:FF"); empty when it gives none
  std::string name;    // the device's own name; empty when it gave none
  std::string alias;   // the stack's display name (name or address); may be empty
  int majorClass = 0;  // class of device: major (5 peripheral, 4 audio, 2 phone)
  int minorClass = 0;  // and minor (for peripherals 0x10 keyboard, 0x20 pointing)
  bool paired = false;
  bool connected = false;
};

class BluetoothHost {
public:
  struct Events {
    // The scan ended (its time ran out, it was stopped, or it was aborted); `started` false when
    // the stack refused it after StartScan accepted the request.
    std::function<void(bool started)> scanEnded;
    // Numeric comparison: the device shows `number` too; the pairing goes on once `answer` is
    // called, true when the numbers may be compared by the user (the device confirms as well).
    std::function<void(uint32_t number, std::function<void(bool)> answer)> confirm;
    // The user types `passkey` on the device.
    std::function<void(uint32_t passkey)> passkey;
    // The device wants a PIN code; the host has already refused it.
    std::function<void()> pinRequested;
    // The pairing ended; `ok` when the device is now paired.
    std::function<void(bool ok)> pairingEnded;
  };

  virtual ~BluetoothHost() = default;
  virtual void SetEvents(Events events) = 0;
  // A controller exists and is powered on.
  virtual bool PoweredOn() = 0;
  virtual std::vector<BluetoothDeviceInfo> Paired() = 0;
  // What the last scan found, in the order it found them (kept until the next scan starts).
  virtual std::vector<BluetoothDeviceInfo> Found() = 0;
  // Starts a scan of `length` and forgets what the last one found; 0 when started, else the
  // stack's error code.
  virtual int StartScan(std::chrono::seconds length) = 0;
  virtual void StopScan() = 0;
  // The device with this address ("aa:bb:cc:dd:ee:ff", any case), when the stack knows it.
  virtual std::optional<BluetoothDeviceInfo> Device(const std::string& address) = 0;
  // Starts pairing the device; 0 when started, else the stack's error code.
  virtual int StartPairing(const std::string& address) = 0;
  virtual void StopPairing() = 0;
};

class TerminalBluetooth : public std::enable_shared_from_this<TerminalBluetooth> {
public:
  using Reply = std::function<void(Json)>;

  struct Environment {
    Platform::Required<BluetoothHost*> host;
    Platform::Required<Platform::MainExecutor*> main;      // the watchdog and time-out
    Platform::Required<Platform::ScreenProvider*> screens; // where the pairing codes show
    Platform::Required<LabelPanels*> panels;
    Platform::Required<LogFn> log;
  };

  static constexpr std::chrono::seconds kScanLength{8};
  static constexpr std::chrono::seconds kScanWatchdog{12};
  static constexpr std::chrono::seconds kPairingLimit{60};

  // Call Start once the object is owned by a shared_ptr.
  explicit TerminalBluetooth(Environment env);
  ~TerminalBluetooth();
  void Start(); // hears the host's events

  // The "bluetooth" reply, after a scan when `scan`.
  void Devices(bool scan, Reply reply);
  // The "bluetoothPair" reply for the page's first argument (null when it sent none); answers
  // once the pairing has ended.
  void Pair(const Json& address, Reply reply);
  // Starts a scan or joins the one running; `done(true)` once it ended, false when none could
  // be started.
  void Scan(std::function<void(bool)> done);

  bool Scanning() const { return scanning_; }
  uint64_t ScanGeneration() const { return scanGeneration_; }
  bool Pairing() const { return pairingId_.has_value(); }

  // "aa-bb-cc-dd-ee-ff" from an address in any case with ":" or "-"; none when not an address.
  static std::optional<std::string> DeviceId(const std::string& address);
  static std::string DeviceKind(int majorClass, int minorClass);
  // Six digits with leading zeros.
  static std::string PasskeyText(uint32_t passkey);

private:
  Json Listing();
  void FinishScan(bool started);
  void FinishPairing(Json reply);
  void EndPairing();
  // Shows `text` on every screen in place of what was shown; the number of screens it is on.
  size_t ShowPasskeyPanels(const std::string& text);
  void HidePasskeyPanels();
  void OnConfirm(uint32_t number, std::function<void(bool)> answer);
  void Log(const std::string& line, std::optional<CSLevel> level = std::nullopt);

  Environment env_;
  bool scanning_ = false;
  uint64_t scanGeneration_ = 0;
  std::vector<std::function<void(bool)>> scanWaiters_;
  Platform::TimerHandle watchdog_;
  std::optional<std::string> pairingId_;
  Reply pairingDone_;
  Platform::TimerHandle pairingTimeout_;
  std::vector<std::unique_ptr<LabelPanel>> passkeyPanels_;
};

class TerminalSettings;
// Serves "bluetooth" and "bluetoothPair" from `bluetooth`.
void ServeBluetooth(TerminalSettings& settings, std::shared_ptr<TerminalBluetooth> bluetooth);

} // namespace Quorvane::Kiosk
