// Connect: client.hello, the assignment and tenant checks, trust, the prewarm hand-over, the path
// race and the session that results.

#include <openssl/x509.h>

#include <cstring>

#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/base/Ulid.h"
#include "transport/core/QuicSessionConnection.h"
#include "transport/core/Transport.h"
#include "transport/crypto/Crypto.h"
#include "transport/ice/QuicAttempt.h"
#include "transport/tls/HostCertVerifier.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/TokenTenant.h"
#include "transport/trust/TrustRecords.h"

#ifndef OPENSSL_IS_BORINGSSL
#error "BoringSSL required"
#endif

namespace Quorvane::Transport {
namespace {

constexpr const char* kTag = "TransportRace";
constexpr const char* kRdvTag = "TransportRdv";
constexpr uint32_t kHoldMs = 700;
// The hello and the resume pass this value to Trust::ClientCaps; attaching a head passes the one
// below instead.
constexpr uint32_t kClientCapBits = 0x10;
constexpr uint32_t kClientCapHeads = 0x100;
// Tested against the reply's hostCaps in StartSession; the bit decides whether the session runs
// with coordinated failover.
constexpr uint32_t kHostCapCoordinatedFailover = 0x400;

// The QUIC certificate hook over the host-certificate verifier: the chain as sent, leaf first.
std::shared_ptr<QuicVerifyHook> MakeVerifyHook(std::shared_ptr<const Tls::HostCertVerifier> v) {
  // The lambda holds the verifier by shared_ptr, so the checks stay available for as long as a
  // connection keeps the hook. An empty chain is refused here because the verifier needs a leaf to
  // look at.
  return std::make_shared<QuicVerifyHook>([v](const PeerCertChain& chain) -> ErrorCode {
    if (chain.empty())
      return ErrorCode::cert_untrusted;
    // This stack owns the certificates pushed onto it and frees them with itself, on the early
    // returns as well.
    bssl::UniquePtr<STACK_OF(X509)> stack(sk_X509_new_null());
    bssl::UniquePtr<X509> leaf;
    for (const auto& der : chain) {
      // d2i_X509 moves p past what it parsed. Comparing it with the end of the buffer refuses an
      // entry that holds a valid certificate followed by extra bytes.
      const uint8_t* p = der.data();
      bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert || p != der.data() + der.size())
        return ErrorCode::cert_untrusted;
      // The first entry is the leaf. It is duplicated because the original goes into the stack
      // below, and the two owners must not free the same object.
      if (!leaf)
        leaf.reset(X509_dup(cert.get()));
      // The push takes over the pointer without adding a reference and returns 0 on failure. The
      // release therefore has to follow a successful push: earlier it would leak the certificate
      // on failure, and without it the certificate would be freed twice.
      if (!sk_X509_push(stack.get(), cert.get()))
        return ErrorCode::internal;
      cert.release();
    }
    return v->Verify(leaf.get(), stack.get());
  });
}

// Copies the wire form into the form the trust cache takes. The integer flags become booleans, and
// the slice and anchors are carried over with their signatures, unchecked at this point.
Trust::TrustPayload TrustPayloadOf(const Rendezvous::TrustPayload& in) {
  Trust::TrustPayload out;
  out.present = in.present != 0;
  out.malformed = in.malformed != 0;
  out.slice.rec = in.slice.rec;
  out.slice.sig = in.slice.sig;
  for (const auto& a : in.anchors)
    out.anchors.push_back(Trust::SignedRecord{a.rec, a.sig});
  return out;
}

// The token's tenant against the one the service assigned (strictly once signed trust is known
// for it).
Status CheckTenant(const Rendezvous::ClientHelloOk& reply, const std::string& tokenTenant,
                   Trust::TrustCache& trustCache, const std::string& trace) {
  // Empty when the assigned tenant does not parse as a v2 id, and then the comparison below is
  // never strict.
  const std::string v2 = Trust::ParseV2TenantId(reply.expectTenant);
  bool strict = false;
  // Strict comparison needs three things: signing keys in this build, a v2 tenant, and signed
  // trust for it, either in this reply or already in the cache. The cache lookup means that a
  // reply without a trust payload does not loosen the check for a tenant already known.
  if (Trust::SigningKeysAvailable() && !v2.empty())
    strict = reply.trust.present != 0 || trustCache.HasTenant(v2);
  if (!Trust::TenantDiffers(tokenTenant, reply.expectTenant, strict))
    return Status::Ok();
  Log::Write(kTag, "assignment refused reason=tenant_mismatch token=%s expect=%s tr=%s",
             tokenTenant.c_str(), reply.expectTenant.c_str(), trace.c_str());
  return Status(ErrorCode::tenant_mismatch, "rendezvous named a tenant other than the token's");
}

// The host certificate's checks as the assignment names them, over the tenant's anchors.
Result<std::shared_ptr<Tls::HostCertVerifier>>
MakeHostVerifier(const Rendezvous::ClientHelloOk& reply, Trust::TrustCache& trustCache,
                 const std::string& trace) {
  // Starts from the compiled-in trust and narrows it to this assignment. A new verifier is made
  // for each race, so nothing carries over from an earlier host or tenant.
  auto verifier =
      std::make_shared<Tls::HostCertVerifier>(Tls::HostCertVerifier::WithCompiledTrust());
  verifier->expectCN = reply.expectCN;
  verifier->expectTenant = reply.expectTenant;
  verifier->certSpki = reply.certSpki;
  verifier->hasCertSpki = reply.hasCertSpki != 0;
  verifier->revoked = reply.revoked;
  // The cache gets the reply's signed records with the current time and the signing keys, and
  // returns the anchors to use. An error ends the attempt before a race is built, so no connection
  // is tried without anchors.
  auto anchors = trustCache.ApplyAssignment(reply.expectTenant, TrustPayloadOf(reply.trust),
                                            SystemNowMicros(), Trust::TrustListSigningKeys(),
                                            Trust::AnchorSigningKeys(), Trust::CompiledRootPem());
  if (!anchors.Ok()) {
    Log::Write(kTag, "assignment refused reason=%s %s tr=%s", ErrorCodeName(anchors.Code()),
               anchors.GetStatus().detail.c_str(), trace.c_str());
    return anchors.GetStatus();
  }
  verifier->anchors = *anchors;
  return verifier;
}

// The race's inputs but the direct-path switch, which follows the user's preference.
Ice::PathRaceInputs RaceInputs(const Rendezvous::ClientHelloOk& reply,
                               Ice::QuicAttemptDriver& driver, Net::DatagramSocket& socket,
                               const Clock* clock,
                               const std::shared_ptr<const Bind::SessionBinding>& binding,
                               const std::shared_ptr<Pref::PathPreference>& preference,
                               const std::string& trace, uint32_t configuredBudgetMs) {
  // The driver, socket and clock go in as plain pointers. The caller owns them and must keep them
  // alive until the race has finished.
  Ice::PathRaceInputs in;
  in.driver = &driver;
  in.io = &Ice::QuicRaceIo();
  in.socket = &socket;
  in.clock = clock;
  in.binding = binding;
  in.role = Role::client;
  in.preference = preference;
  std::memcpy(in.sessionId, reply.sessionId.data(), 16);
  in.serverName = reply.expectCN;
  in.traceId = trace;
  // Zero from the service means it named no budget. With 1500 configured, a reply of 0 gives 1500
  // and a reply of 800 gives 800.
  in.budgetMs = reply.raceBudgetMs != 0 ? reply.raceBudgetMs : configuredBudgetMs;
  in.holdMs = kHoldMs;
  in.relay = reply.relay;
  in.relays = reply.relays;
  size_t offered = 0;
  // Relay slots can be empty, so only those marked present are counted. The line is logged from
  // two upwards, when the race has a choice to make.
  for (const auto& r : reply.relays)
    offered += r.present ? 1 : 0;
  if (offered > 1)
    Log::Write(kTag, "relay candidates offered=%zu tr=%s", offered, trace.c_str());
  return in;
}

// Publishes this end's reflexive address through the rendezvous service while a race runs: the
// prewarmed mapping at once, then what the STUN answers on the race socket say (a mapping that
// drifted from the prewarmed one too; the same one again is only confirmed).
class ReflexivePublisher {
public:
  ReflexivePublisher(Rendezvous::RendezvousClient& rendezvous, Rendezvous::Bytes16 sessionId,
                     Ice::GatherConfig gather)
      : rendezvous_(rendezvous), sessionId_(sessionId), gatherer_(std::move(gather)) {}

  // The address is remembered only if the send succeeded. After a failed send the port stays 0, so
  // the same address found later by STUN is sent as new and not merely confirmed.
  void PublishPrewarmed(const Candidate& candidate) {
    Rendezvous::CandidatesMessage m{sessionId_, {candidate}};
    const bool ok = rendezvous_.SendCandidates(m).IsOk();
    if (ok) {
      publishedIp_ = candidate.ip;
      publishedPort_ = candidate.port;
    }
    Log::Write(kRdvTag, "candidates sent kind=reflexive addr=%s:%u source=prewarm ok=%d",
               candidate.ip.c_str(), static_cast<unsigned>(candidate.port), ok ? 1 : 0);
  }
  void Start(Net::DatagramSocket& socket) { gatherer_.Start(socket); }

  // The race's stray datagrams: true when it was a STUN answer of ours.
  bool OnStray(const uint8_t* data, size_t length) {
    Ice::Candidate found;
    // False leaves the datagram to the race, since the gatherer did not recognise it as an answer
    // to its own request.
    if (!gatherer_.OnDatagram(data, length, found))
      return false;
    // An address text without a colon is taken as IPv4. Only such an address is compared with the
    // prewarmed one.
    const bool v4 = found.ip.find(':') == std::string::npos;
    // With port 40000 published from the prewarm, an answer naming the same address and port is
    // only logged. The same address with port 40001 falls through and is sent, because the peer
    // would otherwise aim at a mapping that is no longer in use.
    if (publishedPort_ != 0 && v4 && found.port == publishedPort_ && found.ip == publishedIp_) {
      Log::Write(kRdvTag, "candidates confirmed kind=reflexive addr=%s:%u source=prewarm",
                 found.ip.c_str(), static_cast<unsigned>(found.port));
      return true;
    }
    Rendezvous::CandidatesMessage m{sessionId_,
                                    {Candidate{found.kind, found.ip, found.port, found.prio}}};
    // The remembered address is not replaced here, so later answers are still compared with the
    // prewarmed one. The log shows drifted=1 only for an IPv4 answer after a published prewarm;
    // without one, or for IPv6, it shows 0.
    const bool ok = rendezvous_.SendCandidates(m).IsOk();
    Log::Write(kRdvTag, "candidates sent kind=reflexive addr=%s:%u ok=%d drifted=%d",
               found.ip.c_str(), static_cast<unsigned>(found.port), ok ? 1 : 0,
               v4 && publishedPort_ != 0 ? 1 : 0);
    return true;
  }

private:
  Rendezvous::RendezvousClient& rendezvous_;
  const Rendezvous::Bytes16 sessionId_;
  Ice::CandidateGatherer gatherer_;
  std::string publishedIp_;
  // Zero means that no prewarmed address has been published.
  uint16_t publishedPort_ = 0;
};

} // namespace

// Can be called from another thread while Resume is at any step. It records the cancel, stops a
// race that is running and wakes a wait on the service, so whichever step is in progress ends
// early.
void RenewalCancel::Cancel() {
  std::shared_ptr<Rendezvous::RendezvousClient> client;
  {
    MutexLock lock(mutex_);
    cancelled_ = true;
    flag_.store(true);
    // The race is a local of RunClientRace, which withdraws it through SetRace(nullptr) under this
    // same mutex. Holding the lock across the call keeps the race from being destroyed in the
    // middle of it.
    if (race_ != nullptr)
      race_->Cancel();
    // The copy keeps the client alive after the lock is dropped, even if Resume withdraws it
    // meanwhile. The waiters are then woken without holding the mutex, which a woken thread needs
    // for Cancelled().
    client = client_;
  }
  // Ends the renewal's own wait for its reply; others on the connection go on undisturbed.
  if (client)
    client->WakeWaiters();
}

bool RenewalCancel::Cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

// Closes the gap between a cancel and the registration of the race: if the cancel came first, the
// race is cancelled here, before it runs. Null withdraws the race and must be set before the
// object goes away.
void RenewalCancel::SetRace(Ice::PathRace* race) {
  MutexLock lock(mutex_);
  race_ = race;
  if (race_ != nullptr && cancelled_)
    race_->Cancel();
}

// Unlike SetRace, this does not act on an earlier cancel. Resume therefore checks Cancelled()
// again after registering the client and before it waits on the service.
void RenewalCancel::SetRendezvous(std::shared_ptr<Rendezvous::RendezvousClient> client) {
  MutexLock lock(mutex_);
  client_ = std::move(client);
}

// Compares the host named in the reply with the one asked for, as UUID text against raw bytes. A
// reply for a different machine stops the attempt before any path to that machine is tried.
Status Transport::CheckAssignedHost(const std::string& assigned,
                                    const std::array<uint8_t, 16>& machineId) {
  if (Encoding::UuidTextMatches(assigned, machineId.data()))
    return Status::Ok();
  return Status(ErrorCode::assigned_host_mismatch, "rendezvous assigned " + assigned +
                                                       " but the client asked for " +
                                                       Encoding::UuidText(machineId.data()));
}

// Runs on the caller's thread from the hello through the race to a started session. Past the role
// check, each failure is both returned and stored with SetLastError. The result of the race is
// reported to the service whether it succeeded or not.
Result<std::shared_ptr<Session>> Transport::Connect(std::string_view sessionToken,
                                                    const std::string& machineId) {
  if (role_ == Role::host)
    return Status(ErrorCode::invalid_arg, "Connect is the client entry point");
  std::array<uint8_t, 16> machine{};
  if (!Encoding::ParseUuid(machineId, machine.data())) {
    SetLastError(ErrorCode::invalid_arg, "target host id is not a machineUuid");
    return Status(ErrorCode::invalid_arg, "target host id is not a machineUuid");
  }
  {
    // Done before the handlers are installed and the hello is sent, so leftovers from an earlier
    // connect are dropped and nothing that belongs to this one is. The machine id is read again by
    // StartSession and AttachHead.
    MutexLock lock(stateMutex_);
    requestedMachineId_ = machine;
    earlyCandidates_.clear();
  }
  // Both handlers are in place before the connection is opened, so a message that arrives right
  // after it finds a receiver.
  rendezvous_->SetCandidatesHandler(
      [this](const Rendezvous::CandidatesMessage& m) { OnPeerCandidates(m); });
  // The service can end a session at any time; without this the session would run on.
  rendezvous_->SetSessionCloseHandler(
      [this](const Rendezvous::SessionCloseMessage& m) { OnSessionClose(m); });
  if (!rendezvous_->IsConnected()) {
    Status s = rendezvous_->Connect();
    if (!s.IsOk()) {
      SetLastError(s.code, s.detail);
      return s;
    }
  }
  // Kept in the object because RunClientRace compares it with each assignment, including those for
  // attached heads and renewals, where the session token is no longer at hand.
  const std::string tenant = Trust::TenantIdFromSessionToken(sessionToken);
  {
    MutexLock lock(stateMutex_);
    tokenTenant_ = tenant;
  }
  // An unreadable tenant does not stop the connect. CheckTenant still runs later, with an empty
  // token tenant.
  if (tenant.empty())
    Log::Write(kTag, "session token names no sl.tenantId the client can read; D11 not applied");

  Rendezvous::ClientHello hello;
  hello.token.assign(sessionToken.data(), sessionToken.size());
  hello.target = machine;
  hello.caps = Trust::ClientCaps(kClientCapBits);
  hello.ver = Rendezvous::kClientProtocolVersion;
  hello.pref = static_cast<uint8_t>(PathPreference());
  auto reply = rendezvous_->ClientHello(hello);
  // Wipes this request's copy of the token as soon as the call returns, before the reply is looked
  // at, so the error path is covered too. The caller's own buffer is not touched.
  Crypto::SecureZero(hello.token.data(), hello.token.size());
  if (!reply.Ok()) {
    SetLastError(reply.Code(), reply.GetStatus().detail);
    return reply.GetStatus();
  }
  // The session's own, for its renewal alone: any way out of here without a session wipes it,
  // and the session's close lets go of it.
  auto ticket = std::make_shared<Ice::ResumeTicketStore>();
  if (!reply->resumeTicket.empty()) {
    // A ticket that does not parse leaves the store empty and the connect goes on. The session
    // then works as usual, but a later Resume ends with token_expired.
    auto parsed = Ice::ResumeTicket::Parse(reply->resumeTicket);
    if (parsed.Ok())
      ticket->Set(*parsed);
  }

  // Take over the prewarm socket and its mapping.
  StopKeeper();
  // On the heap: every connection of the race keeps the socket's address for the session's life.
  std::unique_ptr<Net::UdpSocket> socket;
  std::optional<Candidate> mapping;
  {
    // Socket and mapping are taken together under the lock and cleared, so one prewarmed mapping
    // serves one connect and is never published for a different socket.
    MutexLock lock(prewarmMutex_);
    if (mappingKnown_)
      mapping = mapping_;
    mappingKnown_ = false;
    if (prewarmSocket_)
      socket = std::make_unique<Net::UdpSocket>(std::move(*prewarmSocket_));
    prewarmSocket_.reset();
  }
  // With the old socket adopted, a new prewarm is started for a later connect. Its result is
  // ignored because this connect no longer depends on it.
  if (socket) {
    Log::Write(kTag, "prewarm adopted local=%u reflexive=%s:%u", socket->LocalPort(),
               mapping ? mapping->ip.c_str() : "none", mapping ? mapping->port : 0u);
    (void)Prewarm();
  } else {
    // Without a prewarmed socket a new one is bound to port 0, which lets the system pick the
    // port. No mapping is known then, so the reflexive address comes only from STUN answers during
    // the race.
    socket = std::make_unique<Net::UdpSocket>();
    Status s = socket->OpenDualStack();
    if (s.IsOk())
      s = socket->Bind(0);
    if (!s.IsOk()) {
      SetLastError(s.code, s.detail);
      return s;
    }
  }

  std::shared_ptr<const Bind::SessionBinding> binding;
  std::shared_ptr<Pref::PathPreference> preference;
  // Fills binding and preference for StartSession. The null argument is the cancel object, which
  // only a renewal has.
  auto outcome = RunClientRace(*reply, machine, *socket, binding, preference, mapping, nullptr,
                               SessionClock());

  // Comes before the error check so that failures are reported too, and before the outcome is
  // moved into the session.
  ReportSessionResult(reply->sessionId, outcome);

  if (!outcome.Ok()) {
    SetLastError(outcome.Code(), outcome.GetStatus().detail);
    return outcome.GetStatus();
  }
  auto session = StartSession(*reply, std::move(socket), std::move(outcome).Value(),
                              std::move(binding), std::move(preference), std::move(ticket));
  if (!session.Ok())
    SetLastError(session.Code(), session.GetStatus().detail);
  return session;
}

// A win reports the path kind as both winning mode and actual preference. A failure reports
// no_path with the error's name and leaves the mode at its default. A failed send is ignored,
// since the report must not change the result of the connect.
void Transport::ReportSessionResult(const std::array<uint8_t, 16>& sessionId,
                                    const Result<Ice::RaceOutcome>& outcome) {
  Rendezvous::SessionResult result;
  result.sessionId = sessionId;
  result.prefRequested = static_cast<uint8_t>(PathPreference());
  if (outcome.Ok()) {
    result.winMode = static_cast<uint8_t>(outcome->pathKind);
    result.prefActual = result.winMode;
    result.prefReason = outcome->reason;
    result.ttfbMs = outcome->ttfbMs;
  } else {
    result.prefReason = "no_path";
    result.errorCode = ErrorCodeName(outcome.Code());
  }
  (void)rendezvous_->SendSessionResult(result);
}

// Opens a further session under an existing parent, reusing the rendezvous connection and the
// machine id stored by Connect. From the reply on it follows the same race and report as Connect,
// but gets neither a resume ticket nor a renewal.
Result<std::shared_ptr<Session>> Transport::AttachHead(const std::array<uint8_t, 16>& parent,
                                                       uint32_t headIndex) {
  if (role_ == Role::host)
    return Status(ErrorCode::invalid_arg, "AttachHead is the client entry point");
  std::array<uint8_t, 16> machine;
  {
    MutexLock lock(stateMutex_);
    machine = requestedMachineId_;
  }
  // A head rides on the connection of a preceding connect; it never dials on its own.
  if (!rendezvous_ || !rendezvous_->IsConnected()) {
    Status s(ErrorCode::closed, "no rendezvous connection to attach a head on");
    SetLastError(s.code, s.detail);
    return s;
  }
  Rendezvous::SessionAttachRequest request;
  request.parent = parent;
  request.head = static_cast<uint8_t>(headIndex & 0xff);
  request.caps = Trust::ClientCaps(kClientCapHeads);
  request.ver = Rendezvous::kClientProtocolVersion;
  request.pref = static_cast<uint8_t>(PathPreference());
  auto reply = rendezvous_->AttachSession(request);
  if (!reply.Ok()) {
    SetLastError(reply.Code(), reply.GetStatus().detail);
    return reply.GetStatus();
  }
  // Its own socket: the prewarm socket stays for the next connect.
  auto socket = std::make_unique<Net::UdpSocket>();
  Status s = socket->OpenDualStack();
  if (s.IsOk())
    s = socket->Bind(0);
  if (!s.IsOk()) {
    SetLastError(s.code, s.detail);
    return s;
  }
  std::shared_ptr<const Bind::SessionBinding> binding;
  std::shared_ptr<Pref::PathPreference> preference;
  auto outcome = RunClientRace(*reply, machine, *socket, binding, preference, std::nullopt, nullptr,
                               SessionClock());
  ReportSessionResult(reply->sessionId, outcome);
  if (!outcome.Ok()) {
    SetLastError(outcome.Code(), outcome.GetStatus().detail);
    return outcome.GetStatus();
  }
  // Read now because the outcome is moved into the session below, while the log line after it
  // still needs both values.
  const PathKind kind = outcome->pathKind;
  const uint32_t ttfb = outcome->ttfbMs;
  auto session = StartSession(*reply, std::move(socket), std::move(outcome).Value(),
                              std::move(binding), std::move(preference), nullptr, true);
  if (!session.Ok()) {
    SetLastError(session.Code(), session.GetStatus().detail);
    return session;
  }
  Log::Write(kRdvTag, "head %u attached path=%s ttfb=%ums", headIndex, PathKindName(kind), ttfb);
  return session;
}

namespace {

// The race's connection as the session drives it; a standby still has its proof to run.
std::unique_ptr<SessionConnection>
ToSessionConnection(std::unique_ptr<Ice::AttemptConnection> attempt,
                    std::optional<Bind::BindingProof> proof) {
  // A null attempt also gives null here, so one test covers both a missing connection and one of
  // another type.
  auto* ours = dynamic_cast<Ice::QuicAttemptConnection*>(attempt.get());
  if (ours == nullptr)
    return nullptr;
  std::unique_ptr<QuicPathWrapper> wrapper;
  // Release hands over the connection and fills in its wrapper. The emptied attempt object is
  // destroyed on return without taking the connection with it.
  std::unique_ptr<QuicConnection> quic = ours->Release(wrapper);
  if (!quic)
    return nullptr;
  // The winner comes without a proof. A standby brings one along, and the session connection is
  // then built to run it.
  if (proof)
    return std::make_unique<QuicSessionConnection>(std::move(wrapper), std::move(quic),
                                                   std::move(*proof));
  return std::make_unique<QuicSessionConnection>(std::move(wrapper), std::move(quic));
}

// Moves everything the race produced, together with the socket, into one owner. The quic member
// may end up null when the connection cannot be converted, and StartSession tests for that.
SessionPaths PathsOf(std::unique_ptr<Net::DatagramSocket> socket, Ice::RaceOutcome outcome) {
  SessionPaths paths;
  paths.socket = std::move(socket);
  paths.relay = std::move(outcome.relayPath);
  paths.quic = ToSessionConnection(std::move(outcome.quic), std::nullopt);
  paths.standbyRelay = std::move(outcome.standbyRelay);
  if (outcome.standbyQuic)
    paths.standbyQuic =
        ToSessionConnection(std::move(outcome.standbyQuic), std::move(outcome.standbyProof));
  paths.pathKind = outcome.pathKind;
  paths.leftover = std::move(outcome.pending);
  return paths;
}

} // namespace

Result<std::shared_ptr<Session>>
Transport::StartSession(const Rendezvous::ClientHelloOk& reply,
                        std::unique_ptr<Net::UdpSocket> socket, Ice::RaceOutcome outcome,
                        std::shared_ptr<const Bind::SessionBinding> binding,
                        std::shared_ptr<Pref::PathPreference> preference,
                        std::shared_ptr<Ice::ResumeTicketStore> ticket, bool head) {
  SessionOptions options;
  options.role = Role::client;
  // A hostCaps of 0x410 has the 0x400 bit and gives true; 0x10 alone gives false.
  options.coordinated = (reply.hostCaps & kHostCapCoordinatedFailover) != 0;
  {
    MutexLock lock(stateMutex_);
    options.startThread = sessionThreadStarter_;
    options.clock = sessionClock_;
  }
  SessionPaths paths = PathsOf(std::move(socket), std::move(outcome));
  if (!paths.quic)
    return Status(ErrorCode::internal, "the race's connection cannot carry a session");
  auto session = std::make_shared<Session>(reply.sessionId, TraceId(), std::move(paths), options);
  EnableDirectUpgrade(session, preference, GatherConfigOf(), std::move(binding));
  // The connections were made from this context, and a head may outlive the client object, so the
  // session is given the context as well.
  session->KeepAlive(quicContext_);
  if (head) {
    // A head lives until the app frees it: no renewal (it would call into this client object,
    // which may be gone by then) and not in the list the client's Close ends.
    Status started = session->Start({});
    if (!started.IsOk())
      return started;
    return session;
  }
  // Copied into the renewal below, because a later Connect overwrites the stored id. The session
  // must renew towards the host it was made for.
  std::array<uint8_t, 16> machine;
  {
    MutexLock lock(stateMutex_);
    machine = requestedMachineId_;
  }
  // Runs on the session's I/O thread when no path is left.
  auto cancel = std::make_shared<RenewalCancel>();
  // The lambda owns the ticket store and holds the client as a plain pointer, so the client must
  // still exist whenever a renewal runs.
  session->SetRenewal(
      [this, machine, cancel, ticket = std::move(ticket)](
          std::array<uint8_t, 16>& id, const Clock& clock) -> Result<SessionPaths> {
        std::unique_ptr<Net::DatagramSocket> socket;
        std::shared_ptr<const Bind::SessionBinding> binding;
        auto resumed = Resume(id, machine, *ticket, socket, binding, cancel.get(), &clock);
        if (!resumed.Ok())
          return resumed.GetStatus();
        SessionPaths paths = PathsOf(std::move(socket), std::move(resumed).Value());
        // The new session id and secret make a new binding, which travels with the new paths so
        // that the session stops using the old one.
        paths.binding = std::move(binding);
        return paths;
      },
      [cancel] { cancel->Cancel(); });
  Status started = session->Start({});
  if (!started.IsOk())
    return started;
  // Only a session that started is listed, so a failed start leaves nothing behind for Close.
  MutexLock lock(stateMutex_);
  sessions_.push_back(session);
  return session;
}

// Trades the stored ticket for a new assignment and races again on a new socket. The session id
// and socket slot are written only at the very end, so a failed or cancelled renewal leaves the
// caller's values as they were. The ticket store is the exception: it takes a new ticket as soon
// as the service sends one.
Result<Ice::RaceOutcome> Transport::Resume(std::array<uint8_t, 16>& sessionId,
                                           const std::array<uint8_t, 16>& machineId,
                                           Ice::ResumeTicketStore& ticketStore,
                                           std::unique_ptr<Net::DatagramSocket>& socketSlot,
                                           std::shared_ptr<const Bind::SessionBinding>& binding,
                                           RenewalCancel* cancel, const Clock* clock) {
  const Status cancelled(ErrorCode::closed, "renewal cancelled by close");
  if (cancel != nullptr && cancel->Cancelled())
    return cancelled;
  Ice::ResumeTicket ticket;
  if (!ticketStore.Get(ticket))
    return Status(ErrorCode::token_expired, "no resume ticket held for this session");
  // Null when the caller passed no cancel object. Otherwise each blocking call on the service
  // below gets the flag, to give up early.
  const std::atomic<bool>* givenUp = cancel != nullptr ? cancel->Flag() : nullptr;
  if (cancel != nullptr)
    cancel->SetRendezvous(rendezvous_);
  // Every step that waits on the service gives up at once when the session closes, and a close
  // that came between the steps is seen before the next one starts.
  if (!rendezvous_->IsConnected()) {
    Status s = rendezvous_->Connect(givenUp);
    if (!s.IsOk() || (cancel != nullptr && cancel->Cancelled())) {
      ticket.Wipe();
      // If the connect succeeded but a close came meanwhile, the result is the cancel; a failed
      // connect keeps its own error.
      return s.IsOk() ? cancelled : s;
    }
  }
  NewTraceId("");
  Rendezvous::ResumeRequest request;
  // The request now holds the only local copy of the ticket text. It is wiped on both ways out:
  // after a failed reconnect and right after the resume call.
  request.ticket = ticket.text;
  ticket.Wipe();
  request.caps = Trust::ClientCaps(kClientCapBits);
  request.pref = static_cast<uint8_t>(PathPreference());
  // A fresh connection, so that its upgrade request carries the new trace id.
  rendezvous_->Disconnect();
  // Checked before dialling, so that a close during the disconnect does not open a new connection,
  // and again afterwards for a close during the dial.
  Status s = cancel != nullptr && cancel->Cancelled() ? cancelled : rendezvous_->Connect(givenUp);
  if (!s.IsOk() || (cancel != nullptr && cancel->Cancelled())) {
    Crypto::SecureZero(request.ticket.data(), request.ticket.size());
    if (cancel != nullptr)
      cancel->SetRendezvous(nullptr);
    return s.IsOk() ? cancelled : s;
  }
  auto reply = rendezvous_->Resume(request, givenUp);
  Crypto::SecureZero(request.ticket.data(), request.ticket.size());
  if (cancel != nullptr) {
    // No wait on the service follows, so the client is withdrawn. The cancel is then tested before
    // the reply, so an interrupted wait is reported as a close and not as a service error.
    cancel->SetRendezvous(nullptr);
    if (cancel->Cancelled())
      return cancelled;
  }
  if (!reply.Ok())
    return reply.GetStatus();
  // Stored before the socket is opened and the race runs, so a renewal that fails later still
  // leaves the newest ticket for another try. One that does not parse leaves the previous ticket
  // in place.
  if (!reply->resumeTicket.empty()) {
    auto fresh = Ice::ResumeTicket::Parse(reply->resumeTicket);
    if (fresh.Ok())
      ticketStore.Set(*fresh);
  }
  auto socket = OpenRenewalSocket();
  if (!socket.Ok())
    return socket.GetStatus();
  // The renewed session goes on with the preference it had; this race's copy only ranks.
  std::shared_ptr<Pref::PathPreference> preference;
  auto outcome =
      RunClientRace(*reply, machineId, **socket, binding, preference, std::nullopt, cancel, clock);
  if (!outcome.Ok())
    return outcome.GetStatus();
  // A close can arrive just as the race is won. The outcome is then dropped, and its connections
  // with it.
  if (cancel != nullptr && cancel->Cancelled())
    return cancelled;
  sessionId = reply->sessionId;
  socketSlot = std::move(socket).Value();
  return outcome;
}

const Clock* Transport::SessionClock() const {
  MutexLock lock(stateMutex_);
  return sessionClock_;
}

Result<std::unique_ptr<Net::DatagramSocket>> Transport::OpenRenewalSocket() {
  // The opener is copied under the lock and called outside it, so opening a socket never blocks
  // other users of the state, and the opener may take the lock itself.
  SocketOpener open;
  {
    MutexLock lock(stateMutex_);
    open = renewalSocket_;
  }
  if (open)
    return open();
  auto socket = std::make_unique<Net::UdpSocket>();
  // The bind is skipped when the open fails. Either failure becomes the same network error,
  // without the detail of the first status.
  if (!socket->OpenDualStack().IsOk() || !socket->Bind(0).IsOk())
    return Status(ErrorCode::network, "cannot reopen the media socket");
  return std::unique_ptr<Net::DatagramSocket>(std::move(socket));
}

// The assignment checks, the host's verifier, then the race itself with this end's reflexive
// address published while it runs.
Result<Ice::RaceOutcome> Transport::RunClientRace(
    const Rendezvous::ClientHelloOk& reply, const std::array<uint8_t, 16>& machineId,
    Net::DatagramSocket& socket, std::shared_ptr<const Bind::SessionBinding>& binding,
    std::shared_ptr<Pref::PathPreference>& preference,
    const std::optional<Candidate>& prewarmCandidate, RenewalCancel* cancel, const Clock* clock) {
  const std::string trace = TraceId();
  // The expected certificate name doubles as the assigned machine's UUID. This check, the tenant
  // check and the trust check all come before the race is built, so a refused assignment sends
  // nothing to the host.
  Status assigned = CheckAssignedHost(reply.expectCN, machineId);
  if (!assigned.IsOk()) {
    Log::Write(kTag, "assignment refused reason=%s %s tr=%s", ErrorCodeName(assigned.code),
               assigned.detail.c_str(), trace.c_str());
    return assigned;
  }
  std::string tokenTenant;
  PathPreferenceMode mode;
  {
    // Taken once under the lock, so the preference object and the direct-path switch below work
    // from the same mode even if the setting changes during the race.
    MutexLock lock(stateMutex_);
    tokenTenant = tokenTenant_;
    mode = config_.pathPreference;
  }
  auto trustCache = GetTrustCache();
  if (Status tenant = CheckTenant(reply, tokenTenant, *trustCache, trace); !tenant.IsOk())
    return tenant;
  auto verifier = MakeHostVerifier(reply, *trustCache, trace);
  if (!verifier.Ok())
    return verifier.GetStatus();

  // Built from the session id and the binding bytes in the reply, and handed back so that the
  // caller can give the session the same binding the race used.
  binding = std::make_shared<Bind::SessionBinding>(reply.sessionId.data(), reply.bind.data());
  Ice::QuicAttemptDriver driver(*quicContext_, MakeVerifyHook(*verifier));
  // The rendezvous's own choice applies only while the user left the preference on auto.
  preference = std::make_shared<Pref::PathPreference>(mode);
  // The bound keeps the cast within the known modes: a value of 2 is adopted, while 7 is ignored
  // and the user's mode stands.
  if (reply.hasPref && reply.pref <= 3)
    preference->Adopt(static_cast<PathPreferenceMode>(reply.pref));
  Ice::PathRaceInputs in =
      RaceInputs(reply, driver, socket, clock, binding, preference, trace, config_.raceBudgetMs);
  // Follows the user's mode alone. A relay preference adopted from the service is passed on in the
  // preference object but does not switch the direct path off.
  in.directDisabled = mode == PathPreferenceMode::relay || mode == PathPreferenceMode::relay_tcp;
  // Saved because the inputs are moved into the race on the next line.
  const bool directDisabled = in.directDisabled;
  Ice::PathRace race(std::move(in));
  // Registered before this end's address goes out, and removed after Run returns, because the race
  // is a local and its pointer must not stay in the table.
  RegisterRace(reply.sessionId, &race);

  ReflexivePublisher publisher(*rendezvous_, reply.sessionId, RaceGatherConfig(reply));
  // With direct paths disabled, neither the prewarmed mapping nor a STUN request goes out, so this
  // end's reflexive address is not given to the peer.
  if (prewarmCandidate && !directDisabled)
    publisher.PublishPrewarmed(*prewarmCandidate);
  if (!directDisabled)
    publisher.Start(socket);
  // The handler refers to the local publisher, which outlives the Run call below.
  race.SetStrayHandler([&publisher](const uint8_t* data, size_t length, const Net::Address&) {
    return publisher.OnStray(data, length);
  });

  // If the session was closed before this point, SetRace cancels the race at once and Run starts
  // already cancelled.
  if (cancel != nullptr)
    cancel->SetRace(&race);
  auto outcome = race.Run();
  if (cancel != nullptr)
    cancel->SetRace(nullptr);
  UnregisterRace(reply.sessionId);
  return outcome;
}

// The service's STUN server for this race, kept for the session's later gathers; the configured
// one when it names none.
Ice::GatherConfig Transport::RaceGatherConfig(const Rendezvous::ClientHelloOk& reply) {
  // An empty name leaves the stored configuration alone, so a server stored from an earlier reply
  // remains in use.
  if (reply.stunHost.empty())
    return GatherConfigOf();
  MutexLock lock(stateMutex_);
  config_.stunHost = reply.stunHost;
  config_.stunPort = reply.stunPort;
  return Ice::GatherConfig{reply.stunHost, reply.stunPort, 500};
}

} // namespace Quorvane::Transport
