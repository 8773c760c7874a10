#pragma once
// Test support for path races: scripted connections that become ready (or fail) on the race's
// clock, a driver that makes them and proves every binding at once, and an io that does nothing.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/ice/PathRace.h"

namespace Quorvane::Transport::Ice::Testing {

using Net::Address;

// How a scripted connection to one peer behaves: ready some time after it starts, or failing.
struct Script {
  uint64_t readyAfterMs = 0;
  ErrorCode failWith = ErrorCode::ok; // closes with this certificate code, or host_unreachable
};

// Threads: the race's thread only, as the real attempts; no locks.
struct FakeConnection : AttemptConnection {
  Script script;
  const Clock* clock = &SteadyClock(); // the race's
  uint64_t startMs = 0;
  std::string abortReason;

  Status Start(uint64_t now) override {
    startMs = now;
    return Status::Ok();
  }
  Status Flush(uint64_t) override { return Status::Ok(); }
  bool IsClosed() const override { return script.failWith != ErrorCode::ok; }
  bool IsEstablished() const override {
    return script.failWith == ErrorCode::ok && clock->NowMs() >= startMs + script.readyAfterMs;
  }
  ErrorCode VerifyError() const override {
    return script.failWith == ErrorCode::host_unreachable ? ErrorCode::ok : script.failWith;
  }
  std::vector<Address> TakePeerMigrations() override { return {}; }
  void Abort(const char* reason) override { abortReason = reason; }
  void ReadMain(std::vector<uint8_t>&) override {}
};

struct FakeDriver : AttemptDriver {
  std::map<uint16_t, Script> byPort; // peer port -> behaviour
  std::map<uint16_t, FakeConnection*> made;
  std::vector<const Clock*> clocks; // each connection's, in the order made

  std::unique_ptr<AttemptConnection> NewConnection(const ConnectionParams& params) override {
    clocks.push_back(params.clock);
    auto c = std::make_unique<FakeConnection>();
    c->script = byPort[params.peer.Port()];
    if (params.clock != nullptr)
      c->clock = params.clock;
    made[params.peer.Port()] = c.get();
    return c;
  }
  ProofStatus StepProof(AttemptProof& p, AttemptConnection&, uint64_t) override {
    p.status = Bind::BindingProof::verified;
    return ProofStatus::verified;
  }
  bool IsApplicationFrame(const uint8_t*, size_t) const override { return false; }
};

struct NullIo : RaceConnectionIo {
  bool Receive(AttemptConnection&, const uint8_t*, size_t, const Address&, uint64_t) override {
    return false;
  }
  bool TimerDue(AttemptConnection&) override { return false; }
  void OnTimeout(AttemptConnection&) override {}
  void ResendFirstFlight(AttemptConnection&, uint64_t) override {}
  bool OwnsPacket(AttemptConnection&, const uint8_t*, size_t) override { return false; }
};

} // namespace Quorvane::Transport::Ice::Testing
