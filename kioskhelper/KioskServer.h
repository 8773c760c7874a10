#pragma once
// The daemon's socket service: accepts connections on the socket systemd hands over, checks each
// caller (kernel credentials and the executable it runs), reads request frames and answers them.
// "status" is answered on the connection's own thread from the published status; every other
// command runs on the daemon's queue while the connection waits for its reply.
//
// Threads: Run() is the accept loop on the caller's thread; one thread per connection, at most
// kMaxConnections, each joined by Stop() or when the next connection is accepted after it ended.
// Lock order: connectionsMutex_ only (leaf).

#include "kioskhelper/KioskDaemon.h"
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
  struct Options {
    Platform::Ipc::ExecutablePolicy apps; // callers must run one of these
  };
  KioskServer(int listenFd, KioskDaemon& daemon, Platform::SerialQueue& queue, Options options);
  ~KioskServer(); // Stop()

  void Run();  // returns after Stop()
  void Stop(); // any thread

private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Serve(Connection& connection);
  void Reap(bool all);

  int listenFd_;
  KioskDaemon& daemon_;
  Platform::SerialQueue& queue_;
  Options options_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionsMutex_; // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

} // namespace Quorvane::Kiosk
