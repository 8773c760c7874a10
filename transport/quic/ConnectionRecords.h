#pragma once
// The figures and events of one QUIC connection, defined once: the driver fills them, the
// session's connection interface hands them on as they are, and the session's statistics carry
// the path figures whole to the flat record.

#include <cstdint>
#include <string>

#include "transport/net/Address.h"

namespace Quorvane::Transport {

struct QuicPeerError {
  bool isApplication = false;
  uint64_t code = 0;
  std::string reason;
};

struct QuicPathStats {
  uint32_t rttMs = 0;
  uint32_t minRttMs = 0;
  // The same to the microsecond: on loopback and a LAN the whole RTT is below a millisecond.
  uint64_t rttUs = 0;
  uint64_t minRttUs = 0;
  uint64_t deliveryRateBps = 0;
  uint64_t maxBandwidthBps = 0;
  uint64_t lostBytes = 0;
  uint64_t cwndBytes = 0;
  uint64_t sentBytes = 0;
  uint64_t recvBytes = 0;
};

// A change of the connection's network path.
struct QuicPathEvent {
  enum Kind : uint8_t {
    newPath = 0,
    validated = 1,
    validationFailed = 2,
    closed = 3,
    migrated = 4 // the peer moved to a new address
  };
  uint8_t kind = 0;
  Net::Address peer;
};

// Send figures for the periodic I/O statistics log; counters since the connection began.
struct QuicSendFigures {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t batches = 0;
  uint64_t fullSizePackets = 0;
  uint64_t largestBatch = 0;
  // Paced pumps that stopped at their quantum, and the time a late pump could not make up
  // (beyond what one pump may carry).
  uint64_t quantumStops = 0;
  uint64_t pacingForfeitNs = 0;
};

} // namespace Quorvane::Transport
