/*
 * Runs a client and a host connection against a simulated network and clock, so seconds of
 * protocol time pass without waiting. The constructor builds and starts both ends; the test then
 * calls RunUntil, which repeats Step. A step serves due timers, flushes both ends, jumps the clock
 * to the next event, lets the network deliver and reads the arrivals into the connections.
 */
#include "transport/quic/testing/SimQuicPair.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lab/pki/LabPki.h"

namespace Quorvane::Transport::Testing {

namespace {
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "simulated pair set-up failed: %s\n", what);
    std::abort();
  }
}
} // namespace

SimQuicPair::SimQuicPair(uint64_t seed, QuicSettings settings) : network(clock, seed) {
  Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Quic Sim");
  Require(clientContext.Init(settings).IsOk(), "client context");
  Require(hostContext.Init(settings).IsOk(), "host context");
  Require(hostContext.SetServerIdentity({pki.server.Pem(), pki.serverKey.PrivatePem()}).IsOk(),
          "host identity");
  clientSocket = network.Open("10.0.0.1", 4433);
  hostSocket = network.Open("10.0.0.2", 4433);
  const std::vector<uint8_t> leaf = pki.server.Der();
  QuicConnectionParams cp;
  cp.context = &clientContext;
  cp.socket = clientSocket.get();
  // Both connections and the network share this clock; a connection on real time would see its
  // timers out of step with the arrivals.
  cp.clock = &clock;
  cp.peer = hostSocket->Local();
  cp.serverName = "localhost";
  cp.verifier = std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
    return !chain.empty() && chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
  });
  client = std::make_unique<QuicConnection>(std::move(cp));
  QuicConnectionParams hp;
  hp.context = &hostContext;
  hp.socket = hostSocket.get();
  hp.clock = &clock;
  hp.peer = clientSocket->Local();
  hp.isServer = true;
  host = std::make_unique<QuicConnection>(std::move(hp));
  Require(host->Start().IsOk(), "host start");
  Require(client->Start().IsOk(), "client start");
}

SimQuicPair::~SimQuicPair() {
  client.reset();
  host.reset();
}

void SimQuicPair::Pump(SimSocket& socket, QuicConnection& conn) {
  uint8_t buffer[2048];
  Net::Address from;
  for (;;) {
    const ptrdiff_t n = socket.RecvFrom(buffer, sizeof buffer, from, 0);
    if (n <= 0)
      return;
    conn.Receive(buffer, static_cast<size_t>(n), from, clock.NowMs());
  }
}

void SimQuicPair::Step() {
  for (QuicConnection* c : {client.get(), host.get()}) {
    if (c->TimeoutMs() == 0)
      c->OnTimeout();
    (void)c->Flush(clock.NowMs());
  }
  // The next event: an arrival or an expiry (to the microsecond, as the I/O loops wait), at least
  // kMinStepNs on so that an expiry that stays due cannot hold time still.
  uint64_t next = network.NextArrivalNs();
  for (QuicConnection* c : {client.get(), host.get()})
    next = std::min(next, clock.NowNs() + c->TimeoutUs() * 1000u);
  // With the clock at 5,000,000 ns and an expiry already due, the minimum step gives 5,010,000 ns.
  // wakeLateNs is added after the maximum, so lateness comes on top of either choice.
  clock.SetNs(std::max(next, clock.NowNs() + kMinStepNs) + wakeLateNs);
  // The clock has to be moved first, so that delivery and the reads after it happen at the new
  // time.
  network.Deliver();
  Pump(*hostSocket, *host);
  Pump(*clientSocket, *client);
}

// The limit is checked between steps, and a step may jump past it: with limit 100 from time 0 and
// the next event at 150, done() is still asked at 150 before false is returned.
bool SimQuicPair::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
  const uint64_t end = clock.NowMs() + limitMs;
  while (!done()) {
    if (clock.NowMs() > end)
      return false;
    Step();
  }
  return true;
}

} // namespace Quorvane::Transport::Testing
