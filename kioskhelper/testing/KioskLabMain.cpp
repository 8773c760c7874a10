// A lab build of the kiosk helper for end-to-end tests: the same daemon and socket service, with
// every path under a temporary root, the portal's CA from a file, and a recording runner in
// place of the system tools (account tools run for real on the temporary root). Started by a
// test with LISTEN_FDS like systemd would, from a root-owned directory.
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/KioskServer.h"
#include "kioskhelper/OwnPath.h"
#include "kioskhelper/testing/FakeCommandRunner.h"
#include "platform/core/Mutex.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <memory>
#include <mutex>
#include <sys/auxv.h>
#include <thread>
#include <unistd.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;

namespace {

// Records each command as one JSON line; useradd and userdel run for real (with -P on the
// temporary root); loginctl reports no session; everything else succeeds silently.
class RecordingRunner final : public CommandRunner {
public:
  explicit RecordingRunner(std::string file) : file_(std::move(file)) {}
  CommandResult Run(const Command& command) override {
    {
      Platform::MutexLock lock(mutex_);
      std::ofstream(file_, std::ios::app)
          << nlohmann::json{{"tool", command.tool}, {"args", command.args}}.dump() << "\n";
    }
    if (command.tool == "/usr/sbin/useradd" || command.tool == "/usr/sbin/userdel")
      return real_.Run(command);
    if (command.tool == "/usr/bin/loginctl")
      return FakeCommandRunner::Exit(1);
    return FakeCommandRunner::Exit(0);
  }

private:
  std::string file_;
  Platform::Mutex mutex_; // orders lines in the record file
  PosixCommandRunner real_;
};

} // namespace

int main(int argc, char** argv) {
  std::string root, app, ca, record, adminGroup;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    (arg == "--root"          ? root
     : arg == "--app"         ? app
     : arg == "--ca"          ? ca
     : arg == "--admin-group" ? adminGroup
                              : record) = argv[i + 1];
  }
  if (root.empty() || app.empty() || ca.empty() || record.empty()) {
    std::fprintf(stderr, "usage: QuorvaneKioskHelperLab --root DIR --app PATH --ca FILE "
                         "--record FILE [--admin-group NAME]\n");
    return 2;
  }
  KioskLog(Format("QuorvaneKioskHelper %s (lab build) on %s", kKioskVersion, root.c_str()));
  const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  auto own = execfn ? NormalisePath(execfn) : std::nullopt;
  if (!own || UnsafePathReason(*own, 0)) {
    KioskLogError("refusing to run: " + (own ? *UnsafePathReason(*own, 0) : "not absolute"));
    return 1;
  }
  if (sd_listen_fds(1) != 1) {
    KioskLogError("no socket from the service manager");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SystemRoot systemRoot({root, 0, 0});
  RecordingRunner runner(record);
  Platform::SoupHttpClient http(Platform::SoupHttpClient::Options{ca});
  // Owned here so that they can be stopped, finishing what is due, while the daemon still exists.
  auto updatesQueue =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.kioskd.osupdates");
  auto queue = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.kioskd");
  KioskEnvironment env;
  env.root = &systemRoot;
  env.runner = &runner;
  env.http = &http;
  env.clock = &Platform::SystemClock::Shared();
  env.queue = queue.get();
  env.updatesQueue = updatesQueue.get();
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.appExecutable = "/usr/lib/quorvane/QuorvaneStream";
  env.allowLoopbackHttp = false;
  KioskDaemon daemon(env);
  queue->RunAndWait([&] { daemon.Start(); }, std::chrono::minutes(5));
  sd_notify(0, "READY=1");
  KioskServer::Options options;
  options.callers = SystemCallerRules([&daemon] { return daemon.KioskAccountUid(); });
  // The lab's administrators' group is one the test makes, never a real install's.
  options.callers.adminGroup.reset();
  if (!adminGroup.empty())
    if (const group* entry = getgrnam(adminGroup.c_str()))
      options.callers.adminGroup = entry->gr_gid;
  options.apps.allowed.push_back(app);
  KioskServer server(SD_LISTEN_FDS_START, daemon, *queue, options);
  std::thread listener([&] { server.Run(); });
  int signalNumber = 0;
  sigwait(&stop, &signalNumber);
  server.Stop();
  listener.join();
  updatesQueue.reset(); // an update run finishes and posts its record to the daemon's queue
  queue.reset();
  return 0;
}
