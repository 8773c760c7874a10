/*
 * Proves that both ends of a QUIC connection hold the same binding key, and ties that proof to
 * this one TLS session. Each side sends an HMAC over its role label, the session id and the
 * connection's exporter bytes, and checks the one it receives. BindingProof::Step drives this: it
 * is called repeatedly, returns at once while something is still awaited, and keeps its progress
 * in the state. The host sends first; the client answers only after the host's proof has matched.
 * Once the outcome is settled, the binding is dropped and further calls return the same status.
 */
#include "transport/quic/SessionBinding.h"

#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "transport/quic/QuicConnection.h"

namespace Quorvane::Transport::Bind {
namespace {

// Role labels of the proof message: 4 bytes for the host, 6 for the client, same on both ends.
constexpr char kHostLabel[] = "host";
constexpr char kClientLabel[] = "client";
// ComputeProof sizes its buffer for a 6-byte label, so a longer one would overrun it. The check
// stops the build if either label changes length.
static_assert(sizeof(kHostLabel) - 1 == 4 && sizeof(kClientLabel) - 1 == 6);

// The first failure is final: Step returns a non-pending status before looking at anything else,
// so code and why keep the original reason.
uint8_t Fail(BindingProof& state, ErrorCode code, const char* why) {
  state.status = BindingProof::failed;
  state.binding.reset(); // settled: see Step
  state.code = code;
  state.why = why;
  return state.status;
}

} // namespace

// The array sizes in the signature are not enforced by the compiler; callers must supply at least
// that many readable bytes.
SessionBinding::SessionBinding(const uint8_t sessionId[kSessionIdLength],
                               const uint8_t key[kBindingKeyLength]) {
  std::memcpy(sessionId_.data(), sessionId, kSessionIdLength);
  std::memcpy(key_.data(), key, kBindingKeyLength);
}

SessionBinding::~SessionBinding() {
  Crypto::SecureZero(key_.data(), key_.size());
}

Proof ComputeProof(const SessionBinding& binding, Role role, const uint8_t* exporter) {
  const char* label = role == Role::host ? kHostLabel : kClientLabel;
  size_t labelLength = std::strlen(label);
  // Sized for the longer label. The host's message is 2 bytes shorter, so length, not the buffer
  // size, goes to the HMAC.
  uint8_t message[6 + kSessionIdLength + kExporterLength];
  size_t length = 0;
  std::memcpy(message, label, labelLength);
  length += labelLength;
  std::memcpy(message + length, binding.SessionId(), kSessionIdLength);
  length += kSessionIdLength;
  std::memcpy(message + length, exporter, kExporterLength);
  length += kExporterLength;
  uint8_t mac[Crypto::kSha256Size];
  Crypto::HmacSha256(binding.Key(), kBindingKeyLength, message, length, mac);
  Proof proof;
  std::memcpy(proof.data(), mac, proof.size());
  // The full MAC and the message with its exporter bytes are wiped from the stack; only the
  // returned proof remains.
  Crypto::SecureZero(mac, sizeof(mac));
  Crypto::SecureZero(message, sizeof(message));
  return proof;
}

// Recomputes the proof under the other side's label. An end that gets its own proof echoed back
// therefore rejects it, because the labels differ.
bool VerifyPeerProof(const SessionBinding& binding, Role ownRole, const uint8_t* exporter,
                     const uint8_t* proof, size_t length) {
  if (proof == nullptr || length != kProofLength) {
    Log::Write("Transport", "binding proof rejected reason=malformed len=%zu",
               proof == nullptr ? size_t{0} : length);
    return false;
  }
  Role peerRole = ownRole == Role::host ? Role::client : Role::host;
  Proof expected = ComputeProof(binding, peerRole, exporter);
  // Constant time, so the duration does not reveal how many leading bytes were right.
  bool match = Crypto::ConstantTimeEqual(expected.data(), proof, kProofLength);
  Crypto::SecureZero(expected.data(), expected.size());
  if (!match) {
    Log::Write("Transport", "binding proof rejected reason=binding_failed peer=%s",
               ownRole == Role::host ? "client" : "host");
  }
  return match;
}

// The label separates keys drawn from one binding: the same label gives both ends the same key, a
// different label an unrelated one.
std::array<uint8_t, 32> DeriveKey(const SessionBinding& binding, std::string_view label) {
  std::array<uint8_t, 32> out{};
  Crypto::HkdfSha256(binding.Key(), kBindingKeyLength, binding.SessionId(), kSessionIdLength,
                     reinterpret_cast<const uint8_t*>(label.data()), label.size(), out.data(),
                     out.size());
  return out;
}

uint8_t BindingProof::Step(BindingProof& state, QuicConnection& connection, uint64_t nowMs) {
  if (state.status != pending)
    return state.status;
  if (!state.binding)
    return Fail(state, ErrorCode::invalid_arg, "no binding");
  // Read before the closed check, so that a connection closed by a rejected certificate reports
  // that cause and not host_unreachable.
  ErrorCode verifyError = connection.VerifyError();
  if (connection.IsClosed()) {
    return Fail(state, verifyError != ErrorCode::ok ? verifyError : ErrorCode::host_unreachable,
                "connection closed");
  }
  if (!connection.IsEstablished()) {
    if (verifyError != ErrorCode::ok)
      return Fail(state, verifyError, "certificate rejected");
    return state.status;
  }
  if (verifyError != ErrorCode::ok)
    return Fail(state, verifyError, "identity not verified");
  if (!connection.IsPeerVerified()) {
    return Fail(state, ErrorCode::cert_untrusted, "identity not verified");
  }
  auto exporter = connection.ExportKeyingMaterial();
  // No exporter yet is not a failure; the state stays pending and a later call tries again.
  if (!exporter.Ok())
    return state.status;
  // The sent flag keeps later calls, made while the client's answer is awaited, from writing the
  // proof twice.
  if (state.role == Role::host && !state.sent) {
    Proof proof = ComputeProof(*state.binding, Role::host, exporter->data());
    connection.SendStream(0).Write(proof.data(), proof.size(), false);
    state.sent = true;
  }
  // Read appends to what earlier calls collected, so a proof that arrives in pieces is completed
  // over several steps.
  connection.RecvStream(0).Read(state.buffer);
  if (state.buffer.size() < kProofLength) {
    Crypto::SecureZero(exporter->data(), exporter->size());
    return state.status;
  }
  bool match = VerifyPeerProof(*state.binding, state.role, exporter->data(), state.buffer.data(),
                               kProofLength);
  if (!match) {
    Crypto::SecureZero(exporter->data(), exporter->size());
    return Fail(state, ErrorCode::binding_failed, "peer proof mismatch");
  }
  // Only the proof is removed. Bytes that arrived behind it stay in state.buffer, as they have
  // already left the stream.
  state.buffer.erase(state.buffer.begin(), state.buffer.begin() + kProofLength);
  // Reached only after the host's proof matched, so a host without the key never receives a client
  // proof.
  if (state.role == Role::client && !state.sent) {
    Proof proof = ComputeProof(*state.binding, Role::client, exporter->data());
    connection.SendStream(0).Write(proof.data(), proof.size(), false);
    state.sent = true;
  }
  Crypto::SecureZero(exporter->data(), exporter->size());
  (void)connection.Flush(nowMs);
  state.status = verified;
  // Settled, the exchange needs the key no more; a connection kept for the session's life (a
  // standby) would otherwise keep the key as long as the session object lives.
  state.binding.reset();
  return state.status;
}

} // namespace Quorvane::Transport::Bind
