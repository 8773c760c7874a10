#pragma once
// The shell's view of kiosk mode (power requests, the lockdown gate, the helper's status and the
// kiosk full-screen windows) answered by the kiosk code: the lockdown gate, the kiosk helper
// ("status", "restart.now") and logind for shutting down or restarting the terminal.
//
// Threads: main thread only. The logind request blocks on the system bus, so it runs on the
// given worker and answers on the main thread; answers after this object is gone are dropped.

#include "app/kiosk/KioskHelperClient.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/kiosk/LogindSession.h"
#include "app/shell/ShellServices.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Kiosk {

class ShellKioskServices final : public Shell::KioskServices {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;  // required
    Platform::SerialQueue* worker = nullptr; // the logind request; required
    KioskLockdown* lockdown = nullptr;       // none: never locked
    HelperChannel* helper = nullptr;         // none: no helper
    std::function<bool()> helperInstalled;   // none: not installed
    std::function<bool()> isKioskMode;       // the kiosk account in the kiosk shell
    // Asks logind to restart or power off; the error text, none on success. Blocks.
    std::function<std::optional<std::string>(bool restart)> requestPower = [](bool restart) {
      return RequestLogindPower(restart);
    };
    // The kiosk full-screen windows (none: there are none).
    std::function<bool()> minimiseAllStreamWindows;
    std::function<bool()> streamWindowInKioskFullscreen;
    std::function<void()> exitStreamKioskFullscreen;
    std::function<void()> reapDeadWindows;
    LogFn log;
  };

  explicit ShellKioskServices(Environment env);
  ~ShellKioskServices() override;

  bool LockdownOn() override;
  bool Refuses(const std::string& action) override;
  bool IsKioskMode() override;
  void RestartNow(std::function<void(bool accepted)> done) override;
  void RefreshHelperStatus(std::function<void()> done) override;
  bool HelperProvisioned() override;
  void SendPowerEvent(bool restart, std::function<void(std::optional<std::string>)> done) override;
  bool MinimiseAllStreamWindows() override;
  bool StreamWindowInKioskFullscreen() override;
  void ExitStreamKioskFullscreen() override;
  void ReapDeadWindows() override;

  const std::optional<KioskHelperStatus>& HelperStatus() const { return status_; }

private:
  bool HelperInstalled() const {
    return env_.helper && env_.helperInstalled && env_.helperInstalled();
  }

  Environment env_;
  std::optional<KioskHelperStatus> status_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The program's: kiosk mode is the kiosk account in a launch with the kiosk shell argument; the
// helper counts as installed when its client finds it.
std::unique_ptr<ShellKioskServices>
MakeProgramKioskServices(Platform::MainExecutor& main, Platform::SerialQueue& worker,
                         KioskLockdown& lockdown, std::shared_ptr<const KioskHelperClient> client,
                         HelperChannel& helper, bool kioskShell, LogFn log);

} // namespace Quorvane::Kiosk
