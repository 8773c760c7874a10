// QuorvaneUSBServer: lists local USB devices, or captures some and serves them to the app.
#include "usbserver/BotEngine.h"
#include "usbserver/BulkAllocator.h"
#include "usbserver/InterruptPusher.h"
#include "usbserver/ServerMain.h"
#include "usbserver/linux/LinuxBackends.h"

int main(int argc, char** argv) {
  Quorvane::Usb::KeepBulkBuffersInHeap();
  Quorvane::Usb::ServerEnvironment env;
  env.createBackend = [] { return Quorvane::Usb::IUsbBackend::Create(); };
  env.services.pushers = Quorvane::Usb::MakeInterruptPusher;
  env.services.engines = Quorvane::Usb::MakeBotEngine;
  return Quorvane::Usb::RunUsbServer(std::vector<std::string>(argv + 1, argv + argc), env);
}
