/*
 * Runs both ends of a QUIC connection on one thread over loopback UDP. The constructor makes the
 * certificate, contexts, bound sockets and connections but starts neither end; the test calls
 * Start on both and then PumpUntil, which serves timers, flushes, and feeds received datagrams
 * back into the connections. With viaRelay both ends talk to a third socket: the client's packets
 * carry a 4-byte tag that the relay strips, and the relay adds the tag to what the host sends
 * back.
 */
#include "transport/quic/testing/QuicTestPeer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lab/pki/LabPki.h"
#include "transport/base/Clock.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Transport::Testing {

// Needs room for the tag as well: a 1200-byte packet takes 1204 bytes of out. When it does not
// fit, the result is 0 and nothing is written or counted.
size_t StubRelayWrapper::Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                              uint64_t) {
  if (length + 4 > capacity)
    return 0;
  std::memcpy(out, kData, 4);
  std::memcpy(out + 4, packet, length);
  ++sealed;
  return length + 4;
}

// On data, payload points into the caller's datagram, not at a copy, so it lasts only as long as
// that buffer. On control or rejected, payload and payloadLength are left as they were.
QuicPathWrapper::Opened StubRelayWrapper::Open(const uint8_t* datagram, size_t length, uint64_t,
                                               const uint8_t*& payload, size_t& payloadLength,
                                               bool) {
  if (length < 4)
    return Opened::rejected;
  if (std::memcmp(datagram, kControl, 4) == 0) {
    ++control;
    return Opened::control;
  }
  if (std::memcmp(datagram, kData, 4) != 0)
    return Opened::rejected;
  payload = datagram + 4;
  payloadLength = length - 4;
  ++opened;
  return Opened::data;
}

// The lambda keeps its own copy of the certificate, so the hook does not depend on the caller's
// vector. The empty check must come first, since front() on an empty chain is undefined.
std::shared_ptr<QuicVerifyHook> AcceptLeaf(std::vector<uint8_t> leafDer) {
  return std::make_shared<QuicVerifyHook>([leafDer](const PeerCertChain& chain) {
    return !chain.empty() && chain.front() == leafDer ? ErrorCode::ok : ErrorCode::cert_untrusted;
  });
}

namespace {
Net::Address Loopback(const Net::UdpSocket& socket) {
  Net::Address a;
  a.Parse("127.0.0.1", socket.LocalPort());
  return a;
}
} // namespace

namespace {
// The pair is test scaffolding: a set-up step that fails ends the test program loudly.
void Require(const Status& s) {
  if (!s.IsOk()) {
    std::fprintf(stderr, "loopback pair set-up failed: %s\n", s.detail.c_str());
    std::abort();
  }
}
} // namespace

LoopbackPair::LoopbackPair(PairOptions options) : options_(std::move(options)) {
  Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Quic Test");
  hostCertDer = pki.server.Der();
  Require(clientContext.Init(QuicSettings{}));
  Require(hostContext.Init(QuicSettings{}));
  Require(hostContext.SetServerIdentity({pki.server.Pem(), pki.serverKey.PrivatePem()}));
  Net::Address any;
  // Port 0 lets the system pick a free port, so pairs do not clash. The sockets have to be bound
  // before Loopback below asks for their ports.
  any.Parse("127.0.0.1", 0);
  for (Net::UdpSocket* s : {&clientSocket, &hostSocket, &relaySocket}) {
    Require(s->Open(false));
    Require(s->BindTo(any));
  }
  QuicConnectionParams cp;
  cp.context = &clientContext;
  cp.socket = &clientSocket;
  cp.peer = options_.viaRelay ? Loopback(relaySocket) : Loopback(hostSocket);
  cp.serverName = "localhost";
  cp.verifier = options_.verifier;
  // The client alone gets the wrapper; the host sends and receives plain QUIC packets, and the
  // relay translates between the two.
  if (options_.viaRelay) {
    cp.relay = &relayWrapper;
    cp.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
  }
  client = std::make_unique<QuicConnection>(std::move(cp));
  QuicConnectionParams hp;
  hp.context = &hostContext;
  hp.socket = &hostSocket;
  hp.peer = options_.viaRelay ? Loopback(relaySocket) : Loopback(clientSocket);
  hp.isServer = true;
  host = std::make_unique<QuicConnection>(std::move(hp));
}

// The connections hold pointers to the contexts, sockets and relayWrapper, so they go first.
// Member order would not do: relayWrapper is declared after them and would be destroyed before
// them.
LoopbackPair::~LoopbackPair() {
  client.reset();
  host.reset();
}

void LoopbackPair::PumpSocket(Net::UdpSocket& socket, QuicConnection& conn, bool toHost) {
  uint8_t buf[2048];
  for (;;) {
    Net::Address from;
    ptrdiff_t n = socket.RecvFrom(buf, sizeof(buf), from, 0);
    if (n <= 0)
      break;
    if (toHost) {
      // A dropped datagram is counted but neither recorded in seenByHost nor given to the
      // connection, so to the host it was never there.
      if (options_.dropToHost && options_.dropToHost(buf, static_cast<size_t>(n))) {
        ++droppedToHost;
        continue;
      }
      seenByHost.emplace_back(buf, buf + n);
    }
    conn.Receive(buf, static_cast<size_t>(n), from, SteadyNowMs());
  }
}

void LoopbackPair::PumpRelay() {
  uint8_t buf[2048];
  for (;;) {
    Net::Address from;
    ptrdiff_t n = relaySocket.RecvFrom(buf, sizeof(buf), from, 0);
    if (n <= 0)
      break;
    // The source port decides the direction: whatever does not come from the client's port is
    // taken as the host's. Client datagrams without the data tag are discarded and do not count as
    // forwarded.
    if (from.Port() == clientSocket.LocalPort()) {
      if (n < 4 || std::memcmp(buf, StubRelayWrapper::kData, 4) != 0)
        continue;
      relaySocket.SendTo(buf + 4, static_cast<size_t>(n) - 4, Loopback(hostSocket));
    } else {
      uint8_t framed[2048];
      std::memcpy(framed, StubRelayWrapper::kData, 4);
      std::memcpy(framed + 4, buf, static_cast<size_t>(n));
      relaySocket.SendTo(framed, static_cast<size_t>(n) + 4, Loopback(clientSocket));
    }
    ++relayForwarded;
  }
}

// done() is evaluated before the first pass and after each one, ahead of the deadline, so a
// condition met in the last pass still returns true. Tests may do their own work inside it.
bool LoopbackPair::PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  uint64_t deadline = SteadyNowMs() + static_cast<uint64_t>(timeoutMs);
  while (!done()) {
    if (SteadyNowMs() > deadline)
      return false;
    for (QuicConnection* c : {client.get(), host.get()}) {
      // A due timer is served before the flush, so that what it leaves to send can go out in the
      // same pass.
      if (c->TimeoutMs() == 0)
        c->OnTimeout();
      (void)c->Flush(SteadyNowMs());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The relay runs before the two ends read, so that what it forwards can reach them in this
    // pass.
    if (options_.viaRelay)
      PumpRelay();
    PumpSocket(hostSocket, *host, true);
    PumpSocket(clientSocket, *client, false);
  }
  return true;
}

} // namespace Quorvane::Transport::Testing
