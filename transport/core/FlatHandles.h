#pragma once
// The handles behind the flat interface. Internal: tests and the library itself only.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/api/quorvane_transport.h"
#include "transport/base/Mutex.h"
#include "transport/core/Session.h"
#include "transport/core/Transport.h"

// Threads: a handle is used from any application thread; its mutex guards the texts handed out
// (but the two getters the public header names). CallbackGate hands the application's callbacks
// to the session's I/O thread and the client's closer thread and lets a free wait for them.
struct ct_client {
  std::unique_ptr<Quorvane::Transport::Transport> transport;
  Quorvane::Transport::Mutex mutex;
  std::string lastErrorName QV_GUARDED_BY(mutex) = "ok";
  std::string lastErrorDetail QV_GUARDED_BY(mutex);
  std::string traceIdText QV_GUARDED_BY(mutex);
  // Written without a lock; one getter call per handle at a time (documented in the header).
  std::string stunEndpointText;
  std::string rendezvousUrlText;
};

namespace Quorvane::Transport {

// The application's callbacks of one session handle, shared with the trampolines the session
// holds. A session may outlive its handle (the client holds it too) and deliver from its I/O
// thread and from the client's closer thread; Fence lets a free wait for every delivery already
// under way on another thread, so that nothing calls into the application after the free.
class CallbackGate {
public:
  struct Entry {
    void (*bytes)(void*, const uint8_t*, size_t) = nullptr;
    void (*event)(void*, const char*, const char*) = nullptr;
    void* context = nullptr;
  };
  enum Slot { kRecv = 0, kDatagram = 1, kEvent = 2 };

  void Set(Slot slot, Entry entry);
  // Runs `call` with the slot's entry unless fenced or empty; no library lock is held during it.
  template <typename Call> void Deliver(Slot slot, Call&& call) {
    Entry entry;
    if (!Enter(slot, entry))
      return;
    call(entry);
    Leave();
  }
  // Clears every slot and waits until no other thread is inside a callback. A callback that
  // frees its own handle is not waited for (it is the caller).
  void Fence();

private:
  bool Enter(Slot slot, Entry& out);
  void Leave();

  Mutex mutex_;
  CondVar idle_;
  Entry slots_[3] QV_GUARDED_BY(mutex_);
  bool fenced_ QV_GUARDED_BY(mutex_) = false;
  std::vector<std::thread::id> delivering_ QV_GUARDED_BY(mutex_); // one entry per call under way
};

} // namespace Quorvane::Transport

// Lock order: mutex before the session's state mutex; the gate's own lock is never held with
// either while calling out.
struct ct_session {
  std::shared_ptr<Quorvane::Transport::Session> session;
  Quorvane::Transport::Mutex mutex;
  std::string pathKindText QV_GUARDED_BY(mutex);
  std::string endpointText QV_GUARDED_BY(mutex);
  std::string relayNameText QV_GUARDED_BY(mutex);
  const std::shared_ptr<Quorvane::Transport::CallbackGate> callbacks =
      std::make_shared<Quorvane::Transport::CallbackGate>();
};

namespace Quorvane::Transport {

struct StunEndpoint {
  std::string host;
  uint16_t port = 3478;
};
// host[:port] with a tolerated "scheme://" prefix and "/path" suffix; a non-number port gives 0.
StunEndpoint SplitStunEndpoint(const std::string& text);

// Wraps a session in a new flat handle (connect, head attach, and tests).
ct_session* NewSessionHandle(std::shared_ptr<Session> session);

} // namespace Quorvane::Transport
