// The lab's answers to envelopes: client.hello, session.attach and resume with their session
// entries, candidates relayed to and from the machine's host side, and the scripted ways a reply
// goes wrong (dropped, delayed, fragmented, oversized, errors instead).
#include "lab/rendezvous/LabRendezvousConnection.h"

#include <sys/socket.h>

#include <cstring>

#include "transport/base/Clock.h"
#include "transport/base/Ulid.h"
#include "transport/crypto/Crypto.h"
#include "transport/rendezvous/WebSocket.h"

namespace Quorvane::Lab {

using Rdv::RendezvousMessageType;
using RendezvousDetail::Base64Url;
using RendezvousDetail::ErrorPayload;

namespace {

// Writes one relay as a CBOR map. The head byte 0xA5 announces exactly five pairs, so a field
// added or removed below needs a new head byte, or the reader misparses what follows.
void WriteRelay(std::vector<uint8_t>& out, const Rdv::RelayInfo& relay) {
  out.push_back(0xA5);
  Rdv::CborWriteText(out, "host");
  Rdv::CborWriteText(out, relay.host);
  Rdv::CborWriteText(out, "port");
  Rdv::CborWriteUint(out, relay.port);
  Rdv::CborWriteText(out, "secret");
  Rdv::CborWriteBytes(out, relay.secret.data(), relay.secret.size());
  Rdv::CborWriteText(out, "name");
  Rdv::CborWriteText(out, relay.name);
  Rdv::CborWriteText(out, "site");
  Rdv::CborWriteText(out, relay.site);
}

// A map written pair by pair; the head is put in front once the count is known.
struct MapWriter {
  // Encoded pairs without their map head; pairs must equal the number of keys written here.
  std::vector<uint8_t> body;
  uint64_t pairs = 0;
  // Counts the pair, writes its key and hands back the buffer, to which the caller must append
  // exactly one CBOR value before asking for the next key.
  std::vector<uint8_t>& Key(const char* key) {
    ++pairs;
    Rdv::CborWriteText(body, key);
    return body;
  }
  // Major type 5 is a map. A session payload with no optional fields has six pairs, so its head is
  // the single byte 0xA6.
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out;
    Rdv::CborWriteHead(out, 5, pairs);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// Cuts at the first colon only: "a:b:c" gives "b:c", "a:" gives an empty string, and text without
// a colon comes back whole.
std::string AfterFirstColon(const std::string& text) {
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// Builds the envelope by hand with four pairs (0xA4) and no id pair. The payload must already be
// encoded CBOR, as it is spliced in unwrapped.
std::vector<uint8_t> EnvelopeWithoutId(RendezvousMessageType type, const std::string& trace,
                                       const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  out.push_back(0xA4);
  Rdv::CborWriteText(out, "v");
  out.push_back(0x01);
  Rdv::CborWriteText(out, "t");
  Rdv::CborWriteText(out, Rdv::MessageTypeName(type));
  Rdv::CborWriteText(out, "tr");
  Rdv::CborWriteText(out, trace);
  Rdv::CborWriteText(out, "p");
  // The key "p" is already written and counted, so an empty payload becomes an empty map (0xA0);
  // with nothing there the outer map would lack its last value.
  if (payload.empty()) {
    out.push_back(0xA0);
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

} // namespace

std::vector<uint8_t> RendezvousDetail::ErrorPayload(const std::string& code,
                                                    const std::string& detail, bool close) {
  std::vector<uint8_t> out;
  out.push_back(0xA3);
  Rdv::CborWriteText(out, "code");
  Rdv::CborWriteText(out, code);
  Rdv::CborWriteText(out, "detail");
  Rdv::CborWriteText(out, detail);
  Rdv::CborWriteText(out, "close");
  // CBOR's one-byte simple values: 0xF5 is true, 0xF4 is false.
  out.push_back(close ? 0xF5 : 0xF4);
  return out;
}

std::vector<uint8_t> LabRendezvous::EnvelopeFrame(RendezvousMessageType type,
                                                  const std::vector<uint8_t>& payload) {
  // No request stands behind such a message, so the id is empty and the trace is a fixed "lab"
  // instead of one taken from a client.
  const auto envelope = Rdv::EncodeEnvelope(type, "", "lab", payload);
  std::vector<uint8_t> frame;
  Rdv::AppendWsFrame(frame, Rdv::kWsBinary, envelope.data(), envelope.size(), nullptr);
  return frame;
}

namespace {

// The envelope of a reply as the script has it: an error instead, and the id echoed, fresh or left
// out.
std::vector<uint8_t> ScriptedEnvelope(const LabScript& script,
                                      const Rdv::RendezvousEnvelope& request,
                                      RendezvousMessageType type,
                                      const std::vector<uint8_t>& payload) {
  RendezvousMessageType replyType = type;
  std::vector<uint8_t> replyPayload = payload;
  // A scripted error replaces whatever the caller wanted to send, including an error the lab
  // produced itself. The id choice below still applies to it.
  if (!script.errorCode.empty()) {
    replyType = RendezvousMessageType::error;
    replyPayload = ErrorPayload(script.errorCode, script.errorDetail, script.errorClose);
  }
  std::vector<uint8_t> envelope;
  // Only the id varies between the modes; the request's trace is kept in all three, so a
  // mismatched reply can still be traced back.
  switch (script.replyId) {
  case LabScript::ReplyId::echo:
    envelope = Rdv::EncodeEnvelope(replyType, request.id, request.trace, replyPayload);
    break;
  case LabScript::ReplyId::fresh:
    envelope = Rdv::EncodeEnvelope(replyType, Transport::Rendezvous::NewUlid(), request.trace,
                                   replyPayload);
    break;
  case LabScript::ReplyId::none:
    envelope = EnvelopeWithoutId(replyType, request.trace, replyPayload);
    break;
  }
  return envelope;
}

// The frames that carry a reply: a ping first when scripted, then the envelope, whole or in three
// fragments, or only the head of an oversized frame.
std::vector<uint8_t> ScriptedReplyFrames(const LabScript& script,
                                         const Rdv::RendezvousEnvelope& request,
                                         RendezvousMessageType type,
                                         const std::vector<uint8_t>& payload) {
  // All frames gather in one buffer, so the scripted ping travels ahead of the reply, even ahead
  // of an oversized head, and is held or delayed together with it.
  std::vector<uint8_t> frames;
  if (!script.pingBeforeReply.empty()) {
    Rdv::AppendWsFrame(frames, Rdv::kWsPing, script.pingBeforeReply.data(),
                       script.pingBeforeReply.size(), nullptr);
  }
  if (script.oversizeReplyBytes != 0) {
    // 0x82 is a final binary frame, and 127 without the mask bit says that a 64-bit length
    // follows, most significant byte first. A size of 70000 is written as 00 00 00 00 00 01 11 70.
    // No payload comes after it, so a reader that accepts the length goes on waiting for the rest.
    frames.push_back(0x82);
    frames.push_back(127);
    for (int i = 7; i >= 0; --i) {
      frames.push_back(static_cast<uint8_t>(script.oversizeReplyBytes >> (8 * i)));
    }
    return frames;
  }
  const std::vector<uint8_t> envelope = ScriptedEnvelope(script, request, type, payload);
  // At least three bytes are needed for each fragment to carry something. The last one takes the
  // remainder: 100 bytes go out as 33, 33 and 34, and it alone has the FIN flag.
  if (script.fragmentReplies && envelope.size() >= 3) {
    const size_t third = envelope.size() / 3;
    Rdv::AppendWsFrame(frames, Rdv::kWsBinary, envelope.data(), third, nullptr, false);
    Rdv::AppendWsFrame(frames, Rdv::kWsContinuation, envelope.data() + third, third, nullptr,
                       false);
    Rdv::AppendWsFrame(frames, Rdv::kWsContinuation, envelope.data() + 2 * third,
                       envelope.size() - 2 * third, nullptr, true);
  } else {
    Rdv::AppendWsFrame(frames, Rdv::kWsBinary, envelope.data(), envelope.size(), nullptr);
  }
  return frames;
}

// The tenant the client is to find on the machine's side: the machine's own setting, else for a
// hello the token's tenant after its first colon, else "lab". Empty when a hello's token names no
// tenant.
std::string ExpectedTenant(const LabMachine& machine, const std::string& tokenTenant, bool hello) {
  std::string expect = machine.expectTenant;
  // The machine's own setting wins before the token is looked at, so a hello whose token names no
  // tenant is still answered for such a machine. Without that setting, "org:acme" gives "acme".
  if (expect.empty() && hello) {
    if (tokenTenant.empty())
      return "";
    expect = AfterFirstColon(tokenTenant);
  }
  // Reached by an attach or resume without a machine setting, and by a hello whose tenant has
  // nothing after its first colon.
  if (expect.empty())
    expect = "lab";
  return expect;
}

// The 40-byte ticket form a client keeps: the session id, then the service's own bytes.
std::string NewResumeTicket(const Rdv::Bytes16& sessionId) {
  // 16 bytes of session id and 24 random ones. FindSessionTarget compares the encoded text as a
  // whole and never takes the id back out of it.
  uint8_t ticketBytes[40];
  std::memcpy(ticketBytes, sessionId.data(), 16);
  Transport::Crypto::RandomBytes(ticketBytes + 16, sizeof ticketBytes - 16);
  // The length is passed explicitly because the raw bytes may contain zeros, which would otherwise
  // end the string early.
  return Base64Url(std::string(reinterpret_cast<const char*>(ticketBytes), sizeof ticketBytes));
}

// Writes a map of two pairs, the slice and the array of anchors. Each record is itself a map of
// two byte strings, so its signed bytes pass through as they are. Without anchors an empty array
// is still written.
void WriteTrust(std::vector<uint8_t>& trust, const Rdv::TrustPayload& payload) {
  auto writeRecord = [&trust](const Rdv::SignedRecord& record) {
    trust.push_back(0xA2);
    Rdv::CborWriteText(trust, "rec");
    Rdv::CborWriteBytes(trust, record.rec.data(), record.rec.size());
    Rdv::CborWriteText(trust, "sig");
    Rdv::CborWriteBytes(trust, record.sig.data(), record.sig.size());
  };
  trust.push_back(0xA2);
  Rdv::CborWriteText(trust, "slice");
  writeRecord(payload.slice);
  Rdv::CborWriteText(trust, "anchors");
  Rdv::CborWriteHead(trust, 4, payload.anchors.size());
  for (const auto& anchor : payload.anchors)
    writeRecord(anchor);
}

// What a client learns of a new session: its id and binding key, whom to expect at the other
// end, and the machine's relays, STUN server, path preference, revocations and trust block.
std::vector<uint8_t> SessionPayload(const LabMachine& machine, const Rdv::Bytes16& sessionId,
                                    const Rdv::Bytes32& bind, const std::string& expectTenant,
                                    const std::string& resumeTicket, bool attach) {
  MapWriter map;
  Rdv::CborWriteBytes16(map.Key("sessionId"), sessionId.data());
  Rdv::CborWriteBytes(map.Key("bind"), bind.data(), bind.size());
  Rdv::CborWriteText(map.Key("expectCN"), machine.expectCN.empty()
                                              ? Transport::Encoding::UuidText(machine.machineId)
                                              : machine.expectCN);
  Rdv::CborWriteText(map.Key("expectTenant"), expectTenant);
  Rdv::CborWriteBytes(map.Key("certSpki"), machine.certSpki.data(), machine.certSpki.size());
  Rdv::CborWriteText(map.Key("resumeTicket"), resumeTicket);
  // The first relay is sent twice, alone under "relay" and again as the first element of "relays";
  // the order of machine.relays therefore matters.
  if (!machine.relays.empty()) {
    WriteRelay(map.Key("relay"), machine.relays.front());
    // This reference is the writer's own buffer. All the announced elements must be written before
    // the next Key call, or that key would land inside the array.
    auto& relays = map.Key("relays");
    Rdv::CborWriteHead(relays, 4, machine.relays.size());
    for (const auto& relay : machine.relays)
      WriteRelay(relays, relay);
  }
  if (!machine.stunHost.empty()) {
    Rdv::CborWriteText(map.Key("stunHost"), machine.stunHost);
    Rdv::CborWriteUint(map.Key("stunPort"), machine.stunPort);
  }
  if (machine.pref != 255)
    Rdv::CborWriteUint(map.Key("pref"), machine.pref);
  if (machine.raceBudgetMs != 0)
    Rdv::CborWriteUint(map.Key("raceBudgetMs"), machine.raceBudgetMs);
  if (!machine.revoked.empty()) {
    auto& revoked = map.Key("revoked");
    Rdv::CborWriteHead(revoked, 4, machine.revoked.size());
    for (const auto& id : machine.revoked)
      Rdv::CborWriteText(revoked, id);
  }
  if (machine.trust.present)
    WriteTrust(map.Key("trust"), machine.trust);
  // Present only for an attach; a hello or resume leaves the key out and does not send false.
  if (attach) {
    map.Key("attach").push_back(0xF5);
  }
  return map.Finish();
}

} // namespace

// Sends an answer the way the script wants it. Errors pass through here as well, so they too can
// be dropped, held or delayed. The session entry and most host callbacks come before this call, so
// a reply that never leaves still has a session behind it.
void LabRendezvous::Reply(Connection& conn, const Rdv::RendezvousEnvelope& request,
                          RendezvousMessageType type, const std::vector<uint8_t>& payload) {
  LabScript script;
  size_t n;
  {
    Base::MutexLock lock(mutex_);
    // One copy shapes the whole reply, even if SetScript runs meanwhile. The counter spans all
    // connections and also moves on for replies that are then dropped or held.
    script = script_;
    n = repliesSent_++;
  }
  if (script.dropOnRequest) {
    // Marked as ending before the socket is shut down in both directions; the descriptor itself is
    // not closed here.
    conn.ending.store(true);
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  if (script.dropReplies)
    return;

  std::vector<uint8_t> frames = ScriptedReplyFrames(script, request, type, payload);
  // Held frames are finished, so a later script does not change them, and their scripted delay is
  // ignored. The weak pointer keeps the queue from prolonging the connection's life.
  if (script.holdReplies) {
    Base::MutexLock lock(mutex_);
    held_.emplace_back(conn.weak_from_this(), std::move(frames));
    Notify();
    return;
  }
  // With delays {0, 200} the first reply goes at once, the second after 200 ms and the third at
  // once again, so it can overtake the second.
  const uint32_t delay = n < script.replyDelaysMs.size() ? script.replyDelaysMs[n] : 0;
  if (delay == 0) {
    conn.Write(frames, stopping_);
    return;
  }
  // Takes only the connection's io mutex, with mutex_ already released, in keeping with the lock
  // order.
  Base::MutexLock lock(conn.io);
  conn.delayed.emplace_back(Transport::SteadyNowMs() + delay, std::move(frames));
}

// Records the message before acting on it, so a test waiting for its receipt may wake before the
// answer has left.
void LabRendezvous::HandleEnvelope(Connection& conn, const Rdv::RendezvousEnvelope& envelope) {
  {
    Base::MutexLock lock(mutex_);
    received_.push_back(LabReceived{envelope.type, envelope.id, envelope.trace, envelope.payload});
    Notify();
  }
  switch (envelope.type) {
  case RendezvousMessageType::client_hello:
  case RendezvousMessageType::session_attach:
  case RendezvousMessageType::resume:
    return AnswerSessionRequest(conn, envelope);
  case RendezvousMessageType::candidates:
    return RelayCandidates(conn, envelope);
  // Recorded above and nothing more; the sender gets no reply.
  case RendezvousMessageType::session_result:
    return;
  default:
    return Reply(conn, envelope, RendezvousMessageType::error,
                 ErrorPayload("unknown_type", "the lab does not take this message", false));
  }
}

// What a session request names: the machine it reaches, or why it is refused.
struct LabRendezvous::SessionLookup {
  // For a resume this starts unset and is filled from the session that holds the ticket.
  Rdv::Bytes16 key{}; // the hello's target, the attach's parent or the resumed session
  // A copy, so that the host callbacks can be called without holding mutex_.
  LabMachine machine;
  // Position in machines_, which the session entry keeps; removing or reordering machines would
  // make stored positions point elsewhere.
  size_t machineIndex = 0;
  bool found = false;
  std::string tenant;
  // A null first pointer means no refusal. The pointers refer to string literals, so they outlive
  // the lookup.
  std::pair<const char*, const char*> refusal{nullptr, nullptr};
};

// Resolves a hello by machine id, an attach by the parent's session id and a resume by its ticket.
// A refusal does not stop the search, so the caller must check refusal before found.
void LabRendezvous::FindSessionTarget(const Rdv::RendezvousEnvelope& envelope,
                                      SessionLookup& out) const {
  const Rdv::CborValue& p = envelope.payload;
  Base::MutexLock lock(mutex_);
  if (envelope.type == RendezvousMessageType::client_hello) {
    std::string token;
    if (!Rdv::CborFindText(p, "token", token) || token.empty()) {
      out.refusal = {"token_invalid", "no session token"};
    } else if (!Rdv::CborFindFixedBytes(p, "target", out.key.data(), 16)) {
      out.refusal = {"target_mismatch", "no 16-byte target"};
    }
    for (size_t i = 0; i < machines_.size() && !out.found; ++i) {
      if (machines_[i].machineId == out.key) {
        out.machineIndex = i;
        out.found = true;
      }
    }
    out.tenant = LabTokenTenant(token);
  } else {
    std::string ticket;
    const bool attach = envelope.type == RendezvousMessageType::session_attach;
    const bool read = attach ? Rdv::CborFindFixedBytes(p, "parent", out.key.data(), 16)
                             : Rdv::CborFindText(p, "ticket", ticket);
    // If the field was missing, read is false and nothing matches. The key ends up as the matched
    // session's id, which is how a resume learns which session it carries on.
    for (const auto& session : sessions_) {
      if (read &&
          (attach ? session.id == out.key : (!ticket.empty() && session.resumeTicket == ticket))) {
        out.machineIndex = session.machine;
        out.found = true;
        out.key = session.id;
      }
    }
  }
  if (out.found)
    out.machine = machines_[out.machineIndex];
}

// client.hello, session.attach and resume: a new session entry, announced to the machine's host
// side before the reply leaves.
void LabRendezvous::AnswerSessionRequest(Connection& conn,
                                         const Rdv::RendezvousEnvelope& envelope) {
  // Returns nothing, so callers can write "return fail(...)" to answer and leave in one step.
  auto fail = [&](const char* code, const char* detail) {
    Reply(conn, envelope, RendezvousMessageType::error, ErrorPayload(code, detail, false));
  };
  const bool hello = envelope.type == RendezvousMessageType::client_hello;
  const bool attach = envelope.type == RendezvousMessageType::session_attach;
  SessionLookup target;
  FindSessionTarget(envelope, target);
  if (target.refusal.first != nullptr)
    return fail(target.refusal.first, target.refusal.second);
  // A hello fails for want of a machine, the other two for want of an earlier session, hence the
  // different codes.
  if (!target.found) {
    if (hello) {
      return fail("host_offline", "machine is not connected");
    }
    return fail("token_invalid", "no such session or ticket");
  }
  const LabMachine& machine = target.machine;
  const std::string expectTenant = ExpectedTenant(machine, target.tenant, hello);
  if (expectTenant.empty())
    return fail("token_invalid", "token names no tenant");

  // An attach or resume also gets an id, ticket and binding key of its own; the earlier session's
  // entry stays as it was.
  SessionEntry entry;
  entry.machine = target.machineIndex;
  Transport::Crypto::RandomBytes(entry.id.data(), entry.id.size());
  entry.resumeTicket = NewResumeTicket(entry.id);
  Rdv::Bytes32 bind{};
  Transport::Crypto::RandomBytes(bind.data(), bind.size());
  const std::vector<uint8_t> payload =
      SessionPayload(machine, entry.id, bind, expectTenant, entry.resumeTicket, attach);
  {
    // The entry must be in place before the reply leaves: a client may send candidates as soon as
    // it has read the reply, and RelayCandidates ignores sessions it cannot find.
    Base::MutexLock lock(mutex_);
    sessions_.push_back(entry);
    Notify();
  }
  if (attach && machine.onHeadAttached) {
    uint64_t head = 0;
    // An index of 256 would turn into 0 in the cast, so a head that is missing or too large skips
    // the callback; the session is still answered.
    if (Rdv::CborFindUint(envelope.payload, "head", head) && head < 256)
      machine.onHeadAttached(entry.id, target.key, static_cast<uint8_t>(head));
  }
  if (!hello && !attach && machine.onSessionResumed)
    machine.onSessionResumed(entry.id, target.key);
  if (machine.onSessionBound)
    machine.onSessionBound(entry.id, bind);
  // Copied out under the lock and called after it, so the observer may itself use methods that
  // take mutex_.
  SecretsObserver observer;
  {
    Base::MutexLock lock(mutex_);
    observer = secretsObserver_;
  }
  if (observer)
    observer(bind, entry.resumeTicket, machine.relays);
  // A resume is answered with the same type as a hello; only an attach has its own.
  Reply(conn, envelope,
        attach ? RendezvousMessageType::session_attach_ok : RendezvousMessageType::client_hello_ok,
        payload);
  // Runs once Reply has returned, even if the script dropped, held or delayed the reply, so it
  // does not show that the client has been answered.
  if (machine.onSessionIncoming)
    machine.onSessionIncoming(entry.id);
  // Comes last because the callbacks and the observer above are given this same buffer.
  Transport::Crypto::SecureZero(bind.data(), bind.size());
}

// A client's candidates go to the machine's host side; the host's own go back once per session.
void LabRendezvous::RelayCandidates(Connection& conn, const Rdv::RendezvousEnvelope& envelope) {
  // Candidates that do not decode are dropped without an error to the client.
  auto message = Rdv::DecodeCandidates(envelope.payload);
  if (!message.Ok())
    return;
  // Stays empty when no session matches; it then has no callback and no candidates, and the
  // message has no further effect.
  LabMachine machine;
  bool sendHost = false;
  {
    Base::MutexLock lock(mutex_);
    for (auto& session : sessions_) {
      if (session.id != message->sessionId)
        continue;
      machine = machines_[session.machine];
      sendHost = !session.hostCandidatesSent && !machine.hostCandidates.empty();
      // Set on the first message even if the machine had nothing to send, and under the same lock
      // as the check, so two messages cannot both trigger the sending.
      session.hostCandidatesSent = true;
    }
  }
  if (machine.onClientCandidates)
    machine.onClientCandidates(*message);
  if (sendHost) {
    Rdv::CandidatesMessage hostMessage{message->sessionId, machine.hostCandidates};
    // Written straight to the connection the candidates came from, not through Reply, so scripted
    // drops, holds and delays do not touch it and no delay slot is used.
    conn.Write(
        EnvelopeFrame(RendezvousMessageType::peer_candidates, Rdv::EncodeCandidates(hostMessage)),
        stopping_);
  }
}

} // namespace Quorvane::Lab
