#pragma once
// The black desktop of a kiosk terminal: nothing of the kiosk account's desktop shows around or
// behind the app's windows. Started once by the start-up sequence (only for the kiosk account in
// the kiosk shell), it paints every screen black at once, again whenever the screens change, and
// every 10 seconds; a screen that is already black is left alone and writes nothing.
//
// Threads: main thread only; the timer runs on the main executor and the change callback is
// delivered there.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// The desktops of the display server.
class DesktopScreens {
public:
  virtual ~DesktopScreens() = default;
  virtual std::vector<std::string> Screens() = 0; // names, in the server's order
  virtual bool IsBlack(const std::string& screen) = 0;
  // Nothing on success, else why not.
  virtual std::optional<std::string> SetBlack(const std::string& screen) = 0;
  // Called on the main thread whenever the screen configuration changes.
  virtual void OnChanged(std::function<void()> changed) = 0;
};

class KioskDesktop {
public:
  struct Environment {
    // The log may be left out.
    Platform::Required<DesktopScreens*> screens;
    Platform::Required<Platform::MainExecutor*> main;
    bool kioskUser = false;
    bool kioskShell = false;
    LogFn log;
  };
  static constexpr std::chrono::milliseconds kRepaintInterval{10000};

  explicit KioskDesktop(Environment env);
  ~KioskDesktop();
  KioskDesktop(const KioskDesktop&) = delete;
  KioskDesktop& operator=(const KioskDesktop&) = delete;

  // Does nothing unless the app is the kiosk account's kiosk shell, or when already running.
  void Start();
  bool Running() const { return running_; }
  void ApplyBlack();

private:
  Environment env_;
  bool running_ = false;
  Platform::TimerHandle timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace Quorvane::Kiosk
