// QuorvaneKioskHelper: the root service behind kiosk terminals. systemd starts it at boot, before
// the display manager (so that automatic login is back in place after maintenance, and check-ins,
// revocation and update windows run whether or not the app is), or on the first connection to
// /run/quorvane/kioskd.sock; either way it hands the listening socket over. Ready is reported once
// the start-up work is done, so the display manager waits for it.
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskServer.h"
#include "kioskhelper/OwnPath.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;

namespace {

const char kSocketPath[] = "/run/quorvane/kioskd.sock";

int RunKioskDaemon() {
  KioskLog(Format("QuorvaneKioskHelper %s on %s", kKioskVersion, kSocketPath));
  if (geteuid() != 0) {
    KioskLogError("must run as root, from the systemd service");
    return 1;
  }
  const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  auto own = execfn && std::strlen(execfn) < 1024 ? NormalisePath(execfn) : std::nullopt;
  if (!own) {
    KioskLogError("refusing to run: the helper's own path is not absolute");
    return 1;
  }
  if (auto reason = UnsafePathReason(*own, 0)) {
    KioskLogError("refusing to run: " + *reason);
    return 1;
  }
  int fds = sd_listen_fds(1);
  if (fds != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    KioskLogError(
        Format("socket %s is not registered with systemd; run only as the service", kSocketPath));
    return 1;
  }
  // Termination is taken by sigwait below; every thread inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string app = AppBesideHelper(*own, 0);
  SystemRoot root({});
  PosixCommandRunner runner;
  // Owned here so that they can be stopped, finishing what is due, while the daemon still exists.
  auto updatesQueue =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.kioskd.osupdates");
  auto queue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.kioskd");
  KioskEnvironment env;
  env.root = &root;
  env.runner = &runner;
  env.http = &Platform::SoupHttpClient::Shared();
  env.clock = &Platform::SystemClock::Shared();
  env.queue = queue.get();
  env.updatesQueue = updatesQueue.get();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.appExecutable = app;
  KioskDaemon daemon(env);
  queue->RunAndWait([&] { daemon.Start(); }, std::chrono::hours(24));

  sd_notify(0, "READY=1");

  KioskServer::Options options;
  options.callers = SystemCallerRules([&daemon] { return daemon.KioskAccountUid(); });
  if (!app.empty())
    options.apps.allowed.push_back(app);
  KioskServer server(SD_LISTEN_FDS_START, daemon, *queue, options);
  std::thread listener([&] { server.Run(); });
  int signalNumber = 0;
  sigwait(&stop, &signalNumber);
  KioskLog(Format("stopping on signal %d", signalNumber));
  server.Stop();
  listener.join();
  updatesQueue.reset(); // an update run finishes and posts its record to the daemon's queue
  queue.reset();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", kKioskVersion);
    return 0;
  }
  return RunKioskDaemon();
}
