#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/base/Mutex.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"

namespace Quorvane::Transport::Ice {

inline constexpr size_t kPunchTokenSize = 16;
inline constexpr size_t kPunchTokenPacketSize = 18;
inline constexpr uint8_t kPunchProbe = 1;
inline constexpr uint8_t kPunchAnswer = 2;

// Tokens that let an end accept probes only from the real peer; fixed for the whole session.
struct PunchKeys {
  uint8_t valid = 0;
  uint8_t ownProbeToken[kPunchTokenSize] = {};
  uint8_t ownAnswerToken[kPunchTokenSize] = {};
  uint8_t peerProbeToken[kPunchTokenSize] = {};
  uint8_t peerAnswerToken[kPunchTokenSize] = {};

  ~PunchKeys();
  // From the session binding (session id and 32-byte binding key) and this end's role.
  void Derive(const uint8_t sessionId[16], const uint8_t bindingKey[32], uint8_t role);
  const uint8_t* OwnToken(uint8_t kind) const;
  bool CheckPeerToken(uint8_t kind, const uint8_t* token) const;
};

// Writes the 18-byte token packet of a kind.
void BuildPunchToken(uint8_t kind, const uint8_t token[kPunchTokenSize],
                     uint8_t out[kPunchTokenPacketSize]);
// True only for the 18-byte token form; token points into the datagram.
bool ParsePunchToken(const uint8_t* datagram, size_t length, uint8_t& kind, const uint8_t*& token);
bool IsLegacyPunchPacket(const uint8_t* datagram, size_t length);
bool IsPunchPacket(const uint8_t* datagram, size_t length);

enum class PunchState : uint8_t {
  idle = 0,
  probing = 1,
  peer_seen = 2,
  punched = 3,
  exhausted = 4
};
const char* PunchStateName(uint32_t state);
inline const char* PunchStateName(PunchState s) {
  return PunchStateName(static_cast<uint32_t>(s));
}

// Probes one candidate address of the peer and answers its probes.
//
// Threads: the race or the upgrade drives it on one thread; every member takes mutex_ (a leaf).
class Puncher {
public:
  // Neither the socket nor the keys are owned; keys may be null or not valid (legacy form only).
  Puncher(const Net::DatagramSocket* socket, const Net::Address& peer, const PunchKeys* keys);

  void SetWindowEnd(uint64_t time);
  void SetPeer(const Net::Address& peer);
  Net::Address Peer() const;
  PunchState State() const;
  uint32_t ProbeCount() const;
  bool IsPunched() const;

  void Tick(uint64_t now);
  // True when the datagram came from the peer and was a punch packet (consumed).
  bool OnPacket(const Net::Address& from, const uint8_t* datagram, size_t length);

private:
  bool KeysValid() const QV_REQUIRES(mutex_) { return keys_ != nullptr && keys_->valid; }
  // Sends the legacy packet and, with keys, the token packet; true when either went out.
  bool SendPair(uint8_t kind) QV_REQUIRES(mutex_);

  mutable Mutex mutex_;
  const Net::DatagramSocket* socket_ QV_GUARDED_BY(mutex_);
  const PunchKeys* keys_ QV_GUARDED_BY(mutex_);
  Net::Address peer_ QV_GUARDED_BY(mutex_);
  uint64_t startMs_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t lastProbeMs_ QV_GUARDED_BY(mutex_) = 0;
  bool probedOnce_ QV_GUARDED_BY(mutex_) = false;
  uint64_t windowEndMs_ QV_GUARDED_BY(mutex_) = 0;
  uint32_t probes_ QV_GUARDED_BY(mutex_) = 0;
  PunchState state_ QV_GUARDED_BY(mutex_) = PunchState::idle;
};

} // namespace Quorvane::Transport::Ice
