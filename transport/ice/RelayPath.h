#pragma once

#include "transport/base/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Transport::Ice {

inline constexpr size_t kRelayHeaderSize = 36;
inline constexpr size_t kRelayKeySize = 16;
inline constexpr size_t kRelaySecretSize = 32;
inline constexpr size_t kSessionIdSize = 16;
// The tag covers the header's first 28 bytes and then the payload; it sits right after them.
inline constexpr size_t kRelayTaggedHead = 28;

enum class RelayPacketType : uint8_t { data = 0, hello = 1, close = 2 };

// The four directions between the two ends and the relay; each has its own MAC key.
enum class RelayDirection : uint8_t {
  client_to_relay,
  host_to_relay,
  relay_to_client,
  relay_to_host
};

// The HKDF info label of one direction: 14 ASCII characters that the relay service uses too.
const char* RelayDirectionLabel(RelayDirection direction);
void DeriveRelayKey(const uint8_t secret[kRelaySecretSize], const uint8_t sessionId[kSessionIdSize],
                    RelayDirection direction, uint8_t out[kRelayKeySize]);

// The fields of a relay packet header that passed the form checks (not yet the tag).
struct RelayHeader {
  uint8_t role = 0;
  bool control = false;
  RelayPacketType type = RelayPacketType::data;
  uint8_t sessionId[kSessionIdSize] = {};
  uint64_t sequence = 0;
};

// Form checks only: length, version bits, type, sequence not 0, control packets without payload.
bool ParseRelayHeader(const uint8_t* datagram, size_t length, RelayHeader& out);
// The tag over bytes 0-27 and the payload, under a 16-byte direction key.
uint64_t RelayTag(const uint8_t key[kRelayKeySize], const uint8_t* datagram, size_t length);
bool CheckRelayTag(const uint8_t key[kRelayKeySize], const uint8_t* datagram, size_t length);
// Writes one complete packet; the payload may already sit at out + 36 (it is moved, not copied
// from a stale place). False when the type is unknown or the output is too small.
bool WriteRelayPacket(const uint8_t key[kRelayKeySize], uint8_t role, RelayPacketType type,
                      const uint8_t sessionId[kSessionIdSize], uint64_t sequence,
                      const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity);

// WriteRelayPacket but for the tag, which stays zero until TagRelayPackets writes it: a sender
// frames a batch packet by packet and tags it whole just before it leaves.
bool FrameRelayPacket(uint8_t role, RelayPacketType type, const uint8_t sessionId[kSessionIdSize],
                      uint64_t sequence, const uint8_t* payload, size_t payloadLength, uint8_t* out,
                      size_t capacity);
// Writes a tag into a framed packet's header.
void StoreRelayTag(uint8_t* packet, uint64_t tag);
// Whether the datagram (at least a header long) carries `tag`, compared in constant time.
bool RelayTagMatches(const uint8_t* datagram, uint64_t tag);
// Writes the tags of count framed packets lying back to back in data (lengths[i] bytes each, at
// least a header), all under one key, computed together (Crypto::SipHash24Batch).
void TagRelayPackets(const uint8_t key[kRelayKeySize], uint8_t* data, const uint16_t* lengths,
                     size_t count);
// CheckRelayTag of count datagrams under one key, computed together: ok[i] for datagrams[i].
void CheckRelayTags(const uint8_t key[kRelayKeySize], const uint8_t* const* datagrams,
                    const size_t* lengths, size_t count, bool* ok);

// A relay's forward of a received datagram, in one pass over its payload: writes the packet for
// the other end into out (as WriteRelayPacket would, the session id taken from the datagram) and
// checks the datagram's tag under inKey. False when that tag is wrong or out is too small; out
// holds no packet to send then. The caller has parsed the header already.
bool ForwardRelayPacket(const uint8_t inKey[kRelayKeySize], const uint8_t* datagram, size_t length,
                        const uint8_t outKey[kRelayKeySize], uint8_t role, RelayPacketType type,
                        uint64_t sequence, uint8_t* out, size_t capacity);

// Anti-replay record of the last 1024 sequence numbers below the highest one accepted.
class ReplayWindow {
public:
  // Accepts each sequence number (> 0) at most once, within 1024 of the highest seen.
  bool Accept(uint64_t sequence);

private:
  Mutex mutex_; // taken after a relay path's mutex, never before it
  uint64_t highest_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t bits_[16] QV_GUARDED_BY(mutex_) = {}; // bit k: highest - k was accepted
};

// One end's view of one relay: keys, send sequence, replay window and times.
//
// Threads: the race's thread, then the session's I/O thread; every member takes mutex_, which
// guards the keys, sequence and times and is taken before the replay window's own.
class RelayPath {
public:
  RelayPath(const uint8_t sessionId[kSessionIdSize], const uint8_t secret[kRelaySecretSize],
            uint8_t role, std::string host, uint16_t port, std::string name, std::string site);
  ~RelayPath();
  RelayPath(const RelayPath&) = delete;
  RelayPath& operator=(const RelayPath&) = delete;

  bool SealData(const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity,
                size_t& outLength, uint64_t now);
  // SealData without the tag; TagFramed tags a batch of such packets together before it leaves.
  bool FrameData(const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity,
                 size_t& outLength, uint64_t now);
  void TagFramed(uint8_t* data, const uint16_t* lengths, size_t count) const;
  // The tags of datagrams from the relay, checked together: ok[i]. Open of one that passed may
  // then be told so (tagChecked) and leaves out its own check; every other check still runs.
  void CheckTags(const uint8_t* const* datagrams, const size_t* lengths, size_t count,
                 bool* ok) const;
  bool SealHello(std::vector<uint8_t>& out, uint64_t now);
  bool SealClose(std::vector<uint8_t>& out, uint64_t now);
  // On success the payload points into the datagram at offset 36.
  bool Open(const uint8_t* datagram, size_t length, const uint8_t*& payload, size_t& payloadLength,
            RelayPacketType& type, uint64_t now, bool tagChecked = false);

  bool KeepaliveDue(uint64_t now) const;
  uint64_t LastReceiveMs() const;
  uint64_t LastSendMs() const;
  uint64_t LastSequence() const;
  void SetStandby(bool standby);
  bool Standby() const;

  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  const std::string& Name() const { return name_; }
  const std::string& Site() const { return site_; }
  // The relay's name for log lines, or its host when it has none.
  const std::string& DisplayName() const { return name_.empty() ? host_ : name_; }
  uint8_t Role() const { return role_; }

private:
  bool SealLocked(RelayPacketType type, const uint8_t* payload, size_t payloadLength, uint8_t* out,
                  size_t capacity, size_t& outLength, uint64_t now, bool tag = true)
      QV_REQUIRES(mutex_);

  // Lock order: mutex_ before window_'s own mutex.
  mutable Mutex mutex_;
  uint8_t sessionId_[kSessionIdSize] QV_GUARDED_BY(mutex_);
  const uint8_t role_;
  const std::string host_;
  const uint16_t port_;
  const std::string name_;
  const std::string site_;
  uint8_t sendKey_[kRelayKeySize] QV_GUARDED_BY(mutex_);
  uint8_t recvKey_[kRelayKeySize] QV_GUARDED_BY(mutex_);
  uint64_t lastSequence_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t lastSendMs_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t lastReceiveMs_ QV_GUARDED_BY(mutex_) = 0;
  bool standby_ QV_GUARDED_BY(mutex_) = false;
  ReplayWindow window_;
};

} // namespace Quorvane::Transport::Ice
