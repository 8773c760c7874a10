#include "usbserver/ServerMain.h"
#include "usbserver/UsbDaemon.h"

#include <csignal>
#include <filesystem>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "usbserver/BridgeSocketLink.h"
#include "usbserver/CaptureSession.h"
#include "usbserver/DeviceRules.h"
#include "usbserver/UsbLog.h"

#include <cstdio>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

struct Arguments {
  bool enumerate = false, serve = false, daemon = false;
  std::string socketPath;
  std::vector<std::string> devices;
};

bool Parse(const std::vector<std::string>& args, Arguments& out) {
  if (args.empty())
    return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasNext = i + 1 < args.size();
    if (a == "--enumerate")
      out.enumerate = true;
    else if (a == "--json")
      continue;
    else if (a == "--serve")
      out.serve = true;
    else if (a == "--daemon")
      out.daemon = true;
    else if (a == "--bridge-socket" && hasNext)
      out.socketPath = args[++i];
    else if (a == "--device" && hasNext)
      out.devices.push_back(args[++i]);
    else
      return false;
  }
  return true;
}

int Usage(const ServerEnvironment& env) {
  std::string text = UsageText(env);
  fputs(text.c_str(), stderr);
  fflush(stderr);
  return 1;
}

int ListDevices(const ServerEnvironment& env) {
  auto backend = env.createBackend ? env.createBackend() : nullptr;
  std::vector<UsbDeviceEntry> entries;
  if (!backend || !backend->Enumerate(entries)) {
    USB_LOG_ERR("USB enumeration failed");
    return 1;
  }
  std::string json = DeviceRules::DevicesText(entries);
  fwrite(json.data(), 1, json.size(), stdout);
  fflush(stdout);
  USB_LOG_INFO("enumerated %zu device(s)", entries.size());
  return 0;
}

void ReleaseAll(std::vector<CapturedDevice>& devices) {
  for (auto& d : devices) {
    if (!d.backend->IsOpen())
      continue;
    d.backend->Close();
    USB_LOG_INFO("device %u (%s) released", d.number, d.id.c_str());
  }
}

struct CaptureTally {
  bool anyHeld = false;
  bool anyRefused = false;
  std::string held;
};

void CaptureOne(const ServerEnvironment& env, const std::string& id,
                const std::vector<UsbDeviceEntry>& listed, std::vector<CapturedDevice>& devices,
                CaptureTally& tally) {
  bool policy = false;
  for (const auto& e : listed) {
    if (e.id == id && e.policyRefused) {
      USB_LOG_ERR("%s is not shared: %s", id.c_str(), e.reason.c_str());
      policy = true;
    }
  }
  if (policy) {
    tally.anyRefused = true;
    return;
  }
  for (const auto& d : devices)
    if (d.id == id)
      return;
  if (devices.size() >= kMaxDevices) {
    USB_LOG_ERR("at most %u devices at once; %s not captured", kMaxDevices, id.c_str());
    tally.anyRefused = true;
    return;
  }
  auto backend = env.createBackend ? env.createBackend() : nullptr;
  if (!backend || !backend->Open(id)) {
    if (backend && backend->LastOpenRefusedExclusive()) {
      std::string by = backend->LastOpenRefusedBy();
      tally.anyHeld = true;
      tally.held +=
          (tally.held.empty() ? "" : "; ") + id + ": " + (by.empty() ? "held exclusively" : by);
    } else {
      tally.anyRefused = true;
    }
    return;
  }
  std::string reason;
  if (RefusedByOwnDescriptors(*backend, id, listed, reason)) {
    backend->Close();
    USB_LOG_ERR("%s is not shared: %s", id.c_str(), reason.c_str());
    tally.anyRefused = true;
    return;
  }
  CapturedDevice d;
  d.number = uint32_t(devices.size() + 1);
  d.id = id;
  d.backend = std::move(backend);
  USB_LOG_INFO("device %u is %s", d.number, id.c_str());
  devices.push_back(std::move(d));
}

int Serve(const Arguments& a, const ServerEnvironment& env) {
  USB_LOG_INFO("QuorvaneUSBServer %s serving %zu device(s) over %s", kServerVersion,
               a.devices.size(), a.socketPath.c_str());
  if (a.socketPath.empty() || a.devices.empty())
    return Usage(env);
  std::vector<UsbDeviceEntry> listed;
  if (auto lister = env.createBackend ? env.createBackend() : nullptr)
    if (!lister->Enumerate(listed))
      listed.clear();
  std::vector<CapturedDevice> devices;
  CaptureTally tally;
  for (const auto& id : a.devices)
    CaptureOne(env, id, listed, devices, tally);
  if (devices.empty()) {
    if (!tally.anyHeld || tally.anyRefused) {
      USB_LOG_ERR("no requested device could be captured");
      return 1;
    }
    USB_LOG_ERR("every requested device is held exclusively (%s); nothing to serve",
                tally.held.c_str());
    return 2;
  }
  BridgeSocketLink link;
  if (!link.Connect(a.socketPath, 10000, Shutdown::Requested,
                    [](unsigned ms) { Shutdown::Wait(ms); })) {
    ReleaseAll(devices);
    return Shutdown::Requested() ? 0 : 1;
  }
  SessionOptions options;
  options.stop = Shutdown::Requested;
  options.services = env.services;
  int end = RunCaptureSession(link, devices, options);
  link.Close();
  ReleaseAll(devices);
  static const char* const kEnds[] = {"session ended: bridge socket closed",
                                      "session ended: stop signal",
                                      "session ended: no device left to serve"};
  USB_LOG_INFO("%s", kEnds[end >= 0 && end <= 2 ? end : 0]);
  return 0;
}

int RunDaemon(const ServerEnvironment& env) {
  SetUsbLogJournalPriorities(true);
  if (sd_listen_fds(1) != 1 ||
      sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    USB_LOG_ERR("no listening socket from systemd; run only as %s", env.daemonUnit.c_str());
    return 1;
  }
  USB_LOG_INFO("QuorvaneUSBServer %s daemon on the socket of %s", kDaemonVersion,
               env.daemonUnit.c_str());
  if (geteuid() != 0)
    USB_LOG_WARN("not running as root: only devices nothing holds can be captured");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  int signalFd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (signalFd < 0) {
    USB_LOG_ERR("signalfd failed: %s", strerror(errno));
    return 1;
  }
  DaemonOptions options;
  options.callers = SystemUsbdCallerRules();
  options.apps.allowed = env.daemonApps;
  if (options.apps.allowed.empty()) {
    // The program is installed beside its server (the install layout keeps them together).
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    options.apps.allowed.push_back((self.parent_path() / "quorvane").string());
  }
  int code = 0;
  {
    UsbdServeHost host(env.createBackend, env.services);
    Usbd::Core core(host, kDaemonVersion);
    code = RunUsbDaemonLoop(SD_LISTEN_FDS_START, signalFd, core, options);
  }
  close(signalFd);
  return code;
}

} // namespace

// The device's own descriptors decide the never tier, whether or not the enumeration listed it.
bool RefusedByOwnDescriptors(IUsbBackend& backend, const std::string& id,
                             const std::vector<UsbDeviceEntry>& listed, std::string& reason) {
  uint8_t speed = 0;
  std::vector<uint8_t> dd, cd;
  if (!backend.GetDeviceInfo(speed, dd, cd) || dd.size() < 18)
    return false;
  UsbDeviceEntry e;
  e.id = id;
  e.vendorId = LoadLe16(dd.data() + 8);
  e.productId = LoadLe16(dd.data() + 10);
  e.deviceClass = dd[4];
  e.deviceSubClass = dd[5];
  e.deviceProtocol = dd[6];
  for (const auto& l : listed)
    if (l.id == id)
      e.builtin = e.builtin || l.builtin;
  DeviceRules::ApplyDevicePolicy(e, cd.data(), cd.size());
  reason = e.reason;
  return e.policyRefused;
}

std::string UsageText(const ServerEnvironment& env) {
  char buf[1024];
  std::snprintf(
      buf, sizeof buf,
      "QuorvaneUSBServer %s\n"
      "  --enumerate [--json]                                   list USB devices (JSON array on "
      "stdout)\n"
      "  --serve --bridge-socket <path> --device <id> [...]     capture and relay over the "
      "stream's socket\n"
      "  --daemon                                               system daemon: systemd unit %s\n"
      "Device ids come from --enumerate. --device may be repeated (up to %u).\n"
      "Exit: 0 normal end, 2 every device refused for exclusive access, 1 any other error.\n",
      kServerVersion, env.daemonUnit.c_str(), kMaxDevices);
  return buf;
}

int RunUsbServer(const std::vector<std::string>& args, const ServerEnvironment& env) {
  Shutdown::Install();
  Arguments a;
  if (!Parse(args, a))
    return Usage(env);
  if (a.daemon)
    return a.enumerate || a.serve ? Usage(env) : RunDaemon(env);
  if (a.enumerate)
    return a.serve ? Usage(env) : ListDevices(env);
  if (a.serve)
    return Serve(a, env);
  return Usage(env);
}

} // namespace Quorvane::Usb
