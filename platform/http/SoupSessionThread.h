#pragma once
// The one thread a SoupHttpClient's libsoup sessions live on. A libsoup session is not
// thread-safe: it belongs to the main context it was made under, and everything done with it and
// its messages (sending, reading, cancelling, closing, dropping it) must happen on the thread that
// runs that context. This thread runs its own context for as long as it lives, so kept-alive
// connections are looked after between requests (a server's close is seen as it comes), and
// every session is made, used and destroyed here and nowhere else. Callers hand their work over
// (Post) and wait for its end on their own threads.
//
// Sessions are kept per I/O time-out (a session-wide setting of libsoup). All of them are let go
// when the trust file changes, at Forget (the signed-in account changed: no connection made for
// the last one carries a request of the next), and when this ends. A session let go while
// requests still run on it lives until the last of them ends; its connections close then. A
// session is never destroyed inside one of its own callbacks: its end runs as a task of its own.
//
// Threads: Post and Forget from any thread; Session, and everything a posted task does, on this
// thread only (debug builds assert it). Lock order: the work queue's mutex is a leaf; nothing of
// this class is locked while a task runs.

#include "platform/core/GlibWorkQueue.h"
#include "platform/http/KeptSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace Quorvane::Platform {

class SoupSessionThread {
public:
  // How long an unused kept-alive connection stays open for the next request.
  static constexpr unsigned kKeepIdleSeconds = 60;
  // Enough that requests wait for a connection no more than they did with one each.
  static constexpr unsigned kMaxConnections = 64;
  static constexpr unsigned kMaxConnectionsPerHost = 16;

  // `caFile`: PEM authorities to trust instead of the system's; empty: the system's.
  explicit SoupSessionThread(std::string caFile);
  // Not on this thread. Cancels what still runs here, lets every session go, and joins.
  ~SoupSessionThread();
  SoupSessionThread(const SoupSessionThread&) = delete;
  SoupSessionThread& operator=(const SoupSessionThread&) = delete;

  // Runs `task` on this thread, in the order posted.
  void Post(std::function<void()> task);
  // The next request goes on a new session; the current ones end once their requests have.
  void Forget();

  // On this thread.
  bool IsCurrent() const;
  GMainContext* Context() const { return context_; }
  // The session for requests with this I/O time-out. Null, with `error` set, when the trust file
  // cannot be read.
  std::shared_ptr<KeptSession> Session(unsigned ioTimeoutSeconds, std::string* error);

private:
  struct Kept {
    unsigned ioTimeoutSeconds = 0;
    std::shared_ptr<KeptSession> session;
  };
  void Run();
  void Drain();        // on this thread, once its loop is over
  void LetGoIfStale(); // on this thread
  bool TrustFileChanged(std::string* error);
  std::shared_ptr<KeptSession> Make(unsigned ioTimeoutSeconds, std::string* error);

  const std::string caFile_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::shared_ptr<GlibWorkQueue> queue_;
  std::atomic<uint64_t> generation_{0}; // Forget's count
  std::thread thread_;

  // This thread only.
  std::vector<Kept> kept_;
  uint64_t keptGeneration_ = 0;
  struct stat trustFile_ {}; // what the kept sessions were made with
  // Every session made, kept or not, so that this thread's end cancels what still runs on them.
  std::vector<std::weak_ptr<KeptSession>> made_;
};

} // namespace Quorvane::Platform
