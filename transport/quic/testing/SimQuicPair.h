#pragma once
// Test support: a client and a host QuicConnection on a simulated network, on simulated time.
// Loss recovery, idle time-outs and pacing play out as they would over seconds of real time,
// in the milliseconds the steps take.

#include <functional>
#include <memory>

#include "transport/net/testing/SimNetwork.h"
#include "transport/quic/QuicConnection.h"

namespace Quorvane::Transport::Testing {

class SimQuicPair {
public:
  // The client at 10.0.0.1, the host at 10.0.0.2; links are set on network by the test.
  explicit SimQuicPair(uint64_t seed = 1, QuicSettings settings = {});
  ~SimQuicPair();

  // Runs both ends, jumping time from one event (an arrival or a connection's expiry) to the
  // next, until done() or limitMs of simulated time have passed; returns done().
  bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);
  uint64_t NowMs() const { return clock.NowMs(); }

  // How late each loop pass wakes after its event (an arrival or an expiry), as a thread that
  // waits for a processor on a busy machine does. 0: on time.
  uint64_t wakeLateNs = 0;

  SimClock clock;
  SimNetwork network;
  QuicContext clientContext, hostContext;
  std::unique_ptr<SimSocket> clientSocket, hostSocket;
  std::unique_ptr<QuicConnection> client, host;

private:
  // The shortest wait of a loop pass; a session's I/O loop waits at least as long.
  static constexpr uint64_t kMinStepNs = 10000;
  void Step();
  void Pump(SimSocket& socket, QuicConnection& conn);
};

} // namespace Quorvane::Transport::Testing
