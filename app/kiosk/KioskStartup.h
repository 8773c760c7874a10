#pragma once
// The kiosk side of the program in one call: whether this launch is the kiosk account's kiosk
// shell, the option sets (the X key grabs for the kiosk account, nothing for anyone else), the
// lockdown gate, the black desktop, the helper client and the "terminal.<op>" operations with every
// part this side serves (sound, proxy, displays and their identify labels, keyboard, clock,
// Bluetooth). The program keeps the returned runtime for its whole run.
//
// Threads: main thread; the runtime's timers and callbacks run on `main`.

#include "app/kiosk/KioskDesktop.h"
#include "app/kiosk/KioskHelperClient.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/kiosk/LabelPanels.h"
#include "app/kiosk/LogindSession.h"
#include "app/kiosk/TerminalAudio.h"
#include "app/kiosk/TerminalDisplays.h"
#include "app/kiosk/TerminalKeyboard.h"
#include "app/kiosk/TerminalSettings.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct KioskStartup {
  std::vector<std::string> arguments{}; // argv, the program name first
  // The start stands no clock or settings file of the process's own in for one left out: each
  // required one has no default.
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Clock*> clock; // times the settings' unlock
  Shell::MethodRegistry* registry = nullptr;  // none: "terminal." not registered
  Platform::Required<LogFn> log;              // the app's CSLog
  std::optional<std::string> userName;        // the current user's when none
  std::string display;                        // $DISPLAY when empty
  KioskHelperClient::Options helper;          // the daemon's socket by default; logs to `log`
  std::shared_ptr<AudioSystem> audio;         // PulseAudio when none
  std::shared_ptr<KeyboardLayouts> keyboard;  // the X server's when none
  std::string tzdataPath = "/usr/share/zoneinfo/tzdata.zi"; // the zone list
  Platform::Required<Platform::Settings*> settings;         // the stored choices
  // The system bus (logind, NetworkManager, BlueZ), each part reaching it on first use.
  Platform::Required<Platform::BusSource> systemBus;
  bool logindIdleHint = true; // the kiosk shell tells logind when idle
  std::string appVersion;     // the client build version, for the report
  bool networkManager = true; // routing facts from NetworkManager (system bus)
  // Bluetooth from BlueZ (system bus), in the kiosk shell. Its pairing codes show on every screen
  // with the same label panels as identify.
  bool bluetooth = true;
  std::shared_ptr<Platform::ScreenProvider> screens; // GDK's screens when none
  std::shared_ptr<LabelPanels> labelPanels;          // GTK windows when none
};

struct KioskRuntime {
  bool kioskUser = false;
  bool kioskShell = false;
  std::unique_ptr<PresentationOptions> presentation;
  std::unique_ptr<KioskLockdown> lockdown;
  std::unique_ptr<DesktopScreens> desktopScreens; // only in the kiosk shell
  std::unique_ptr<KioskDesktop> desktop;
  std::shared_ptr<const KioskHelperClient> helperClient;
  std::unique_ptr<AsyncHelperChannel> helperChannel;
  std::shared_ptr<TerminalSettings> settings;
  // The large labels on the screens (display numbers, pairing passkeys) and the screens they go on.
  std::shared_ptr<Platform::ScreenProvider> screens;
  std::shared_ptr<LabelPanels> labelPanels;
  // The kiosk shell's idle hint to logind, from the X idle time.
  std::function<std::optional<std::chrono::milliseconds>()> idleTime;
  std::unique_ptr<KioskIdleHint> idleHint;
  // The terminal report (who and what the terminal is), gathered off the main thread and
  // answered on it.
  std::function<void(const std::string& terminalName, std::function<void(Json)> done)>
      terminalReport;

  // What the client view store calls after every helper status read.
  void FollowHelperStatus(const std::optional<KioskHelperStatus>& status) {
    lockdown->SetEnabled(LockdownWanted(kioskUser, status, kioskShell));
  }
};

// Builds the kiosk side and starts the black desktop and the idle hint (the kiosk shell only). Call
// it right after the launch banner is written.
std::unique_ptr<KioskRuntime> StartKiosk(KioskStartup startup);

} // namespace Quorvane::Kiosk
