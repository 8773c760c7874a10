/*
 * Builds and checks relay packets: a 36-byte header with flags, session id, sequence and SipHash
 * tag, then the payload. The free functions do the byte work; RelayPath holds one end's keys and
 * counters and calls them under its mutex. Outgoing packets pass through SealLocked, which takes
 * the next sequence and either tags at once or leaves the tag to TagFramed, to be run before the
 * packet leaves. Incoming ones pass through Open: form, role, session, tag, then ReplayWindow.
 * ForwardRelayPacket re-tags a datagram for the other end without a RelayPath.
 */
#include "transport/ice/RelayPath.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "wireformat/ByteOrder.h"

namespace Quorvane::Transport::Ice {
namespace {

using WireFormat::LoadBe64;
using WireFormat::LoadLe64;
using WireFormat::StoreBe64;

// Close is deliberately not a control type here: ParseRelayHeader refuses a payload behind the
// control bit, so a close packet may carry one and a hello may not.
bool IsControl(RelayPacketType type) {
  return type == RelayPacketType::hello;
}

} // namespace

const char* RelayDirectionLabel(RelayDirection direction) {
  switch (direction) {
  case RelayDirection::client_to_relay:
    return "qv-relay-c2r-1";
  case RelayDirection::host_to_relay:
    return "qv-relay-h2r-1";
  case RelayDirection::relay_to_client:
    return "qv-relay-r2c-1";
  case RelayDirection::relay_to_host:
    return "qv-relay-r2h-1";
  }
  // Reached only by a value outside the enum; the switch itself covers the four directions.
  return "qv-relay-c2r-1";
}

void DeriveRelayKey(const uint8_t secret[kRelaySecretSize], const uint8_t sessionId[kSessionIdSize],
                    RelayDirection direction, uint8_t out[kRelayKeySize]) {
  // The direction's label and the session id both enter the derivation, so one secret gives a
  // different key for each direction of each session. The label goes in without its terminating
  // zero, 14 bytes, and a change to it would break agreement with the relay.
  const char* label = RelayDirectionLabel(direction);
  Crypto::HkdfSha256(secret, kRelaySecretSize, sessionId, kSessionIdSize,
                     reinterpret_cast<const uint8_t*>(label), std::strlen(label), out,
                     kRelayKeySize);
}

// Leaves out untouched unless the whole header passes, and proves nothing about who sent it: the
// tag still has to be checked.
bool ParseRelayHeader(const uint8_t* datagram, size_t length, RelayHeader& out) {
  if (datagram == nullptr || length < kRelayHeaderSize)
    return false;
  // Byte 0 holds 001 in its top three bits, then the role bit, the control bit and three type
  // bits. For example 0x29 is 001 0 1 001: role 0, control, type 1 (hello).
  const uint8_t flags = datagram[0];
  if ((flags & 0xE0) != 0x20)
    return false;
  const uint8_t type = flags & 0x07;
  if (type > 2)
    return false;
  const bool control = (flags & 0x08) != 0;
  if (control && length != kRelayHeaderSize)
    return false;
  // Senders start at 1, so 0 is never a valid sequence; ReplayWindow refuses it as well.
  const uint64_t sequence = LoadBe64(datagram + 20);
  if (sequence == 0)
    return false;
  out.role = (flags >> 4) & 1;
  out.control = control;
  out.type = static_cast<RelayPacketType>(type);
  std::memcpy(out.sessionId, datagram + 4, kSessionIdSize);
  out.sequence = sequence;
  return true;
}

// The length must be at least kRelayHeaderSize, or the subtraction wraps to a huge body length.
// The tag's own bytes 28-35 lie between the two hashed ranges and do not affect the result.
uint64_t RelayTag(const uint8_t key[kRelayKeySize], const uint8_t* datagram, size_t length) {
  return Crypto::SipHash24(LoadLe64(key), LoadLe64(key + 8), datagram, kRelayTaggedHead,
                           datagram + kRelayHeaderSize, length - kRelayHeaderSize);
}

bool CheckRelayTag(const uint8_t key[kRelayKeySize], const uint8_t* datagram, size_t length) {
  if (length < kRelayHeaderSize)
    return false;
  uint8_t tag[8];
  StoreBe64(tag, RelayTag(key, datagram, length));
  return Crypto::ConstantTimeEqual(tag, datagram + kRelayTaggedHead, sizeof(tag));
}

namespace {
// Bytes 0-27 of a packet; the tag at 28 is written once the payload is in place.
void WriteRelayHeader(uint8_t role, RelayPacketType type, const uint8_t sessionId[kSessionIdSize],
                      uint64_t sequence, uint8_t* out) {
  // A hello from role 1 gives 0x20 | 0x10 | 0x08 | 0x01 = 0x39; a close from role 0 gives 0x22.
  out[0] = static_cast<uint8_t>(0x20 | (role & 1) << 4 | (IsControl(type) ? 0x08 : 0) |
                                static_cast<uint8_t>(type));
  out[1] = out[2] = out[3] = 0;
  std::memcpy(out + 4, sessionId, kSessionIdSize);
  StoreBe64(out + 20, sequence);
}

uint64_t KeyWord(const uint8_t key[kRelayKeySize], size_t at) {
  return LoadLe64(key + at);
}
} // namespace

bool FrameRelayPacket(uint8_t role, RelayPacketType type, const uint8_t sessionId[kSessionIdSize],
                      uint64_t sequence, const uint8_t* payload, size_t payloadLength, uint8_t* out,
                      size_t capacity) {
  if (static_cast<uint8_t>(type) > 2)
    return false;
  // The order matters: the subtraction cannot wrap once the first test has passed, and no sum of
  // header and payload is formed that could overflow.
  if (capacity < kRelayHeaderSize || capacity - kRelayHeaderSize < payloadLength)
    return false;
  // The payload moves before the header is written, because it may overlap the header's place in
  // out and would be overwritten there. The length test lets a packet without payload pass a null
  // pointer.
  if (payloadLength > 0 && payload != out + kRelayHeaderSize)
    std::memmove(out + kRelayHeaderSize, payload, payloadLength);
  WriteRelayHeader(role, type, sessionId, sequence, out);
  std::memset(out + kRelayTaggedHead, 0, 8);
  return true;
}

bool WriteRelayPacket(const uint8_t key[kRelayKeySize], uint8_t role, RelayPacketType type,
                      const uint8_t sessionId[kSessionIdSize], uint64_t sequence,
                      const uint8_t* payload, size_t payloadLength, uint8_t* out, size_t capacity) {
  if (!FrameRelayPacket(role, type, sessionId, sequence, payload, payloadLength, out, capacity))
    return false;
  StoreBe64(out + kRelayTaggedHead, RelayTag(key, out, kRelayHeaderSize + payloadLength));
  return true;
}

void StoreRelayTag(uint8_t* packet, uint64_t tag) {
  StoreBe64(packet + kRelayTaggedHead, tag);
}

bool RelayTagMatches(const uint8_t* datagram, uint64_t tag) {
  uint8_t expected[8];
  StoreBe64(expected, tag);
  return Crypto::ConstantTimeEqual(expected, datagram + kRelayTaggedHead, sizeof(expected));
}

namespace {
// Bounds the stack arrays of the batch functions. A batch of 150 is worked off as 64, 64 and 22.
constexpr size_t kTagChunk = 64;

Crypto::SipMessage TagMessage(const uint8_t key[kRelayKeySize], const uint8_t* datagram,
                              size_t length) {
  Crypto::SipMessage m;
  m.k0 = LoadLe64(key);
  m.k1 = LoadLe64(key + 8);
  m.head = datagram;
  m.body = datagram + kRelayHeaderSize;
  m.bodyLength = length - kRelayHeaderSize;
  return m;
}
} // namespace

// The lengths must be those the packets were framed with: they are the only guide to where the
// next packet starts, so one wrong value shifts the tags of those after it.
void TagRelayPackets(const uint8_t key[kRelayKeySize], uint8_t* data, const uint16_t* lengths,
                     size_t count) {
  Crypto::SipMessage messages[kTagChunk];
  uint64_t tags[kTagChunk];
  uint8_t* starts[kTagChunk];
  size_t offset = 0;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kTagChunk, count - done);
    size_t held = 0;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* packet = data + offset;
      const size_t length = lengths[done + i];
      // Advances before the short-length test, so that a skipped entry still moves the position on
      // to the next packet.
      offset += length;
      if (length < kRelayHeaderSize)
        continue; // not a framed packet; nothing to tag
      // Skipped entries leave held behind i, so starts remembers which packet each tag belongs to.
      starts[held] = packet;
      messages[held++] = TagMessage(key, packet, length);
    }
    Crypto::SipHash24Batch(messages, held, kRelayTaggedHead, tags);
    for (size_t i = 0; i < held; ++i)
      StoreBe64(starts[i] + kRelayTaggedHead, tags[i]);
    done += n;
  }
}

// Writes ok for each of the count entries; a null or short datagram simply stays false. The replay
// window is not consulted, so a true here does not mean the packet is new.
void CheckRelayTags(const uint8_t key[kRelayKeySize], const uint8_t* const* datagrams,
                    const size_t* lengths, size_t count, bool* ok) {
  Crypto::SipMessage messages[kTagChunk];
  uint64_t tags[kTagChunk];
  size_t at[kTagChunk];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kTagChunk, count - done);
    size_t held = 0;
    for (size_t i = 0; i < n; ++i) {
      ok[done + i] = false;
      if (datagrams[done + i] == nullptr || lengths[done + i] < kRelayHeaderSize)
        continue;
      // Maps the packed message back to its caller's index: if entry 1 of three is too short,
      // message 1 is entry 2.
      at[held] = done + i;
      messages[held++] = TagMessage(key, datagrams[done + i], lengths[done + i]);
    }
    Crypto::SipHash24Batch(messages, held, kRelayTaggedHead, tags);
    for (size_t i = 0; i < held; ++i)
      ok[at[i]] = RelayTagMatches(datagrams[at[i]], tags[i]);
    done += n;
  }
}

bool ForwardRelayPacket(const uint8_t inKey[kRelayKeySize], const uint8_t* datagram, size_t length,
                        const uint8_t outKey[kRelayKeySize], uint8_t role, RelayPacketType type,
                        uint64_t sequence, uint8_t* out, size_t capacity) {
  // The output has the same length as the input, since only the header and tag change. The two
  // buffers must not overlap, as the payload is copied with memcpy.
  if (datagram == nullptr || length < kRelayHeaderSize || capacity < length ||
      static_cast<uint8_t>(type) > 2)
    return false;
  const size_t payloadLength = length - kRelayHeaderSize;
  if (payloadLength > 0)
    std::memcpy(out + kRelayHeaderSize, datagram + kRelayHeaderSize, payloadLength);
  WriteRelayHeader(role, type, datagram + 4, sequence, out);
  const uint64_t keyIn[2] = {KeyWord(inKey, 0), KeyWord(inKey, 8)};
  const uint64_t keyOut[2] = {KeyWord(outKey, 0), KeyWord(outKey, 8)};
  uint64_t tagIn = 0, tagOut = 0;
  // Both tags are computed over the payload copy in out, each with its own header and key. By now
  // out already holds a new header and payload, which is why a false return must stop the caller
  // from sending it.
  Crypto::SipHash24Pair(keyIn, datagram, keyOut, out, kRelayTaggedHead, out + kRelayHeaderSize,
                        payloadLength, tagIn, tagOut);
  uint8_t expected[8];
  StoreBe64(expected, tagIn);
  if (!Crypto::ConstantTimeEqual(expected, datagram + kRelayTaggedHead, sizeof(expected)))
    return false;
  StoreBe64(out + kRelayTaggedHead, tagOut);
  return true;
}

// Call this only for a packet whose tag has passed, since accepting a number moves the window for
// good.
bool ReplayWindow::Accept(uint64_t sequence) {
  if (sequence == 0)
    return false;
  MutexLock lock(mutex_);
  if (sequence > highest_) {
    const uint64_t d = sequence - highest_;
    // Shifts the 1024-bit record up by the distance to the new highest. From 100 to 170, d is 70,
    // so words is 1 and bits is 6: the bit for 100 moves from bit 0 of word 0 to bit 6 of word 1,
    // which is position 70.
    if (d < 1024) {
      const size_t words = static_cast<size_t>(d / 64);
      const unsigned bits = static_cast<unsigned>(d % 64);
      // Runs from the top word down, because each word is filled from lower ones that must still
      // hold their old values.
      for (size_t i = 16; i-- > 0;) {
        uint64_t v = i >= words ? bits_[i - words] << bits : 0;
        // With bits at 0 there is nothing to carry over, and a shift by 64 would be undefined.
        if (bits != 0 && i >= words + 1)
          v |= bits_[i - words - 1] >> (64 - bits);
        bits_[i] = v;
      }
    } else {
      // The old window lies wholly below the new one, so none of its bits survive.
      std::memset(bits_, 0, sizeof(bits_));
    }
    highest_ = sequence;
    bits_[0] |= 1;
    return true;
  }
  // A repeat of the highest number gives distance 0, whose bit is set, and is refused below. The
  // oldest distance still taken is 1023, at bit 63 of word 15.
  const uint64_t d = highest_ - sequence;
  if (d >= 1024)
    return false;
  uint64_t& word = bits_[d / 64];
  const uint64_t mask = uint64_t{1} << (d % 64);
  if (word & mask)
    return false;
  word |= mask;
  return true;
}

RelayPath::RelayPath(const uint8_t sessionId[kSessionIdSize],
                     const uint8_t secret[kRelaySecretSize], uint8_t role, std::string host,
                     uint16_t port, std::string name, std::string site)
    : role_(role & 1), host_(std::move(host)), port_(port), name_(std::move(name)),
      site_(std::move(site)) {
  // The copy comes first because both derivations below read sessionId_. Each end sends and
  // receives under different keys, so a packet sent back to its own sender fails the tag check.
  std::memcpy(sessionId_, sessionId, kSessionIdSize);
  const bool client = role_ == 0;
  DeriveRelayKey(secret, sessionId_,
                 client ? RelayDirection::client_to_relay : RelayDirection::host_to_relay,
                 sendKey_);
  DeriveRelayKey(secret, sessionId_,
                 client ? RelayDirection::relay_to_client : RelayDirection::relay_to_host,
                 recvKey_);
}

RelayPath::~RelayPath() {
  // SecureZero rather than memset, since a plain clearing of members about to die may be optimised
  // away.
  Crypto::SecureZero(sendKey_, sizeof(sendKey_));
  Crypto::SecureZero(recvKey_, sizeof(recvKey_));
}

bool RelayPath::SealLocked(RelayPacketType type, const uint8_t* payload, size_t payloadLength,
                           uint8_t* out, size_t capacity, size_t& outLength, uint64_t now,
                           bool tag) {
  if (static_cast<uint8_t>(type) > 2)
    return false;
  if (capacity < kRelayHeaderSize || capacity - kRelayHeaderSize < payloadLength)
    return false;
  // Stops before the counter would wrap to 0 and reuse numbers under the same key.
  if (lastSequence_ == std::numeric_limits<uint64_t>::max())
    return false;
  const bool written = tag ? WriteRelayPacket(sendKey_, role_, type, sessionId_, lastSequence_ + 1,
                                              payload, payloadLength, out, capacity)
                           : FrameRelayPacket(role_, type, sessionId_, lastSequence_ + 1, payload,
                                              payloadLength, out, capacity);
  if (!written)
    return false;
  // The sequence and send time advance only once the packet is written, so a refused call uses up
  // no number. An untagged frame counts as sent too.
  ++lastSequence_;
  lastSendMs_ = now;
  outLength = kRelayHeaderSize + payloadLength;
  return true;
}

bool RelayPath::SealData(const uint8_t* payload, size_t payloadLength, uint8_t* out,
                         size_t capacity, size_t& outLength, uint64_t now) {
  MutexLock lock(mutex_);
  return SealLocked(RelayPacketType::data, payload, payloadLength, out, capacity, outLength, now);
}

bool RelayPath::FrameData(const uint8_t* payload, size_t payloadLength, uint8_t* out,
                          size_t capacity, size_t& outLength, uint64_t now) {
  MutexLock lock(mutex_);
  return SealLocked(RelayPacketType::data, payload, payloadLength, out, capacity, outLength, now,
                    false);
}

// Uses the send key, so data should hold packets framed by this path's FrameData, back to back in
// the order of lengths.
void RelayPath::TagFramed(uint8_t* data, const uint16_t* lengths, size_t count) const {
  MutexLock lock(mutex_);
  TagRelayPackets(sendKey_, data, lengths, count);
}

void RelayPath::CheckTags(const uint8_t* const* datagrams, const size_t* lengths, size_t count,
                          bool* ok) const {
  MutexLock lock(mutex_);
  CheckRelayTags(recvKey_, datagrams, lengths, count, ok);
}

// The caller's vector is replaced only on success. Hello and close draw from the same sequence as
// data packets.
bool RelayPath::SealHello(std::vector<uint8_t>& out, uint64_t now) {
  MutexLock lock(mutex_);
  uint8_t buffer[kRelayHeaderSize];
  size_t length = 0;
  if (!SealLocked(RelayPacketType::hello, nullptr, 0, buffer, sizeof(buffer), length, now))
    return false;
  out.assign(buffer, buffer + length);
  return true;
}

bool RelayPath::SealClose(std::vector<uint8_t>& out, uint64_t now) {
  MutexLock lock(mutex_);
  uint8_t buffer[kRelayHeaderSize];
  size_t length = 0;
  if (!SealLocked(RelayPacketType::close, nullptr, 0, buffer, sizeof(buffer), length, now))
    return false;
  out.assign(buffer, buffer + length);
  return true;
}

bool RelayPath::Open(const uint8_t* datagram, size_t length, const uint8_t*& payload,
                     size_t& payloadLength, RelayPacketType& type, uint64_t now, bool tagChecked) {
  MutexLock lock(mutex_);
  RelayHeader header;
  if (!ParseRelayHeader(datagram, length, header))
    return false;
  // The role bit names the end a packet belongs to, in both directions: the relay sends a client
  // packets with role 0.
  if (header.role != role_)
    return false;
  if (!Crypto::ConstantTimeEqual(header.sessionId, sessionId_, kSessionIdSize))
    return false;
  if (!tagChecked && !CheckRelayTag(recvKey_, datagram, length))
    return false;
  // Comes after the tag check so that a forged packet with a huge sequence cannot push the window
  // past genuine ones. Because it records the number, nothing after it may fail.
  if (!window_.Accept(header.sequence))
    return false;
  lastReceiveMs_ = now;
  type = header.type;
  payload = datagram + kRelayHeaderSize;
  payloadLength = length - kRelayHeaderSize;
  return true;
}

bool RelayPath::KeepaliveDue(uint64_t now) const {
  MutexLock lock(mutex_);
  // A path that has sent nothing is due at once. The subtraction is unsigned, so now must come
  // from the same clock as the seal calls and not run behind it.
  return lastSequence_ == 0 || now - lastSendMs_ >= 15000;
}

uint64_t RelayPath::LastReceiveMs() const {
  MutexLock lock(mutex_);
  return lastReceiveMs_;
}

uint64_t RelayPath::LastSendMs() const {
  MutexLock lock(mutex_);
  return lastSendMs_;
}

uint64_t RelayPath::LastSequence() const {
  MutexLock lock(mutex_);
  return lastSequence_;
}

void RelayPath::SetStandby(bool standby) {
  MutexLock lock(mutex_);
  // Logs changes only, so repeated calls with the same state stay quiet. Sealing and opening do
  // not consult the flag.
  if (standby_ == standby)
    return;
  standby_ = standby;
  Log::Write("TransportRelay", "relay session=%s standby=%s",
             Encoding::HexEncode(sessionId_, kSessionIdSize).c_str(), standby ? "yes" : "no");
}

bool RelayPath::Standby() const {
  MutexLock lock(mutex_);
  return standby_;
}

} // namespace Quorvane::Transport::Ice
