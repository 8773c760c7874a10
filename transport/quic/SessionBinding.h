#pragma once
// Proves that a QUIC connection belongs to the rendezvous session: each side sends, as the first
// 16 bytes on the main stream, an HMAC keyed with the session's binding key over its role label,
// the session id and the TLS exporter value of this very connection. The host speaks first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "transport/base/ErrorCode.h"

namespace Quorvane::Transport {
class QuicConnection;
}

namespace Quorvane::Transport::Bind {

inline constexpr size_t kSessionIdLength = 16;
inline constexpr size_t kBindingKeyLength = 32;
inline constexpr size_t kProofLength = 16;
inline constexpr size_t kExporterLength = 32;

using Proof = std::array<uint8_t, kProofLength>;

// Threads: immutable once made, so the race and the session's I/O thread share it through a
// shared_ptr<const> without a lock; a BindingProof is stepped on one thread at a time.
class SessionBinding {
public:
  SessionBinding(const uint8_t sessionId[kSessionIdLength], const uint8_t key[kBindingKeyLength]);
  ~SessionBinding();
  SessionBinding(const SessionBinding&) = delete;
  SessionBinding& operator=(const SessionBinding&) = delete;

  const uint8_t* SessionId() const { return sessionId_.data(); }
  const uint8_t* Key() const { return key_.data(); }

private:
  std::array<uint8_t, kSessionIdLength> sessionId_;
  std::array<uint8_t, kBindingKeyLength> key_;
};

// The 16 bytes `role` sends for this exporter value.
Proof ComputeProof(const SessionBinding& binding, Role role, const uint8_t* exporter);
// Checks the peer's proof (it carries the other role's label); logs why it refuses.
bool VerifyPeerProof(const SessionBinding& binding, Role ownRole, const uint8_t* exporter,
                     const uint8_t* proof, size_t length);
// HKDF-SHA256: key as input, session id as salt, label as info.
std::array<uint8_t, 32> DeriveKey(const SessionBinding& binding, std::string_view label);

// The exchange on one connection, stepped by its owner until verified or failed.
struct BindingProof {
  enum Status : uint8_t { pending = 0, verified = 1, failed = 2 };

  Role role = Role::client;
  std::shared_ptr<const SessionBinding> binding; // let go once the exchange is settled
  uint8_t status = pending;
  ErrorCode code = ErrorCode::ok;
  const char* why = "";
  bool sent = false;
  // What was read from the main stream; once verified, what followed the peer's proof.
  std::vector<uint8_t> buffer;

  static uint8_t Step(BindingProof& state, QuicConnection& connection, uint64_t nowMs);
};

} // namespace Quorvane::Transport::Bind
