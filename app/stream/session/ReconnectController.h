#pragma once
// Brings a lost session back: one loop at a time tries the remembered connect again, waiting a
// little longer before each attempt, asks for a fresh session token first when it can, and shows
// the reconnect overlay and "can't reach" once the trouble has lasted. A loop that gives up or is
// cancelled ends the session. (The overlay's words are ReconnectWords'.)
//
// Threads: main thread only (checked in debug builds). Every delay goes through the executor and
// is measured on the monotonic clock. Lifetime: held by the session controller, whose weak handle
// it is given; its timers run only while that controller lives.

#include "app/stream/session/SessionLiveness.h"
#include "app/stream/session/SessionStatusStore.h"
#include "base/WipingAllocator.h"
#include "platform/core/MainExecutor.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Platform {
class Clock;
}

namespace Quorvane::Stream {

namespace Testing {
struct StreamManagerPeer;
}

// The rendezvous addresses as the log lines name them.
std::string UrlList(const std::vector<std::string>& urls);

// What the loop asks of the session it brings back.
class ReconnectSession {
public:
  // The loop's attempt number is the connection state to show.
  virtual void ReconnectShowAttempt(int attempt) = 0;
  // One connect of the remembered session; done(true) once it is up.
  virtual void ReconnectConnectOnce(const std::string& machineUuid, const std::string& token,
                                    const std::vector<std::string>& rendezvousUrls,
                                    std::function<void(bool)> done) = 0;
  // The user cancelled: the attempt's link is closed and the attempt completed as failed, so a
  // session it would still bring up never comes back.
  virtual void ReconnectAbandonAttempt() = 0;
  // The session ends (disconnected, no picture); the per-monitor windows close too when asked.
  virtual void ReconnectEndSession(bool closeWindows) = 0;

protected:
  ~ReconnectSession() = default;
};

class ReconnectController {
public:
  using MintToken = std::function<void(const std::string& machineUuid,
                                       std::function<void(std::optional<std::string>)> done)>;
  using Log = std::function<void(std::string_view)>;
  struct Parts {
    Platform::MainExecutor& main;
    Platform::Clock& clock;
    SessionStatusStore& status;
    SessionLiveness& live;
    ReconnectSession& session;
    // The session controller's weak handle: a timer of the loop runs only while it lives.
    std::weak_ptr<const void> owner;
    Log log;
  };
  explicit ReconnectController(Parts parts);

  // How a reconnect gets a fresh session token (none: the stored one is tried).
  void SetMintSessionToken(MintToken mint);
  // Runs each time the machine drops a session the loop had only just brought back (it keeps
  // breaking the sessions it accepts, and each reconnect logs a connect's worth of lines again).
  // Set once, by the program as it wires the session, which then holds back the log lines such
  // reconnects repeat; until then (and in a program that does not) nothing is told.
  void OnSessionsUnsettled(std::function<void()> listener);
  // A new session's connect, remembered for the loop to repeat.
  void BeginSession(const std::string& machineUuid, const std::string& sessionToken,
                    const std::vector<std::string>& rendezvousUrls);
  // The link was lost: a loop starts unless one runs.
  void Start();
  // The user cancelled the reconnect: the loop stops and the session ends.
  void Cancel();
  // The session is torn down: a running loop is cancelled (its teardown done for it) and the
  // remembered connect forgotten.
  void SessionTornDown();
  bool Running() const { return task_ != nullptr; }
  // Loops neither cancelled nor finished (never more than one).
  int RunningLoops() const { return runningLoops_; }

private:
  friend struct Testing::StreamManagerPeer;
  struct Loop;
  // The connect the loop repeats.
  struct Target {
    std::optional<std::string> machineUuid;
    std::optional<WipedString> sessionToken; // zeroed when replaced or reset
    std::optional<std::vector<std::string>> rendezvousUrls;
  };
  // How long an attempt waits for a fresh session token (its request has its own 20 s time-out,
  // but waits behind the account queue's other work).
  static constexpr std::chrono::seconds kMintWait{30};

  double NowSeconds() const;
  void Begin(const std::shared_ptr<Loop>& loop);
  void Attempt(const std::shared_ptr<Loop>& loop);
  void AfterSleep(const std::shared_ptr<Loop>& loop);
  void Connect(const std::shared_ptr<Loop>& loop, std::optional<std::string> minted);
  void AfterAttempt(const std::shared_ptr<Loop>& loop, bool ok);
  void CancelLoop(const std::shared_ptr<Loop>& loop, bool tornDown);
  void End(const std::shared_ptr<Loop>& loop);
  // Runs step on the main executor later, while the owner lives.
  void Later(std::function<void()> step);
  std::function<void()> WhileOwned(std::function<void()> step) const;

  Platform::MainExecutor& main_;
  Platform::Clock& clock_;
  SessionStatusStore& status_;
  SessionLiveness& live_;
  ReconnectSession& session_;
  std::weak_ptr<const void> owner_;
  Log log_;
  std::function<void()> unsettledListener_;
  Target target_;
  MintToken mint_;
  std::shared_ptr<Loop> task_;
  // The attempt that last brought the session back, and when: a session lost again before it
  // settled carries the count on (0: none to carry).
  int reconnectedOnAttempt_ = 0;
  double reconnectedAt_ = 0;
  // Tells a loop whose end comes late that a newer session began.
  uint64_t generation_ = 0;
  int runningLoops_ = 0;
};

} // namespace Quorvane::Stream
