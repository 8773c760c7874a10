#pragma once
// Notices USB devices being plugged in or out, from udev's monitor (devices of subsystem "usb",
// type "usb_device"). Devices present when it is armed are not events. Each event is turned into
// a UsbPlugEvent with the server's own location id, so it matches the listing's ids.
//
// Threads: Arm() and the destructor on the main thread; one thread ("qv-usb-hotplug") reads the
// monitor and posts each event to the main executor, where onEvent runs. The destructor stops
// and joins it; no event is delivered after that.

#include "app/usb/UsbLog.h"
#include "app/usb/UsbRedirection.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

struct udev;
struct udev_monitor;

namespace Quorvane::Usb {

// A udev device as the event decoder sees it: its name in sysfs ("1-2.3"), its properties and
// the attributes that were readable (none on removal).
struct UdevDeviceInfo {
  std::string sysName;
  std::map<std::string, std::string> properties;
  std::map<std::string, std::string> attributes;
};

// Missing or unreadable values give 0, the name "USB device" and not-a-hub.
UsbPlugEvent PlugEventFromUdev(const UdevDeviceInfo& info);

class UdevHotplugMonitor final : public UsbHotplugSource {
public:
  // `log` is required.
  UdevHotplugMonitor(Platform::MainExecutor& main, Platform::Required<UsbLogFn> log,
                     std::function<void(UsbPlugEvent, bool)> onEvent);
  ~UdevHotplugMonitor() override;
  void Arm() override;

private:
  void Run(::udev_monitor* monitor, int stopFd);

  Platform::MainExecutor& main_;
  Platform::Required<UsbLogFn> log_;
  std::function<void(UsbPlugEvent, bool)> onEvent_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool armed_ = false;
  struct udev* udev_ = nullptr;
  ::udev_monitor* monitor_ = nullptr;
  int stopFd_ = -1;
  std::thread thread_;
};

} // namespace Quorvane::Usb
