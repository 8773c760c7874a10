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
  std::vector<uint8_t> body;
  uint64_t pairs = 0;
  std::vector<uint8_t>& Key(const char* key) {
    ++pairs;
    Rdv::CborWriteText(body, key);
    return body;
  }
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out;
    Rdv::CborWriteHead(out, 5, pairs);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

std::string AfterFirstColon(const std::string& text) {
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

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
  out.push_back(close ? 0xF5 : 0xF4);
  return out;
}

std::vector<uint8_t> LabRendezvous::EnvelopeFrame(RendezvousMessageType type,
                                                  const std::vector<uint8_t>& payload) {
  const auto envelope = Rdv::EncodeEnvelope(type, "", "lab", payload);
  std::vector<uint8_t> frame;
  Rdv::AppendWsFrame(frame, Rdv::kWsBinary, envelope.data(), envelope.size(), nullptr);
  return frame;
}

void LabRendezvous::Reply(Connection& conn, const Rdv::RendezvousEnvelope& request,
                          RendezvousMessageType type, const std::vector<uint8_t>& payload) {
  LabScript script;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
    n = repliesSent_++;
  }
  if (script.dropOnRequest) {
    conn.ending.store(true);
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  if (script.dropReplies)
    return;

  std::vector<uint8_t> frames;
  if (!script.pingBeforeReply.empty()) {
    Rdv::AppendWsFrame(frames, Rdv::kWsPing, script.pingBeforeReply.data(),
                       script.pingBeforeReply.size(), nullptr);
  }
  if (script.oversizeReplyBytes != 0) {
    frames.push_back(0x82);
    frames.push_back(127);
    for (int i = 7; i >= 0; --i) {
      frames.push_back(static_cast<uint8_t>(script.oversizeReplyBytes >> (8 * i)));
    }
  } else {
    RendezvousMessageType replyType = type;
    std::vector<uint8_t> replyPayload = payload;
    if (!script.errorCode.empty()) {
      replyType = RendezvousMessageType::error;
      replyPayload = ErrorPayload(script.errorCode, script.errorDetail, script.errorClose);
    }
    std::vector<uint8_t> envelope;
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
  }
  const uint32_t delay = n < script.replyDelaysMs.size() ? script.replyDelaysMs[n] : 0;
  if (delay == 0) {
    conn.Write(frames, stopping_);
    return;
  }
  std::lock_guard<std::mutex> lock(conn.io);
  conn.delayed.emplace_back(Transport::SteadyNowMs() + delay, std::move(frames));
}

void LabRendezvous::HandleEnvelope(Connection& conn, const Rdv::RendezvousEnvelope& envelope) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(LabReceived{envelope.type, envelope.id, envelope.trace, envelope.payload});
    Notify();
  }
  const Rdv::CborValue& p = envelope.payload;
  auto fail = [&](const char* code, const char* detail) {
    Reply(conn, envelope, RendezvousMessageType::error, ErrorPayload(code, detail, false));
  };

  switch (envelope.type) {
  case RendezvousMessageType::client_hello:
  case RendezvousMessageType::session_attach:
  case RendezvousMessageType::resume: {
    std::string token;
    Rdv::Bytes16 key{};
    LabMachine machine;
    size_t machineIndex = 0;
    bool found = false;
    std::string tenant;
    std::pair<const char*, const char*> refusal{nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (envelope.type == RendezvousMessageType::client_hello) {
        if (!Rdv::CborFindText(p, "token", token) || token.empty()) {
          refusal = {"token_invalid", "no session token"};
        } else if (!Rdv::CborFindFixedBytes(p, "target", key.data(), 16)) {
          refusal = {"target_mismatch", "no 16-byte target"};
        }
        for (size_t i = 0; i < machines_.size() && !found; ++i) {
          if (machines_[i].machineId == key) {
            machineIndex = i;
            found = true;
          }
        }
        tenant = LabTokenTenant(token);
      } else {
        std::string ticket;
        const bool attach = envelope.type == RendezvousMessageType::session_attach;
        const bool read = attach ? Rdv::CborFindFixedBytes(p, "parent", key.data(), 16)
                                 : Rdv::CborFindText(p, "ticket", ticket);
        for (const auto& session : sessions_) {
          if (read &&
              (attach ? session.id == key : (!ticket.empty() && session.resumeTicket == ticket))) {
            machineIndex = session.machine;
            found = true;
          }
        }
      }
      if (found)
        machine = machines_[machineIndex];
    }
    if (refusal.first != nullptr)
      return fail(refusal.first, refusal.second);
    if (!found) {
      if (envelope.type == RendezvousMessageType::client_hello) {
        return fail("host_offline", "machine is not connected");
      }
      return fail("token_invalid", "no such session or ticket");
    }
    std::string expectTenant = machine.expectTenant;
    if (expectTenant.empty() && envelope.type == RendezvousMessageType::client_hello) {
      if (tenant.empty())
        return fail("token_invalid", "token names no tenant");
      expectTenant = AfterFirstColon(tenant);
    }
    if (expectTenant.empty())
      expectTenant = "lab";

    SessionEntry entry;
    entry.machine = machineIndex;
    Transport::Crypto::RandomBytes(entry.id.data(), entry.id.size());
    // The 40-byte ticket form a client keeps: the session id, then the service's own bytes.
    uint8_t ticketBytes[40];
    std::memcpy(ticketBytes, entry.id.data(), 16);
    Transport::Crypto::RandomBytes(ticketBytes + 16, sizeof ticketBytes - 16);
    entry.resumeTicket =
        Base64Url(std::string(reinterpret_cast<const char*>(ticketBytes), sizeof ticketBytes));
    Rdv::Bytes32 bind{};
    Transport::Crypto::RandomBytes(bind.data(), bind.size());

    MapWriter map;
    Rdv::CborWriteBytes16(map.Key("sessionId"), entry.id.data());
    Rdv::CborWriteBytes(map.Key("bind"), bind.data(), bind.size());
    Rdv::CborWriteText(map.Key("expectCN"), machine.expectCN.empty()
                                                ? Transport::Encoding::UuidText(machine.machineId)
                                                : machine.expectCN);
    Rdv::CborWriteText(map.Key("expectTenant"), expectTenant);
    Rdv::CborWriteBytes(map.Key("certSpki"), machine.certSpki.data(), machine.certSpki.size());
    Rdv::CborWriteText(map.Key("resumeTicket"), entry.resumeTicket);
    if (!machine.relays.empty()) {
      WriteRelay(map.Key("relay"), machine.relays.front());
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
    if (!machine.revoked.empty()) {
      auto& revoked = map.Key("revoked");
      Rdv::CborWriteHead(revoked, 4, machine.revoked.size());
      for (const auto& id : machine.revoked)
        Rdv::CborWriteText(revoked, id);
    }
    if (machine.trust.present) {
      auto& trust = map.Key("trust");
      auto writeRecord = [&trust](const Rdv::SignedRecord& record) {
        trust.push_back(0xA2);
        Rdv::CborWriteText(trust, "rec");
        Rdv::CborWriteBytes(trust, record.rec.data(), record.rec.size());
        Rdv::CborWriteText(trust, "sig");
        Rdv::CborWriteBytes(trust, record.sig.data(), record.sig.size());
      };
      trust.push_back(0xA2);
      Rdv::CborWriteText(trust, "slice");
      writeRecord(machine.trust.slice);
      Rdv::CborWriteText(trust, "anchors");
      Rdv::CborWriteHead(trust, 4, machine.trust.anchors.size());
      for (const auto& anchor : machine.trust.anchors)
        writeRecord(anchor);
    }
    if (envelope.type == RendezvousMessageType::session_attach) {
      map.Key("attach").push_back(0xF5);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.push_back(entry);
      Notify();
    }
    if (envelope.type == RendezvousMessageType::session_attach && machine.onHeadAttached) {
      uint64_t head = 0;
      if (Rdv::CborFindUint(p, "head", head) && head < 256)
        machine.onHeadAttached(entry.id, key, static_cast<uint8_t>(head));
    }
    if (machine.onSessionBound)
      machine.onSessionBound(entry.id, bind);
    Reply(conn, envelope,
          envelope.type == RendezvousMessageType::session_attach
              ? RendezvousMessageType::session_attach_ok
              : RendezvousMessageType::client_hello_ok,
          map.Finish());
    if (machine.onSessionIncoming)
      machine.onSessionIncoming(entry.id);
    Transport::Crypto::SecureZero(bind.data(), bind.size());
    return;
  }
  case RendezvousMessageType::candidates: {
    auto message = Rdv::DecodeCandidates(p);
    if (!message.ok())
      return;
    LabMachine machine;
    bool sendHost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& session : sessions_) {
        if (session.id != message->sessionId)
          continue;
        machine = machines_[session.machine];
        sendHost = !session.hostCandidatesSent && !machine.hostCandidates.empty();
        session.hostCandidatesSent = true;
      }
    }
    if (machine.onClientCandidates)
      machine.onClientCandidates(*message);
    if (sendHost) {
      Rdv::CandidatesMessage hostMessage{message->sessionId, machine.hostCandidates};
      conn.Write(
          EnvelopeFrame(RendezvousMessageType::peer_candidates, Rdv::EncodeCandidates(hostMessage)),
          stopping_);
    }
    return;
  }
  case RendezvousMessageType::session_result:
    return;
  default:
    return fail("unknown_type", "the lab does not take this message");
  }
}

} // namespace Quorvane::Lab
