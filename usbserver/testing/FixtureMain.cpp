// The server as shipped, but with its devices read from the fixture file named by
// QV_USB_FIXTURE; the command-line tests run it.
#include "usbserver/BotEngine.h"
#include "usbserver/BulkAllocator.h"
#include "usbserver/InterruptPusher.h"
#include "usbserver/ServerMain.h"
#include "usbserver/testing/FixtureBus.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  using namespace Quorvane::Usb;
  KeepBulkBuffersInHeap();
  Testing::FixtureBus fixture;
  if (const char* path = std::getenv("QV_USB_FIXTURE")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!in || !Testing::LoadFixtureBus(text.str(), fixture, error)) {
      std::fprintf(stderr, "fixture %s: %s\n", path, error.empty() ? "unreadable" : error.c_str());
      return 3;
    }
  }
  ServerEnvironment env;
  env.createBackend = fixture.bus.Factory();
  env.services.pushers = MakeInterruptPusher;
  env.services.engines = MakeBotEngine;
  // The test that runs the daemon names the program its peers must run.
  if (const char* app = std::getenv("QV_USBD_APP"))
    env.daemonApps.push_back(app);
  return RunUsbServer(std::vector<std::string>(argv + 1, argv + argc), env);
}
