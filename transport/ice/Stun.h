#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"
#include "transport/net/UdpSocket.h"

namespace Quorvane::Transport::Ice {

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunTxidSize = 12;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

// An address this end publishes to its peer (same fields as the rendezvous candidate record).
struct Candidate {
  CandidateKind kind = CandidateKind::lan;
  std::string ip;
  uint16_t port = 0;
  uint32_t prio = 0;
};

struct GatherConfig {
  std::string stunHost; // empty: no STUN
  uint16_t stunPort = 3478;
  uint32_t timeoutMs = 500;
};

struct StunResult {
  bool ok = false;
  Net::Address reflexive;
  uint32_t rttMs = 0;
  ErrorCode code = ErrorCode::ok;
  std::string detail;
};

struct GatherResult {
  std::vector<Candidate> candidates;
  bool hasReflexive = false;
  uint32_t rttMs = 0;
};

bool BuildStunBindingRequest(uint8_t out[kStunHeaderSize], uint8_t txid[kStunTxidSize]);
// A Binding success response for this transaction carrying a mapped address.
bool ParseStunBindingResponse(const uint8_t* datagram, size_t length,
                              const uint8_t txid[kStunTxidSize], Net::Address& out);

// Blocking; at most retries + 1 requests, all with one transaction id, each given timeoutMs on
// `clock`. Only for a socket that nothing else reads meanwhile.
StunResult StunQuery(const Net::DatagramSocket& socket, const Net::Address& server,
                     uint32_t timeoutMs, int retries, const Clock& clock = SteadyClock());
StunResult StunLookup(const Net::DatagramSocket& socket, const std::string& host, uint16_t port,
                      uint32_t timeoutMs, int retries, const Clock& clock = SteadyClock());
GatherResult GatherReflexive(const GatherConfig& config, const Net::DatagramSocket& socket,
                             const Clock& clock = SteadyClock());

// Sends one request per family and recognises the answers among the socket's other datagrams.
// No lock: started and fed on one thread at a time.
//
// Threads: one thread at a time; no lock.
class CandidateGatherer {
public:
  explicit CandidateGatherer(GatherConfig config) : config_(std::move(config)) {}

  bool Start(const Net::DatagramSocket& socket);
  bool OnDatagram(const uint8_t* datagram, size_t length, Candidate& out);

  bool V4Pending() const { return v4Pending_; }
  bool V6Pending() const { return v6Pending_; }

private:
  bool SendFamily(const Net::DatagramSocket& socket, bool v6);

  GatherConfig config_;
  bool v4Pending_ = false;
  bool v6Pending_ = false;
  uint8_t txidV4_[kStunTxidSize] = {};
  uint8_t txidV6_[kStunTxidSize] = {};
};

// The candidate record of a reflexive address learnt by STUN.
Candidate ReflexiveCandidate(const Net::Address& address);

} // namespace Quorvane::Transport::Ice
