#pragma once
// The program's kiosk side: the kiosk runtime (Kiosk::StartKiosk: option sets, lockdown gate,
// black desktop, idle hint, helper client and the "terminal.<op>" operations), the shell's view of
// kiosk mode (Shell::KioskServices), the lockdown following the helper's status, the power
// requests to logind, and the menu reveal over the program's stream windows.
//
// Made right after the launch banner (before the stream windows, which take Presentation() and
// Lockdown()); the terminal operations are registered once the shell exists; the stream windows
// are attached once they exist and detached before they go.
//
// For the account side: Helper() and HelperInstalled() for the client view store, SetLockdown
// for its verdicts, Runtime().terminalReport for the terminal report.
//
// The lockdown's writer: RefreshHelperStatus (at start and whenever the app is activated) and,
// once the client view store runs, SetLockdown, which that store calls after each of its reads.
//
// Threads: main thread only; power requests block a worker thread of their own and answer on the
// main thread.

#include "app/entry/LabServices.h"
#include "app/kiosk/KioskMenuReveal.h"
#include "app/kiosk/KioskStartup.h"
#include "app/kiosk/TerminalDiagnostics.h"
#include "app/shell/MethodServices.h"
#include "app/shell/ShellServices.h"
#include "app/windows/WindowSystem.h"
#include "platform/core/Required.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Shell {
class MethodRegistry;
}
namespace Quorvane::Support {
class UpdateController;
}
namespace Quorvane::Platform {
class HttpClient;
class Settings;
} // namespace Quorvane::Platform
namespace Quorvane::Windows {
class GtkWindowSystem;
}

namespace Quorvane::Entry {

class ProgramWindows;

class ProgramKiosk final : public Shell::KioskServices, public Shell::TerminalSettings {
public:
  struct Environment {
    // Its registry is left empty (the shell's comes later).
    Kiosk::KioskStartup startup;
    // Restart (true) or shut down; nothing when the request was taken, else why not. Blocks (a
    // worker thread runs it). Logind on the program's system bus: one left out would be logind's.
    Platform::RequiredFn<std::optional<std::string>(bool restart)> requestPower;
  };
  // What the shell's kiosk calls need of the stream windows.
  struct StreamWindowHooks {
    std::function<bool()> minimiseAll;    // true when any was minimised
    std::function<bool()> anyFullScreen;  // a stream window is in kiosk full screen
    std::function<void()> exitFullScreen; // every stream window leaves it
    // The in-stream menu is in use (an overlay holds the pointer or the settings panel the
    // focus), and its overlay hover let go of; none: the pointer alone hides the revealed menus.
    std::function<bool()> overlayActiveIfAny;
    std::function<void()> clearOverlayActiveIfAny;
  };

  explicit ProgramKiosk(Environment env);
  ~ProgramKiosk() override;
  ProgramKiosk(const ProgramKiosk&) = delete;
  ProgramKiosk& operator=(const ProgramKiosk&) = delete;

  Kiosk::KioskRuntime& Runtime() { return *runtime_; }
  Kiosk::PresentationOptions& Presentation() { return *runtime_->presentation; }
  Kiosk::KioskLockdown& Lockdown() { return *runtime_->lockdown; }
  Kiosk::HelperChannel& Helper() { return *runtime_->helperChannel; }
  bool HelperInstalled() const;
  bool IsKioskUser() const { return runtime_->kioskUser; }
  bool IsKioskShell() const { return runtime_->kioskShell; }
  // The helper's status last read here; none before the first answer or when it gave none.
  const std::optional<Kiosk::KioskHelperStatus>& HelperStatus() const { return status_; }

  // The client view store's word after its own read of the helper's status.
  void SetLockdown(bool on) { runtime_->lockdown->SetEnabled(on); }
  // What the terminal operations take from the rest of the program once it exists: the app
  // update controller's terminal operations and the device support code of the diagnostics.
  struct AppTerminalParts {
    Support::UpdateController& updates;
    std::function<std::string()> supportCode;
  };
  // The operations served by `parts` ("updates", "checkUpdate", "installUpdate",
  // "diagnostics"), once; the shell reaches them through its terminal settings (this).
  void ServeTerminal(AppTerminalParts parts);
  // ServeTerminal, with "terminal.<op>" on `registry` (once per registry): for a registry of no
  // shell's.
  void RegisterTerminal(Shell::MethodRegistry& registry, AppTerminalParts parts);
  // Shell::TerminalSettings: "terminal.<op>" of the shell, behind the kiosk gate.
  void Handle(const std::string& op, const Shell::Json& args,
              std::function<void(std::optional<Shell::Json>)> done) override;

  // The stream windows exist: the menu reveal runs over them and the shell's kiosk calls reach
  // them. Detach before they go.
  void AttachWindows(Windows::GtkWindowSystem& windows,
                     std::function<bool(Windows::WindowRef)> isKiosk, StreamWindowHooks hooks);
  void DetachWindows();
  // The same for the program's stream windows.
  void AttachProgramWindows(ProgramWindows& windows);
  // A stream window entered (true) or left kiosk full screen.
  void KioskFullScreenChanged(Windows::WindowRef window, bool entered);
  // The stream's menu tab was clicked; the app became active or inactive.
  void RevealMenu();
  void AppActiveChanged(bool active);
  // Told each time the menu reveal shows (true) or hides the menu (the overlays' menu tab).
  void SetRevealListener(std::function<void(bool revealed)> listener) {
    revealListener_ = std::move(listener);
  }
  Kiosk::KioskMenuReveal* Reveal() { return reveal_.get(); }

  // Shell::KioskServices.
  bool LockdownOn() override { return runtime_->lockdown->IsEnabled(); }
  bool Refuses(const std::string& action) override { return runtime_->lockdown->Refuses(action); }
  bool IsKioskMode() override;
  void RestartNow(std::function<void(bool accepted)> done) override;
  // Reads the helper's status (when the helper is installed) and lets the lockdown follow it.
  void RefreshHelperStatus(std::function<void()> done) override;
  bool HelperProvisioned() override { return status_ && status_->provisioned; }
  void SendPowerEvent(bool restart, std::function<void(std::optional<std::string>)> done) override;
  bool MinimiseAllStreamWindows() override;
  bool StreamWindowInKioskFullscreen() override;
  void ExitStreamKioskFullscreen() override;
  void ReapDeadWindows() override;

  struct Worker;

private:
  void Log(const std::string& line) const;

  Environment env_;
  std::unique_ptr<Kiosk::KioskRuntime> runtime_;
  std::optional<Kiosk::KioskHelperStatus> status_;
  uint64_t statusGeneration_ = 0; // the newest status read
  Windows::GtkWindowSystem* windowSystem_ = nullptr;
  std::vector<Windows::WindowRef> registered_; // in kiosk full screen, for the menu strip
  std::unique_ptr<Kiosk::RevealWindows> revealWindows_;
  std::unique_ptr<Kiosk::KioskMenuReveal> reveal_;
  std::function<void(bool)> revealListener_;
  StreamWindowHooks hooks_;
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The diagnostics targets: the auth service and the portal (HTTPS), then the rendezvous service
// last used (its address as the stream link saved it in `stored`) or the built-in one.
std::vector<Kiosk::DiagnosticsTarget> TerminalDiagnosticsTargets(const Platform::Settings& stored);
// The diagnostics' HTTPS request over `http` (which must outlive every run): any HTTP answer
// passes.
Kiosk::HttpsProbe HttpsProbeOver(Platform::HttpClient& http);

// The program's: the app log, the current user, the daemon's socket (the lab's helper when the
// lab config names one), PulseAudio, the settings file, logind.
// What the program makes its kiosk side with: every piece the real one (logind, PulseAudio, the
// X server's keyboard, GDK's screens, GTK's label windows, the app's settings and clock).
ProgramKiosk::Environment ProgramKioskEnvironment(const std::vector<std::string>& arguments,
                                                  Platform::MainExecutor& main,
                                                  const std::optional<LabServices>& lab);
std::unique_ptr<ProgramKiosk> MakeProgramKiosk(const std::vector<std::string>& arguments,
                                               Platform::MainExecutor& main,
                                               const std::optional<LabServices>& lab);

// The reveal's view of the program's GTK stream windows: the window's screen, the pointer, the
// window's level (kept above or not) and the application menu strip of the window, which shows
// only while the reveal has it shown.
std::unique_ptr<Kiosk::RevealWindows>
MakeStreamRevealWindows(Windows::GtkWindowSystem& windows,
                        std::function<bool(Windows::WindowRef)> isKiosk);
// Shows or hides the application menu strip of a GTK application window (others: nothing): in
// full screen as a strip over the stream, which leaves the stream view's size alone.
void ShowMenuStrip(Windows::GtkWindowSystem& windows, Windows::WindowRef window, bool shown,
                   bool fullScreen);

} // namespace Quorvane::Entry
