#pragma once
// The QuorvaneUSBServer command line: --enumerate and --serve. The back-end factory is passed in
// so that the shipped executable uses the libusb back-ends and the test build a fixture.

#include "usbserver/DevicePump.h"
#include "usbserver/UsbBackend.h"

#include <string>
#include <vector>

namespace Quorvane::Usb {

struct ServerEnvironment {
  BackendFactory createBackend;
  CaptureServices services;
  // Names the unit that runs the server as a daemon, for the usage text.
  std::string daemonUnit = "quorvane-usbd.service";
  // Executables a daemon peer may run; empty means the app installed beside this server.
  std::vector<std::string> daemonApps;
};

std::string UsageText(const ServerEnvironment& env);
// The device's own descriptors decide the never tier, whether or not the enumeration listed it.
bool RefusedByOwnDescriptors(IUsbBackend& backend, const std::string& id,
                             const std::vector<UsbDeviceEntry>& listed, std::string& reason);
int RunUsbServer(const std::vector<std::string>& args, const ServerEnvironment& env);

} // namespace Quorvane::Usb
