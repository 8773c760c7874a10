#include "app/usb/UsbAppWiring.h"
#include "platform/core/Collaborators.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace Quorvane::Usb {

std::string HelperBesideApp() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return {};
  std::string helper = (self.parent_path() / "QuorvaneUSBServer").string();
  return access(helper.c_str(), X_OK) == 0 ? helper : std::string();
}

UsbAppParts
MakeAppUsb(Platform::MainExecutor& main, Platform::Settings& settings,
           std::function<void(const std::string&, std::function<void(bool)>)> confirmTakeover,
           UsbAppOptions options) {
  // Left out, each would be the system's own behind the caller's back (udev's hot-plug events,
  // the app's log) or a takeover that never asks: the program hands each over.
  Platform::RequireCollaborators("USB sharing",
                                 {
                                     {"confirmTakeover", static_cast<bool>(confirmTakeover)},
                                     {"makeHotplug", static_cast<bool>(options.makeHotplug)},
                                     {"log", static_cast<bool>(options.log)},
                                     {"clock", options.clock != nullptr},
                                 });
  UsbAppParts parts;
  parts.listQueue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.usb.list");
  parts.serveQueue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.usb.serve");
  UsbLogFn log = options.log;
  parts.runner = std::make_unique<UsbProcessRunner>(log);
  parts.units = std::make_unique<Platform::UnitFileRegistry>(options.unitRoot);
  UsbRedirectionEnvironment env{.main = main,
                                .settings = settings,
                                .listQueue = *parts.listQueue,
                                .serveQueue = *parts.serveQueue,
                                .log = log,
                                .clock = *options.clock};
  env.bridge.log = log;
  env.helperExecutable = std::move(options.helperExecutable);
  env.runner = parts.runner.get();
  bool helper = !env.helperExecutable.empty();
  Platform::UnitFileRegistry* units = parts.units.get();
  env.daemonStatus = [units, helper] { return ReadDaemonStatus(*units, helper); };
  env.confirmTakeover = std::move(confirmTakeover);
  env.makeHotplug = std::move(options.makeHotplug);
  parts.redirection = std::make_unique<UsbRedirection>(std::move(env));
  return parts;
}

} // namespace Quorvane::Usb
