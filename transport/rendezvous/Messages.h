#pragma once
// Payloads of the rendezvous messages: the session set-up requests and their reply, the machine's
// incoming-session notice, candidates, session result, session close and error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"
#include "transport/rendezvous/Cbor.h"

namespace Quorvane::Transport {

struct Candidate {
  CandidateKind kind = CandidateKind::lan;
  std::string ip;
  uint16_t port = 0;
  uint32_t prio = 0;

  bool operator==(const Candidate&) const = default;
};

} // namespace Quorvane::Transport

namespace Quorvane::Transport::Rendezvous {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;

inline constexpr const char* kClientProtocolVersion = "2026.7.27";

struct ClientHello {
  std::string token;
  Bytes16 target{};
  uint32_t caps = 0;
  std::string ver;
  uint8_t pref = 0;
};

struct SessionAttachRequest {
  Bytes16 parent{};
  uint8_t head = 0;
  uint32_t caps = 0;
  std::string ver;
  uint8_t pref = 0;
};

struct ResumeRequest {
  std::string ticket;
  uint32_t caps = 0;
  uint8_t pref = 0;
};

// The most relays of a reply that are kept (each is an attempt of the race).
inline constexpr size_t kMaxRelays = 8;

// Carries a relay secret: every copy (and what a move leaves behind) wipes it when it goes.
struct RelayInfo {
  RelayInfo() = default;
  RelayInfo(const RelayInfo&) = default;
  RelayInfo(RelayInfo&&) = default;
  RelayInfo& operator=(const RelayInfo&) = default;
  RelayInfo& operator=(RelayInfo&&) = default;
  ~RelayInfo();

  uint8_t present = 0;
  std::string host;
  uint16_t port = 0;
  std::string name;
  std::string site;
  Bytes32 secret{};
};

// A signed record as carried in a reply: the record bytes and the signature over them.
struct SignedRecord {
  std::vector<uint8_t> rec;
  std::vector<uint8_t> sig;
};

struct TrustPayload {
  uint8_t present = 0;
  uint8_t malformed = 0;
  SignedRecord slice;
  std::vector<SignedRecord> anchors;
};

// Carries the session's binding key, the relay secrets and the resume ticket: every copy wipes
// them when it goes.
struct ClientHelloOk {
  ClientHelloOk() = default;
  ClientHelloOk(const ClientHelloOk&) = default;
  ClientHelloOk(ClientHelloOk&&) = default;
  ClientHelloOk& operator=(const ClientHelloOk&) = default;
  ClientHelloOk& operator=(ClientHelloOk&&) = default;
  ~ClientHelloOk() { Wipe(); }
  // Zeroes the binding key, every relay secret and the resume ticket.
  void Wipe();

  Bytes16 sessionId{};
  RelayInfo relay;
  std::vector<RelayInfo> relays;
  Bytes32 bind{};
  std::string expectCN;
  std::string expectTenant;
  Bytes32 certSpki{};
  uint8_t hasCertSpki = 0;
  std::string resumeTicket;
  std::string stunHost;
  uint16_t stunPort = 3478;
  uint16_t raceBudgetMs = 3000;
  uint32_t hostCaps = 0;
  std::vector<std::string> revoked;
  uint8_t pref = 0;
  uint8_t hasPref = 0;
  uint8_t attach = 0;
  TrustPayload trust;
};

struct SessionPolicy {
  uint8_t usb = 1;
  uint8_t clipIn = 1;
  uint8_t clipOut = 1;
  uint8_t onDisconnect = 0; // 0 nothing, 1 lock, 2 sign out
  uint32_t signoutAfterMin = 15;
  uint8_t signoutLockFirst = 1;
  uint8_t silentSignIn = 1;
  uint32_t idleLockMin = 0;
};

struct SessionIncoming {
  Bytes16 sessionId{};
  SessionPolicy policy;
  Bytes16 parent{};
  uint8_t hasParent = 0;
  uint8_t head = 255;
  RelayInfo relay;
  std::vector<RelayInfo> relays;
  Bytes32 bind{};
  uint32_t clientCaps = 0;
  std::string stunHost;
  uint16_t stunPort = 3478;
  uint16_t raceBudgetMs = 3000;
  std::string trace;
  std::string clientUserId;
  std::string sessionToken;
};

struct CandidatesMessage {
  Bytes16 sessionId{};
  std::vector<Candidate> cands;
};

struct SessionResult {
  Bytes16 sessionId{};
  uint8_t winMode = 0;       // PathKind
  uint8_t prefRequested = 0; // PathPreferenceMode
  uint8_t prefActual = 0;    // PathKind
  std::string prefReason;
  uint32_t ttfbMs = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::string errorCode;
};

struct SessionCloseMessage {
  Bytes16 sessionId{};
  std::string reason;
};

struct RendezvousError {
  std::string code;
  std::string detail;
  uint8_t close = 0;
};

std::vector<uint8_t> EncodeClientHello(const ClientHello& hello);
std::vector<uint8_t> EncodeSessionAttach(const SessionAttachRequest& request);
std::vector<uint8_t> EncodeResume(const ResumeRequest& request);
Result<ClientHelloOk> DecodeClientHelloOk(const CborValue& payload);
Result<SessionIncoming> DecodeSessionIncoming(const CborValue& payload);
void DecodeRelay(const CborValue& payload, RelayInfo& out);
void DecodeRelays(const CborValue& payload, std::vector<RelayInfo>& out);
TrustPayload DecodeTrustPayload(const CborValue& trust);

std::vector<uint8_t> EncodeCandidates(const CandidatesMessage& message);
Result<CandidatesMessage> DecodeCandidates(const CborValue& payload);
std::vector<uint8_t> EncodeSessionResult(const SessionResult& result);
Result<SessionCloseMessage> DecodeSessionClose(const CborValue& payload);
RendezvousError DecodeErrorMessage(const CborValue& payload);
// Only the codes the service may send; anything else, "ok" and the local codes included, is
// internal.
ErrorCode ErrorCodeFromText(std::string_view text);

} // namespace Quorvane::Transport::Rendezvous
