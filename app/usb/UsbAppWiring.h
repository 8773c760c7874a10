#pragma once
// How the app puts USB sharing together: the helper beside the app's executable, the daemon's
// registration from the system's unit files, udev for hot-plug, and the daemon client on the
// system socket. The app entry owns the returned parts for the whole run; everything else reads
// UsbRedirection::State().
//
// Threads: main thread.

#include "app/usb/UsbHotplugMonitor.h"
#include "app/usb/UsbRedirection.h"
#include "platform/core/Required.h"

#include <memory>
#include <string>

namespace Quorvane::Usb {

// "<directory of /proc/self/exe>/QuorvaneUSBServer" when that file is executable, else empty
// (USB sharing is then off for the run and the menu is not shown).
std::string HelperBesideApp();

// Destroyed in reverse order: the controller first, then the queues (which finish the work
// already running on them, a listing that uses the runner among it), then the runner.
struct UsbAppParts {
  UsbAppParts() = default;
  UsbAppParts(UsbAppParts&&) = default;
  // Replacing the parts takes the old ones down in the destructor's order first (a member-wise
  // move would drop the runner while the old controller's listing may still use it).
  UsbAppParts& operator=(UsbAppParts&& other) noexcept {
    if (this != &other) {
      Clear();
      runner = std::move(other.runner);
      units = std::move(other.units);
      listQueue = std::move(other.listQueue);
      serveQueue = std::move(other.serveQueue);
      redirection = std::move(other.redirection);
    }
    return *this;
  }
  ~UsbAppParts() { Clear(); }
  void Clear() {
    redirection.reset();
    serveQueue.reset();
    listQueue.reset();
    units.reset();
    runner.reset();
  }

  std::unique_ptr<UsbProcessRunner> runner;
  std::unique_ptr<Platform::UnitFileRegistry> units;
  std::unique_ptr<Platform::ThreadSerialQueue> listQueue;
  std::unique_ptr<Platform::ThreadSerialQueue> serveQueue;
  std::unique_ptr<UsbRedirection> redirection;
};

// Where the parts look; the app takes the defaults, tests move them.
struct UsbAppOptions {
  std::string helperExecutable = HelperBesideApp(); // empty: USB sharing is off
  std::string unitRoot = "/";                       // the system's unit files are under it
  // Left out, each would be the system's own behind the caller's back: hot-plug events (udev's
  // in the app), the log (the app's in the program), the clock that times the listings and the
  // line budget.
  Platform::RequiredFn<std::unique_ptr<UsbHotplugSource>(std::function<void(UsbPlugEvent, bool)>)>
      makeHotplug;
  Platform::Required<UsbLogFn> log;
  Platform::Required<Platform::Clock*> clock;
};

// confirmTakeover: asks the user (a modal alert with "Continue" and "Cancel").
UsbAppParts MakeAppUsb(
    Platform::MainExecutor& main, Platform::Settings& settings,
    Platform::RequiredFn<void(const std::string&, std::function<void(bool)>)> confirmTakeover,
    UsbAppOptions options);

} // namespace Quorvane::Usb
