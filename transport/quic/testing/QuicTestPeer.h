#pragma once
// Test harness: a client and a host QuicConnection on two loopback sockets, pumped from the test's
// thread, with an optional loss shim and an optional forwarding relay in between.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/net/UdpSocket.h"
#include "transport/quic/QuicConnection.h"

namespace Quorvane::Transport::Testing {

// Frames relay traffic as a 4-byte tag in front of the QUIC packet; counts what it saw.
class StubRelayWrapper : public QuicPathWrapper {
public:
  static constexpr uint8_t kData[4] = {'R', 'L', 'Y', 'D'};
  static constexpr uint8_t kControl[4] = {'R', 'L', 'Y', 'C'};
  size_t Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
              uint64_t nowMs) override;
  Opened Open(const uint8_t* datagram, size_t length, uint64_t nowMs, const uint8_t*& payload,
              size_t& payloadLength, bool tagChecked) override;
  size_t sealed = 0, opened = 0, control = 0;
};

struct PairOptions {
  std::shared_ptr<QuicVerifyHook> verifier;
  bool viaRelay = false;
  // Returns true to drop a datagram on its way from the client to the host.
  std::function<bool(const uint8_t*, size_t)> dropToHost;
};

class LoopbackPair {
public:
  explicit LoopbackPair(PairOptions options);
  ~LoopbackPair();

  // Pumps both ends (and the relay) until done() or the time-out; returns done().
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

  QuicContext clientContext, hostContext;
  Net::UdpSocket clientSocket, hostSocket, relaySocket;
  std::unique_ptr<QuicConnection> client, host;
  StubRelayWrapper relayWrapper;
  std::vector<uint8_t> hostCertDer;
  size_t droppedToHost = 0;
  size_t relayForwarded = 0;
  std::vector<std::vector<uint8_t>> seenByHost;

private:
  void PumpSocket(Net::UdpSocket& socket, QuicConnection& conn, bool toHost);
  void PumpRelay();
  PairOptions options_;
};

// Accepts exactly the given leaf certificate (DER).
std::shared_ptr<QuicVerifyHook> AcceptLeaf(std::vector<uint8_t> leafDer);

} // namespace Quorvane::Transport::Testing
