/*
 * Derives the punch tokens and runs the probe and answer exchange toward one peer address. Derive
 * turns the session binding into four tokens; Puncher sends its own two and checks arrivals
 * against the other two. Tick drives outgoing probes and the window end, OnPacket drives answers
 * and state, and both change the same fields under mutex_. Until the keys are derived, only the
 * one-byte form is sent or acted on.
 */
#include "transport/ice/Punch.h"

#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Ice {
namespace {

constexpr const char* kTag = "TransportRace";
// Shared with the peer's implementation; changing either breaks punching between versions.
constexpr char kKeyContext[] = "qv-punch-key";      // 12 characters
constexpr char kTokenLabel[] = "qv-punch-token-v1"; // 17 characters
// The terminating NUL is left out of both inputs, hence the - 1.
static_assert(sizeof(kKeyContext) - 1 == 12 && sizeof(kTokenLabel) - 1 == 17);

// The token is the first 16 bytes of an HMAC over label, session id, role and kind, 17 + 16 + 2 =
// 35 bytes. With role and kind inside the MAC, a probe token cannot stand in for an answer, nor
// one end's token for the other's.
void MakeToken(const uint8_t key[32], const uint8_t sessionId[16], uint8_t role, uint8_t kind,
               uint8_t out[kPunchTokenSize]) {
  uint8_t message[sizeof(kTokenLabel) - 1 + 16 + 2];
  std::memcpy(message, kTokenLabel, sizeof(kTokenLabel) - 1);
  std::memcpy(message + sizeof(kTokenLabel) - 1, sessionId, 16);
  message[sizeof(message) - 2] = role;
  message[sizeof(message) - 1] = kind;
  uint8_t mac[Crypto::kSha256Size];
  Crypto::HmacSha256(key, 32, message, sizeof(message), mac);
  std::memcpy(out, mac, kPunchTokenSize);
  Crypto::SecureZero(mac, sizeof(mac));
}

} // namespace

PunchKeys::~PunchKeys() {
  Crypto::SecureZero(ownProbeToken, sizeof(ownProbeToken));
  Crypto::SecureZero(ownAnswerToken, sizeof(ownAnswerToken));
  Crypto::SecureZero(peerProbeToken, sizeof(peerProbeToken));
  Crypto::SecureZero(peerAnswerToken, sizeof(peerAnswerToken));
}

// Only the low bit of role counts, and the two ends must pass opposite bits. Role 0 stores role 0
// tokens as own and role 1 tokens as peer; role 1 stores the same four values the other way round.
void PunchKeys::Derive(const uint8_t sessionId[16], const uint8_t bindingKey[32], uint8_t role) {
  uint8_t k[32];
  Crypto::HkdfSha256(bindingKey, 32, sessionId, 16, reinterpret_cast<const uint8_t*>(kKeyContext),
                     sizeof(kKeyContext) - 1, k, sizeof(k));
  const uint8_t own = role & 1;
  const uint8_t other = own ^ 1;
  MakeToken(k, sessionId, own, kPunchProbe, ownProbeToken);
  MakeToken(k, sessionId, own, kPunchAnswer, ownAnswerToken);
  MakeToken(k, sessionId, other, kPunchProbe, peerProbeToken);
  MakeToken(k, sessionId, other, kPunchAnswer, peerAnswerToken);
  Crypto::SecureZero(k, sizeof(k));
  // Set last, because the lookups below refuse to work until all four tokens are filled in.
  valid = 1;
}

// The result points into this object and is null before Derive or for an unknown kind.
const uint8_t* PunchKeys::OwnToken(uint8_t kind) const {
  if (!valid)
    return nullptr;
  if (kind == kPunchProbe)
    return ownProbeToken;
  if (kind == kPunchAnswer)
    return ownAnswerToken;
  return nullptr;
}

// The caller must supply kPunchTokenSize readable bytes; the comparison takes no length to check.
bool PunchKeys::CheckPeerToken(uint8_t kind, const uint8_t* token) const {
  if (!valid || token == nullptr)
    return false;
  if (kind == kPunchProbe)
    return Crypto::ConstantTimeEqual(token, peerProbeToken, kPunchTokenSize);
  if (kind == kPunchAnswer)
    return Crypto::ConstantTimeEqual(token, peerAnswerToken, kPunchTokenSize);
  return false;
}

void BuildPunchToken(uint8_t kind, const uint8_t token[kPunchTokenSize],
                     uint8_t out[kPunchTokenPacketSize]) {
  out[0] = kind;
  out[1] = 0x01;
  std::memcpy(out + 2, token, kPunchTokenSize);
}

// On false, kind and token are left untouched.
bool ParsePunchToken(const uint8_t* datagram, size_t length, uint8_t& kind, const uint8_t*& token) {
  if (datagram == nullptr || length != kPunchTokenPacketSize)
    return false;
  if ((datagram[0] != kPunchProbe && datagram[0] != kPunchAnswer) || datagram[1] != 0x01)
    return false;
  kind = datagram[0];
  token = datagram + 2;
  return true;
}

bool IsLegacyPunchPacket(const uint8_t* datagram, size_t length) {
  return datagram != nullptr && length == 1 &&
         (datagram[0] == kPunchProbe || datagram[0] == kPunchAnswer);
}

bool IsPunchPacket(const uint8_t* datagram, size_t length) {
  uint8_t kind;
  const uint8_t* token;
  return ParsePunchToken(datagram, length, kind, token) || IsLegacyPunchPacket(datagram, length);
}

const char* PunchStateName(uint32_t state) {
  switch (state) {
  case 1:
    return "probing";
  case 2:
    return "peer-seen";
  case 3:
    return "punched";
  case 4:
    return "exhausted";
  default:
    return "idle";
  }
}

Puncher::Puncher(const Net::DatagramSocket* socket, const Net::Address& peer, const PunchKeys* keys)
    : socket_(socket), keys_(keys), peer_(peer) {}

void Puncher::SetWindowEnd(uint64_t time) {
  MutexLock lock(mutex_);
  windowEndMs_ = time;
}

void Puncher::SetPeer(const Net::Address& peer) {
  MutexLock lock(mutex_);
  peer_ = peer;
}

Net::Address Puncher::Peer() const {
  MutexLock lock(mutex_);
  return peer_;
}

PunchState Puncher::State() const {
  MutexLock lock(mutex_);
  return state_;
}

uint32_t Puncher::ProbeCount() const {
  MutexLock lock(mutex_);
  return probes_;
}

// A peer's probe already proves that its datagrams reach this end, so peer_seen counts too.
bool Puncher::IsPunched() const {
  MutexLock lock(mutex_);
  return state_ == PunchState::peer_seen || state_ == PunchState::punched;
}

bool Puncher::SendPair(uint8_t kind) {
  if (socket_ == nullptr)
    return false;
  bool sent = socket_->SendTo(&kind, 1, peer_);
  // OwnToken returns null without valid keys, and BuildPunchToken would copy from it.
  if (KeysValid()) {
    uint8_t packet[kPunchTokenPacketSize];
    BuildPunchToken(kind, keys_->OwnToken(kind), packet);
    // SendTo stands left of the || so that the token packet goes out even when the legacy one
    // succeeded.
    sent = socket_->SendTo(packet, sizeof(packet), peer_) || sent;
  }
  return sent;
}

// Probing goes on in peer_seen, since the peer's answer is still outstanding.
void Puncher::Tick(uint64_t now) {
  MutexLock lock(mutex_);
  if (state_ == PunchState::punched || state_ == PunchState::exhausted)
    return;
  if (startMs_ == 0)
    startMs_ = now;
  // A flag rather than lastProbeMs_ == 0, so that a clock reading of 0 cannot mean "never".
  if (!probedOnce_ || now - lastProbeMs_ >= 50) {
    if (SendPair(kPunchProbe)) {
      ++probes_;
      if (state_ == PunchState::idle)
        state_ = PunchState::probing;
    }
    // Updated after a failed send as well, so retries keep the 50 ms pace.
    lastProbeMs_ = now;
    probedOnce_ = true;
  }
  // Checked after sending, so the tick that ends the window may still probe. A window end of 0
  // means no limit, and peer_seen does not expire.
  if (windowEndMs_ != 0 && now >= windowEndMs_ && state_ == PunchState::probing) {
    state_ = PunchState::exhausted;
    Log::Write(kTag, "holepunch remote=%s state=exhausted probes=%u window=%llums",
               peer_.ToString().c_str(), probes_, static_cast<unsigned long long>(now - startMs_));
  }
}

bool Puncher::OnPacket(const Net::Address& from, const uint8_t* datagram, size_t length) {
  uint8_t kind = 0;
  const uint8_t* token = nullptr;
  const bool tokenForm = ParsePunchToken(datagram, length, kind, token);
  if (!tokenForm) {
    if (!IsLegacyPunchPacket(datagram, length))
      return false;
    kind = datagram[0];
  }
  MutexLock lock(mutex_);
  if (from != peer_)
    return false;
  // Consumed but ignored: a token that fails the check neither draws a reply nor changes the
  // state.
  if (tokenForm && !(KeysValid() && keys_->CheckPeerToken(kind, token)))
    return true;
  const char* auth = tokenForm ? "token" : "legacy";
  if (kind == kPunchProbe) {
    if (SendPair(kPunchAnswer)) {
      // Answers are counted together with probes.
      ++probes_;
      if (state_ == PunchState::idle)
        state_ = PunchState::probing;
    }
    // A late probe must not pull punched back; an exhausted puncher does return to peer_seen and
    // probes again.
    if (state_ != PunchState::punched) {
      state_ = PunchState::peer_seen;
      Log::Write(kTag, "holepunch remote=%s state=peer-seen auth=%s", peer_.ToString().c_str(),
                 auth);
    }
  } else {
    // Nothing is sent in reply to an answer, which keeps the two ends from answering each other
    // endlessly.
    state_ = PunchState::punched;
    Log::Write(kTag, "holepunch remote=%s state=punched probes=%u auth=%s",
               peer_.ToString().c_str(), probes_, auth);
  }
  return true;
}

} // namespace Quorvane::Transport::Ice
