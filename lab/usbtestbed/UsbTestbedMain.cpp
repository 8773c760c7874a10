// quorvane-usb-testbed: runs a program on a computer whose USB bus holds emulated devices.
//
//   quorvane-usb-testbed [--disk IMAGE] [--keyboard] [--events FILE] -- PROGRAM ARGS...
//
// --disk: a flash drive speaking bulk-only transport and SCSI over the image file (read and
// written in place), with no kernel driver bound, as at bus 1 port 2. --keyboard: a boot keyboard
// held by the kernel's HID driver, at port 3. The program (and every process it starts) runs
// under umockdev's preload library: it sees these devices in sysfs and udev and reaches them
// through usbdevfs, whose requests this process answers. --events: what the program did with the
// devices (interfaces claimed and released), one JSON line each. Exits with the program's status;
// SIGTERM and SIGINT are passed on to it.
#include "lab/usbtestbed/EmulatedUsbDevice.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/core/Mutex.h"
#include "usbserver/testing/FakeBotDisk.h"

extern char** environ;

namespace {

using namespace Quorvane;
volatile sig_atomic_t gChild = 0;

void PassOn(int signal) {
  if (gChild > 0)
    kill(gChild, signal);
}

struct Options {
  std::string disk, events;
  bool keyboard = false;
  std::vector<char*> program;
};

bool Parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--disk" && i + 1 < argc)
      o.disk = argv[++i];
    else if (arg == "--events" && i + 1 < argc)
      o.events = argv[++i];
    else if (arg == "--keyboard")
      o.keyboard = true;
    else if (arg == "--")
      break;
    else
      return false;
  }
  for (++i; i < argc; ++i)
    o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  return o.program.size() > 1;
}

// The preload library goes after what the caller already preloads (a sanitizer's runtime must
// stay first).
void SetPreload(const char* root) {
  const char* given = getenv("LD_PRELOAD");
  const std::string existing = given ? given : "";
  std::string preload;
#ifdef QV_ASAN_RUNTIME
  if (existing.find("libasan") == std::string::npos)
    preload = std::string(QV_ASAN_RUNTIME) + ":";
#endif
  if (!existing.empty())
    preload += existing + ":";
  preload += "libumockdev-preload.so.0";
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv("UMOCKDEV_DIR", root, 1);
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: quorvane-usb-testbed [--disk IMAGE] [--keyboard] [--events FILE]"
                         " -- PROGRAM ARGS...\n");
    return 2;
  }
  if (umockdev_in_mock_environment()) {
    std::fprintf(stderr, "quorvane-usb-testbed: already inside a umockdev testbed\n");
    return 2;
  }
  Platform::Mutex eventsMutex;
  FILE* events = o.events.empty() ? nullptr : std::fopen(o.events.c_str(), "a");
  auto record = [&](const std::string& line) {
    if (!events)
      return;
    Platform::MutexLock lock(eventsMutex);
    std::fprintf(events, "%s\n", line.c_str());
    std::fflush(events);
  };

  UMockdevTestbed* testbed = umockdev_testbed_new();
  std::unique_ptr<Usb::Testing::FakeBotDisk> disk;
  std::vector<std::unique_ptr<Lab::EmulatedUsbDevice>> devices;
  std::string error;
  if (!o.disk.empty()) {
    disk = std::make_unique<Usb::Testing::FakeBotDisk>(o.disk);
    if (disk->Blocks() == 0) {
      std::fprintf(stderr, "quorvane-usb-testbed: cannot use %s as a disk image\n", o.disk.c_str());
      return 2;
    }
    auto device = disk->MakeDevice("0x01200000");
    device->description = "Flash Drive";
    devices.push_back(std::make_unique<Lab::EmulatedUsbDevice>("disk", device, "", record));
    if (!devices.back()->Attach(testbed, 2, error)) {
      std::fprintf(stderr, "quorvane-usb-testbed: %s\n", error.c_str());
      return 2;
    }
  }
  if (o.keyboard) {
    auto device = std::make_shared<Usb::Testing::FakeUsbDevice>();
    device->description = "Keyboard";
    device->serial = "KB0001";
    device->deviceDescriptor = Usb::Testing::FakeUsbDevice::DeviceDescriptor(0x046d, 0xc31c);
    device->configDescriptor =
        Usb::Testing::FakeUsbDevice::ConfigDescriptor({{3, 1, 1, {{0x81, 3, 8}}}});
    devices.push_back(
        std::make_unique<Lab::EmulatedUsbDevice>("keyboard", device, "usbhid", record));
    if (!devices.back()->Attach(testbed, 3, error)) {
      std::fprintf(stderr, "quorvane-usb-testbed: %s\n", error.c_str());
      return 2;
    }
  }

  SetPreload(umockdev_testbed_get_root_dir(testbed));
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigaction(SIGTERM, &pass, nullptr);
  sigaction(SIGINT, &pass, nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawnp(&pid, o.program[0], nullptr, nullptr, o.program.data(), environ);
      rc != 0) {
    std::fprintf(stderr, "quorvane-usb-testbed: cannot start %s: %s\n", o.program[0],
                 std::strerror(rc));
    return 127;
  }
  gChild = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  gChild = 0;
  devices.clear();
  disk.reset();
  g_object_unref(testbed);
  if (events)
    std::fclose(events);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
