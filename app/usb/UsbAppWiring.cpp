/*
 * Locates the helper next to the running executable and builds the USB controller last, on top of
 * queues, a runner and a unit registry that it only borrows, so the returned bundle must keep them
 * alive for as long as the controller.
 */
#include "app/usb/UsbAppWiring.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace Quorvane::Usb {

std::string HelperBesideApp() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives the same empty path as a missing helper.
  if (ec)
    return {};
  std::string helper = (self.parent_path() / "QuorvaneUSBServer").string();
  return access(helper.c_str(), X_OK) == 0 ? helper : std::string();
}

UsbAppParts MakeAppUsb(
    Platform::MainExecutor& main, Platform::Settings& settings,
    Platform::RequiredFn<void(const std::string&, std::function<void(bool)>)> confirmTakeover,
    UsbAppOptions options) {
  UsbAppParts parts;
  parts.listQueue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.usb.list");
  parts.serveQueue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.usb.serve");
  UsbLogFn log = options.log.Get();
  parts.runner = std::make_unique<UsbProcessRunner>(log);
  parts.units = std::make_unique<Platform::UnitFileRegistry>(options.unitRoot);
  // Worked out before the path is moved into env, after which the string's content is unspecified.
  const bool helper = !options.helperExecutable.empty();
  // The status callback keeps this plain pointer; moving parts leaves the registry at the same
  // address, and Clear() drops the controller before it.
  Platform::UnitFileRegistry* units = parts.units.get();
  UsbRedirectionEnvironment env{
      .main = main,
      .settings = settings,
      .listQueue = *parts.listQueue,
      .serveQueue = *parts.serveQueue,
      .log = log,
      .clock = *options.clock,
      .helperExecutable = std::move(options.helperExecutable),
      .runner = parts.runner.get(),
      .daemonStatus = [units, helper] { return ReadDaemonStatus(*units, helper); },
      .bridge = {.log = log},
      .confirmTakeover = confirmTakeover.Get(),
      .makeHotplug = options.makeHotplug.Get()};
  parts.redirection = std::make_unique<UsbRedirection>(std::move(env));
  return parts;
}

} // namespace Quorvane::Usb
