/*
 * Translates the rendezvous messages between plain records and CBOR. The writers append bytes in a
 * fixed key order, so the map or array head written first has to agree with what follows. The
 * readers take an already parsed value and look up keys by name, passing over unknown ones. A
 * missing required field ends the read with a Status, while an optional field that is absent or of
 * the wrong type keeps the default its record was built with. Relay, trust and candidate entries
 * are read piece by piece, so a bad one does not fail the whole message.
 */
#include "transport/rendezvous/Messages.h"

#include <algorithm>
#include <cstring>

#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Rendezvous {

// Moving a std::array copies its bytes, so a moved-from relay still holds the secret until this
// runs.
RelayInfo::~RelayInfo() {
  Crypto::SecureZero(secret.data(), secret.size());
}

// Also runs from the destructor, so it has to tolerate a second call: the arrays are zeroed again
// and the ticket is then empty. The relays stay in the list with their host and port; just their
// secrets go.
void ClientHelloOk::Wipe() {
  Crypto::SecureZero(bind.data(), bind.size());
  Crypto::SecureZero(relay.secret.data(), relay.secret.size());
  for (RelayInfo& r : relays)
    Crypto::SecureZero(r.secret.data(), r.secret.size());
  // Zeroing comes before clear(), because clear() resets the length and may leave the characters
  // in the buffer.
  if (!resumeTicket.empty())
    Crypto::SecureZero(resumeTicket.data(), resumeTicket.size());
  resumeTicket.clear();
}

namespace {

// Copies a secret of exactly out.size() bytes and wipes the received copy, so that the only
// remaining copy is the record's.
template <size_t N>
bool TakeSecret(const CborValue& map, std::string_view key, std::array<uint8_t, N>& out) {
  const CborValue* value = map.Find(key);
  // The exact size keeps the copy below within both buffers. With N = 32, a value of 31 or 33
  // bytes fails and out is left as it was.
  if (value == nullptr || value->kind != CborKind::Bytes || value->bytes.size() != N)
    return false;
  std::vector<uint8_t> temporary = value->bytes;
  std::memcpy(out.data(), temporary.data(), N);
  Crypto::SecureZero(temporary.data(), temporary.size());
  return true;
}

bool ReadOneRelay(const CborValue& value, RelayInfo& out) {
  if (value.kind != CborKind::Map)
    return false;
  // Filled as a local and moved out at the end, so a relay that fails halfway leaves the caller's
  // record unchanged.
  RelayInfo relay;
  if (!CborFindText(value, "host", relay.host))
    return false;
  uint64_t port = 0;
  if (!CborFindUint(value, "port", port))
    return false;
  relay.port = static_cast<uint16_t>(port);
  if (!TakeSecret(value, "secret", relay.secret))
    return false;
  // The results are ignored because name and site are optional; without them the strings stay
  // empty and the relay still counts.
  CborFindText(value, "name", relay.name);
  CborFindText(value, "site", relay.site);
  relay.present = 1;
  out = std::move(relay);
  return true;
}

bool ReadSignedRecord(const CborValue& value, SignedRecord& out) {
  if (value.kind != CborKind::Map)
    return false;
  // Stops at the first part that fails, so out.rec may already be filled when false is returned.
  return CborReadBytes(value, "rec", out.rec) && CborReadBytes(value, "sig", out.sig);
}

// Leaves out alone when the key is missing or not an unsigned integer, which is how defaults such
// as stunPort 3478 survive. Larger values keep their low 16 bits: 65537 becomes 1.
void ReadU16(const CborValue& map, std::string_view key, uint16_t& out) {
  uint64_t v = 0;
  if (CborFindUint(map, key, v))
    out = static_cast<uint16_t>(v);
}

void ReadU32(const CborValue& map, std::string_view key, uint32_t& out) {
  uint64_t v = 0;
  if (CborFindUint(map, key, v))
    out = static_cast<uint32_t>(v);
}

// Has the same contract as the integer readers: without a boolean under the key, the preset flag
// stands.
void ReadFlag(const CborValue& map, std::string_view key, uint8_t& out) {
  bool v = false;
  if (CborFindBool(map, key, v))
    out = v ? 1 : 0;
}

} // namespace

std::vector<uint8_t> EncodeClientHello(const ClientHello& hello) {
  std::vector<uint8_t> out;
  // Growing would free a buffer that still holds the token. Apart from the two strings at most 70
  // bytes are needed: 1 for the map head, 27 for keys, 17 for target, 5 for caps, 2 for pref and
  // up to 9 for each string's head.
  out.reserve(96 + hello.token.size() + hello.ver.size()); // never grown: see EncodeEnvelope
  // A CBOR map head is 0xA0 plus the number of pairs, here 5. A pair added or removed below must
  // change this byte too, or the reader loses its place.
  out.push_back(0xA5);
  CborWriteText(out, "token");
  CborWriteText(out, hello.token);
  CborWriteText(out, "target");
  CborWriteBytes16(out, hello.target.data());
  CborWriteText(out, "caps");
  CborWriteUint(out, hello.caps);
  CborWriteText(out, "ver");
  CborWriteText(out, hello.ver);
  CborWriteText(out, "pref");
  CborWriteUint(out, hello.pref);
  return out;
}

std::vector<uint8_t> EncodeSessionAttach(const SessionAttachRequest& request) {
  std::vector<uint8_t> out;
  out.push_back(0xA5);
  CborWriteText(out, "parent");
  CborWriteBytes16(out, request.parent.data());
  CborWriteText(out, "head");
  CborWriteUint(out, request.head);
  CborWriteText(out, "caps");
  CborWriteUint(out, request.caps);
  CborWriteText(out, "ver");
  CborWriteText(out, request.ver);
  CborWriteText(out, "pref");
  CborWriteUint(out, request.pref);
  return out;
}

std::vector<uint8_t> EncodeResume(const ResumeRequest& request) {
  std::vector<uint8_t> out;
  // Three pairs follow: ticket, caps and pref.
  out.push_back(0xA3);
  CborWriteText(out, "ticket");
  CborWriteText(out, request.ticket);
  CborWriteText(out, "caps");
  CborWriteUint(out, request.caps);
  CborWriteText(out, "pref");
  CborWriteUint(out, request.pref);
  return out;
}

// An absent or incomplete relay is no error: out keeps its earlier content, so in a fresh record
// present stays 0.
void DecodeRelay(const CborValue& payload, RelayInfo& out) {
  const CborValue* value = payload.Find("relay");
  if (value != nullptr)
    ReadOneRelay(*value, out);
}

void DecodeRelays(const CborValue& payload, std::vector<RelayInfo>& out) {
  const CborValue* value = payload.Find("relays");
  if (value == nullptr || value->kind != CborKind::Array)
    return;
  // Every relay listed becomes an attempt of the race: the service names a few, never more than
  // kMaxRelays are taken.
  out.reserve(std::min(value->array.size(), kMaxRelays));
  for (const auto& element : value->array) {
    // The limit counts relays kept, not entries seen. With ten entries of which the first two are
    // incomplete, the other eight are all taken, in their order.
    if (out.size() >= kMaxRelays)
      break;
    RelayInfo relay;
    if (ReadOneRelay(element, relay))
      out.push_back(std::move(relay));
  }
}

// Reports problems through malformed instead of failing, so the rest of the reply can still be
// decoded. present is set first, which lets a caller tell a broken block from one that was not
// sent.
TrustPayload DecodeTrustPayload(const CborValue& trust) {
  TrustPayload out;
  out.present = 1;
  if (trust.kind != CborKind::Map) {
    out.malformed = 1;
    return out;
  }
  const CborValue* slice = trust.Find("slice");
  if (slice == nullptr || !ReadSignedRecord(*slice, out.slice)) {
    out.malformed = 1;
    return out;
  }
  const CborValue* anchors = trust.Find("anchors");
  // Anchors are optional, so their absence is not malformed; a value that is not an array is.
  if (anchors == nullptr)
    return out;
  if (anchors->kind != CborKind::Array) {
    out.malformed = 1;
    return out;
  }
  for (const auto& element : anchors->array) {
    SignedRecord record;
    if (!ReadSignedRecord(element, record)) {
      out.malformed = 1;
      // Reading ends at the first bad anchor, but those before it stay. A good, a bad and a good
      // one give one anchor with malformed set, so a filled list does not prove the block was
      // whole.
      break;
    }
    out.anchors.push_back(std::move(record));
  }
  return out;
}

// Checks run in a fixed order and the first failure decides the error: sessionId, bind, then
// expectCN, expectTenant and certSpki after the optional fields. On each early return the local
// record's destructor wipes the secrets read so far.
Result<ClientHelloOk> DecodeClientHelloOk(const CborValue& payload) {
  ClientHelloOk ok;
  if (!CborFindFixedBytes(payload, "sessionId", ok.sessionId.data(), 16)) {
    return Status(ErrorCode::internal, "client.hello.ok has no sessionId");
  }
  if (!TakeSecret(payload, "bind", ok.bind)) {
    return Status(ErrorCode::cap_required, "client.hello.ok has no binding key");
  }
  DecodeRelay(payload, ok.relay);
  DecodeRelays(payload, ok.relays);
  CborFindText(payload, "expectCN", ok.expectCN);
  CborFindText(payload, "expectTenant", ok.expectTenant);
  CborFindText(payload, "resumeTicket", ok.resumeTicket);
  CborFindText(payload, "stunHost", ok.stunHost);
  // A value that is not exactly 32 bytes counts as absent, and the check near the end then rejects
  // the reply.
  if (CborFindFixedBytes(payload, "certSpki", ok.certSpki.data(), 32))
    ok.hasCertSpki = 1;
  ReadU16(payload, "stunPort", ok.stunPort);
  ReadU16(payload, "raceBudgetMs", ok.raceBudgetMs);
  ReadU32(payload, "hostCaps", ok.hostCaps);
  uint64_t pref = 0;
  if (CborFindUint(payload, "pref", pref)) {
    // A number above 3 becomes 0 but still sets hasPref: 4 gives pref 0 with hasPref 1, while a
    // text value leaves both at 0.
    ok.pref = pref <= 3 ? static_cast<uint8_t>(pref) : 0;
    ok.hasPref = 1;
  }
  ReadFlag(payload, "attach", ok.attach);
  const CborValue* trust = payload.Find("trust");
  // An explicit null means the same as no trust block. Other kinds go on, so a text value comes
  // back as present and malformed.
  if (trust != nullptr && trust->kind != CborKind::Null)
    ok.trust = DecodeTrustPayload(*trust);
  const CborValue* revoked = payload.Find("revoked");
  if (revoked != nullptr && revoked->kind == CborKind::Array) {
    for (const auto& element : revoked->array) {
      if (element.kind == CborKind::Text)
        ok.revoked.push_back(element.text);
    }
  }

  // The text lookups above ignored their results, so a missing, wrongly typed or empty value is
  // caught here alike.
  if (ok.expectCN.empty())
    return Status(ErrorCode::internal, "client.hello.ok has no expectCN");
  if (ok.expectTenant.empty()) {
    return Status(ErrorCode::cap_required, "client.hello.ok has no expectTenant");
  }
  if (!ok.hasCertSpki)
    return Status(ErrorCode::cap_required, "client.hello.ok has no certSpki");
  return ok;
}

// Requires just sessionId and bind; everything else falls back to the defaults of the record.
Result<SessionIncoming> DecodeSessionIncoming(const CborValue& payload) {
  SessionIncoming in;
  if (!CborFindFixedBytes(payload, "sessionId", in.sessionId.data(), 16)) {
    return Status(ErrorCode::internal, "session.incoming has no sessionId");
  }
  if (!TakeSecret(payload, "bind", in.bind)) {
    return Status(ErrorCode::cap_required, "session.incoming has no binding key");
  }
  DecodeRelay(payload, in.relay);
  DecodeRelays(payload, in.relays);
  CborFindText(payload, "stunHost", in.stunHost);
  CborFindText(payload, "tr", in.trace);
  CborFindText(payload, "clientUserId", in.clientUserId);
  CborFindText(payload, "sessionToken", in.sessionToken);
  ReadU16(payload, "stunPort", in.stunPort);
  ReadU16(payload, "raceBudgetMs", in.raceBudgetMs);
  ReadU32(payload, "clientCaps", in.clientCaps);
  if (CborFindFixedBytes(payload, "parent", in.parent.data(), 16))
    in.hasParent = 1;
  uint64_t head = 0;
  // Without this key head stays at its default of 255.
  if (CborFindUint(payload, "head", head))
    in.head = static_cast<uint8_t>(head);

  const CborValue* constraints = payload.Find("constraints");
  // The policy sits one level down, as constraints.pol. If either level is missing, the
  // SessionPolicy defaults apply.
  const CborValue* pol = constraints != nullptr ? constraints->Find("pol") : nullptr;
  if (pol != nullptr && pol->kind == CborKind::Map) {
    SessionPolicy& policy = in.policy;
    ReadFlag(*pol, "usb", policy.usb);
    ReadFlag(*pol, "clipIn", policy.clipIn);
    ReadFlag(*pol, "clipOut", policy.clipOut);
    std::string onDisconnect;
    if (CborFindText(*pol, "onDisconnect", onDisconnect)) {
      // The comparison is case-sensitive: "lock" gives 1, "signout" gives 2, and other text such
      // as "Lock" gives 0.
      policy.onDisconnect = onDisconnect == "lock" ? 1 : onDisconnect == "signout" ? 2 : 0;
    }
    uint64_t minutes = 0;
    // Values outside 1 to 1440 are ignored rather than clamped, so 0 and 1441 both leave the
    // default of 15.
    if (CborFindUint(*pol, "signoutAfterMin", minutes) && minutes >= 1 && minutes <= 1440) {
      policy.signoutAfterMin = static_cast<uint32_t>(minutes);
    }
    ReadFlag(*pol, "signoutLockFirst", policy.signoutLockFirst);
    ReadFlag(*pol, "silentSignIn", policy.silentSignIn);
    // Here 0 is accepted as well. minutes is reused, and testing the lookup first keeps the
    // previous key's number from being taken for this one.
    if (CborFindUint(*pol, "idleLockMin", minutes) && minutes <= 1440) {
      policy.idleLockMin = static_cast<uint32_t>(minutes);
    }
  }
  return in;
}

// Local candidates are left out of the message. The array head carries the element count and
// precedes the elements, so a first pass counts; both loops must skip the same kinds.
std::vector<uint8_t> EncodeCandidates(const CandidatesMessage& message) {
  size_t count = 0;
  for (const auto& c : message.cands) {
    if (c.kind != CandidateKind::lan)
      ++count;
  }
  std::vector<uint8_t> out;
  out.push_back(0xA2);
  CborWriteText(out, "sessionId");
  CborWriteBytes16(out, message.sessionId.data());
  CborWriteText(out, "cands");
  CborWriteHead(out, 4, count);
  for (const auto& c : message.cands) {
    if (c.kind == CandidateKind::lan)
      continue;
    out.push_back(0xA4);
    CborWriteText(out, "kind");
    CborWriteText(out, CandidateKindName(c.kind));
    CborWriteText(out, "ip");
    CborWriteText(out, c.ip);
    CborWriteText(out, "port");
    CborWriteUint(out, c.port);
    CborWriteText(out, "prio");
    CborWriteUint(out, c.prio);
  }
  return out;
}

// Fails just on a bad sessionId. A missing list gives an empty result, and unusable entries are
// dropped one at a time.
Result<CandidatesMessage> DecodeCandidates(const CborValue& payload) {
  CandidatesMessage message;
  if (!CborFindFixedBytes(payload, "sessionId", message.sessionId.data(), 16)) {
    return Status(ErrorCode::internal, "candidates has no sessionId");
  }
  const CborValue* cands = payload.Find("cands");
  if (cands == nullptr || cands->kind != CborKind::Array)
    return message;
  for (const auto& element : cands->array) {
    if (element.kind != CborKind::Map)
      continue;
    std::string kind;
    CborFindText(element, "kind", kind);
    if (kind == "lan")
      continue;
    Candidate c;
    // Every other kind, a missing one included, is taken as reflexive.
    c.kind = kind == "relay" ? CandidateKind::relay : CandidateKind::reflexive;
    CborFindText(element, "ip", c.ip);
    ReadU16(element, "port", c.port);
    ReadU32(element, "prio", c.prio);
    // Tested after the port was narrowed to 16 bits, so 65536 has become 0 and is dropped here.
    if (c.ip.empty() || c.port == 0)
      continue;
    message.cands.push_back(std::move(c));
  }
  return message;
}

std::vector<uint8_t> EncodeSessionResult(const SessionResult& result) {
  std::vector<uint8_t> out;
  const bool withError = !result.errorCode.empty();
  // Major type 5 is a map. The count must match the pairs below, and errorCode is the one that may
  // be absent.
  CborWriteHead(out, 5, withError ? 8 : 7);
  CborWriteText(out, "sessionId");
  CborWriteBytes16(out, result.sessionId.data());
  CborWriteText(out, "winMode");
  // Zero is written as "unknown" here, whereas prefActual passes zero to PathKindName.
  CborWriteText(out, result.winMode == 0 ? "unknown" : PathKindName(result.winMode));
  CborWriteText(out, "prefRequested");
  CborWriteText(out, PathPreferenceName(result.prefRequested));
  CborWriteText(out, "prefActual");
  CborWriteText(out, PathKindName(result.prefActual));
  CborWriteText(out, "prefReason");
  CborWriteText(out, result.prefReason);
  CborWriteText(out, "ttfbMs");
  CborWriteUint(out, result.ttfbMs);
  CborWriteText(out, "bytesTransferred");
  CborWriteUint(out, result.bytesSent + result.bytesReceived);
  if (withError) {
    CborWriteText(out, "errorCode");
    CborWriteText(out, result.errorCode);
  }
  return out;
}

// A bad sessionId is answered with invalid_arg, unlike the internal used by the other readers; a
// missing reason stays empty.
Result<SessionCloseMessage> DecodeSessionClose(const CborValue& payload) {
  SessionCloseMessage message;
  if (!CborFindFixedBytes(payload, "sessionId", message.sessionId.data(), 16)) {
    return Status(ErrorCode::invalid_arg, "session.close without a 16-byte sessionId");
  }
  CborFindText(payload, "reason", message.reason);
  return message;
}

// Cannot fail: a payload that is not a map yields empty texts and close 0.
RendezvousError DecodeErrorMessage(const CborValue& payload) {
  RendezvousError error;
  CborFindText(payload, "code", error.code);
  CborFindText(payload, "detail", error.detail);
  ReadFlag(payload, "close", error.close);
  return error;
}

// Looks the name up, then filters by the code's number. A new service code outside these ranges
// would come out as internal until it is added here.
ErrorCode ErrorCodeFromText(std::string_view text) {
  const ErrorCode code = ErrorCodeFromName(text);
  const auto value = static_cast<int32_t>(code);
  // The service names only its own codes; local ones (and "ok") never arrive as a failure.
  if ((value >= 1 && value <= 24) || value == 40 || value == 41)
    return code;
  return ErrorCode::internal;
}

} // namespace Quorvane::Transport::Rendezvous
