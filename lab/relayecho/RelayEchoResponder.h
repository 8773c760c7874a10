#pragma once
// Answers the relays' 36-byte UDP echo request on 127.0.0.1 the way a relay does, and can be
// scripted to answer with a state and flags, only the Nth request, the wrong nonce, 35 bytes,
// or not at all, so that the client's echo probe meets each case.
//
// Threads: one serving thread, owned and joined by Stop; the script and counters are atomic or
// under mutex_.

#include "platform/core/Mutex.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Quorvane::Lab {

class RelayEchoResponder {
public:
  struct Script {
    uint8_t state = 0;       // 0 healthy, 1 degraded, 2 draining, anything else unknown
    uint8_t flags = 0;       // reason flags byte as sent
    int onlyRequest = 0;     // answer only this request since the script was set (1-based)
    bool wrongNonce = false; // echo another nonce
    bool shortReply = false; // 35 bytes
    bool silent = false;
  };

  RelayEchoResponder() = default;
  ~RelayEchoResponder() { Stop(); }
  RelayEchoResponder(const RelayEchoResponder&) = delete;
  RelayEchoResponder& operator=(const RelayEchoResponder&) = delete;

  bool Start(std::string* error); // 127.0.0.1, a free port
  void Stop();                    // idempotent
  uint16_t Port() const { return port_; }
  void SetScript(const Script& script);
  int Requests() const { return requests_.load(); }

private:
  void Serve();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable Platform::Mutex mutex_; // guards script_ and sinceScript_; leaf lock
  Script script_ QV_GUARDED_BY(mutex_);
  int sinceScript_ QV_GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

} // namespace Quorvane::Lab
