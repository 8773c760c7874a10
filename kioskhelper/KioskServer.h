#pragma once
// The daemon's socket service: accepts connections on the socket systemd hands over, checks each
// caller (who it is from the kernel's credentials first, then the executable it runs), reads
// request frames and answers them.
// "status" is answered on the connection's own thread from the published status; every other
// command runs on the daemon's queue while the connection waits for its reply.
//
// Threads: Run() is the accept loop on the caller's thread; one thread per connection, at most
// kMaxConnections for the callers it serves, as many again for those it refuses (each waiting for
// its one answer), and kMaxConnectionsPerUid for one user (so one account's idle connections
// cannot shut the others out), each joined by Stop() or when the next connection is accepted after
// it ended. Lock order: connectionsMutex_ only (leaf).

#include "kioskhelper/KioskCallers.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLogLimit.h"
#include "platform/core/Mutex.h"
#include "platform/ipc/AdmittedWriter.h"
#include "platform/ipc/PeerCredentials.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Quorvane::Kiosk {

class KioskServer {
public:
  static constexpr size_t kMaxConnections = 32;
  static constexpr size_t kMaxConnectionsPerUid = 8;
  struct Options {
    KioskCallerRules callers;             // who may ask
    Platform::Ipc::ExecutablePolicy apps; // and what they must run (root excepted)
    // The refusals' log lines pass a rate limit over this clock (the system's when none): any
    // local account can connect as often as it likes.
    Platform::Clock* clock = nullptr;
  };
  KioskServer(int listenFd, KioskDaemon& daemon, Platform::SerialQueue& queue, Options options);
  ~KioskServer(); // Stop()

  void Run();  // returns after Stop()
  void Stop(); // any thread

private:
  struct Connection {
    int fd = -1;
    uid_t uid = 0;
    bool refused = false;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Admission {
    Platform::Ipc::PeerIdentity peer;
    bool refused = false; // not a caller the helper serves: its request is answered "not_permitted"
    // The process checked, when one was: what the helper reads must be that process's writing.
    std::optional<Platform::Ipc::AdmittedWriter> writer;
  };
  // Nothing when the connection is to be closed at once (no credentials, failed executable check).
  std::optional<Admission> Admit(int fd);
  void Serve(Connection& connection, Admission& admission);
  void Reap(bool all);

  int listenFd_;
  KioskDaemon& daemon_;
  Platform::SerialQueue& queue_;
  Options options_;
  KioskLogLimit refusals_;
  int wakeFd_; // Stop's word to the accept loop
  std::atomic<bool> stopping_{false};
  Platform::Mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_ QV_GUARDED_BY(connectionsMutex_);
};

} // namespace Quorvane::Kiosk
