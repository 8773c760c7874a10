/*
 * Carries each attempt of a connection race from its start to ready or failed. Relay attempts say
 * hello to the relay and start QUIC at once; direct ones first wait for their puncher and start
 * QUIC from the tick that finds the path open. TickAttempt is the state machine: punching,
 * connecting, binding, then ready for a client, or bound and then ready for a host. Failures
 * inside a started attempt go through FailAttempt, which records the reason and aborts the
 * connection. HandleStrayProbe can redirect a punching attempt to an address the peer turned out
 * to use.
 */
#include "transport/ice/RaceAttempt.h"

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Ice {
namespace {

constexpr const char* kTag = "TransportRace";
// Fewest bytes that must remain from an offset before it is tested as the start of an application
// frame.
constexpr size_t kFrameHeaderMin = 20;

const char* SideName(Role role) {
  return role == Role::host ? "host" : "client";
}

} // namespace

// Each copy of an entry wipes its own secret when it goes.
RaceRelay::~RaceRelay() {
  Crypto::SecureZero(secret, sizeof(secret));
}
// Members go in reverse order: the connection before the relay path it seals with.
RaceAttempt::~RaceAttempt() = default;

void StartRelayAttempts(RaceContext& race, uint64_t now) {
  // Gates the whole list: without this flag even a filled race.relays is ignored.
  if (!race.relay.present) {
    race.relayReason = "unavailable";
    return;
  }
  // Pointers into the race stay valid during the loop, because starting an attempt adds to
  // race.attempts and not to race.relays.
  std::vector<const RaceRelay*> entries;
  if (race.relays.empty()) {
    entries.push_back(&race.relay);
  } else {
    for (const RaceRelay& r : race.relays)
      entries.push_back(&r);
  }
  size_t started = 0;
  for (const RaceRelay* r : entries)
    if (StartRelayAttempt(race, *r, now))
      ++started;
  if (started == 0 && race.relayReason == nullptr)
    race.relayReason = "unresolvable";
  if (entries.size() > 1)
    Log::Write(kTag, "relay candidates started=%zu of=%zu tr=%s", started, entries.size(),
               race.traceId.c_str());
}

bool StartRelayAttempt(RaceContext& race, const RaceRelay& relay, uint64_t now) {
  Net::Address address;
  // IPv4 first; a relay published only with an IPv6 address is reached over an IPv6 socket.
  bool resolved = address.Resolve(relay.host, relay.port, false);
  // An IPv6 address is of use only if the race's socket can send to it, so the second lookup is
  // skipped for an IPv4 socket.
  if (!resolved && race.socket != nullptr && race.socket->IsV6())
    resolved = address.Resolve(relay.host, relay.port, true);
  if (!resolved) {
    race.relayReason = "unresolvable";
    Log::Write(kTag, "relay attempt skipped reason=unresolvable host=%s", relay.host.c_str());
    return false;
  }
  auto attempt = std::make_unique<RaceAttempt>();
  attempt->kind = PathKind::relay_udp;
  attempt->peer = address;
  attempt->relayPath =
      std::make_unique<RelayPath>(race.sessionId, relay.secret, static_cast<uint8_t>(race.role),
                                  relay.host, relay.port, relay.name, relay.site);
  // Goes out before the first QUIC packet so that the relay can learn this end's address first. A
  // failed hello doesn't stop the attempt.
  SendRelayHello(race, *attempt, now);
  // On failure the attempt is destroyed here and never reaches race.attempts; only successfully
  // started ones are listed.
  if (!StartQuic(race, *attempt, now))
    return false;
  Log::Write(kTag, "relay attempt started endpoint=%s:%u tr=%s", relay.host.c_str(),
             static_cast<unsigned>(relay.port), race.traceId.c_str());
  race.attempts.push_back(std::move(attempt));
  return true;
}

void SendRelayHello(RaceContext& race, RaceAttempt& attempt, uint64_t now) {
  // Marks the time of the try, whether or not the hello gets out.
  attempt.lastHelloMs = now;
  if (!attempt.relayPath)
    return;
  std::vector<uint8_t> hello;
  // Evaluated left to right: nothing is sent if sealing fails or the race has no socket.
  const bool sent = attempt.relayPath->SealHello(hello, now) && race.socket != nullptr &&
                    race.socket->SendTo(hello.data(), hello.size(), attempt.peer);
  if (!sent)
    Log::Write(kTag, "relay hello send failed endpoint=%s:%u tr=%s",
               attempt.relayPath->Host().c_str(), static_cast<unsigned>(attempt.relayPath->Port()),
               race.traceId.c_str());
}

// Builds the connection, sends its first packets and moves the attempt to connecting. On any
// failure the attempt is already marked failed when this returns false, so callers need only stop.
bool StartQuic(RaceContext& race, RaceAttempt& attempt, uint64_t now) {
  if (race.driver == nullptr) {
    FailAttempt(race, attempt, ErrorCode::internal, "quic start");
    return false;
  }
  ConnectionParams params;
  params.socket = race.socket;
  params.peer = attempt.peer;
  params.serverName = &race.serverName;
  // Null for a direct attempt, which leaves the packets unframed.
  params.relayPath = attempt.relayPath.get();
  params.kind = attempt.kind;
  params.server = race.role == Role::host;
  params.clock = race.clock;
  attempt.quic = race.driver->NewConnection(params);
  // Cleared so that no state or buffered bytes of an earlier proof carry over.
  attempt.proof = AttemptProof();
  attempt.proof.role = race.role;
  attempt.proof.binding = race.binding;
  if (!attempt.quic) {
    FailAttempt(race, attempt, ErrorCode::internal, "quic start");
    return false;
  }
  Status s = attempt.quic->Start(now);
  if (!s.IsOk()) {
    FailAttempt(race, attempt, s.code, "quic start");
    return false;
  }
  s = attempt.quic->Flush(now);
  if (!s.IsOk()) {
    FailAttempt(race, attempt, s.code, "quic first flush");
    return false;
  }
  attempt.state = AttemptState::connecting;
  attempt.startedMs = now;
  return true;
}

// Sets the final state before the abort. TickAttempt then leaves the attempt alone.
void FailAttempt(RaceContext& race, RaceAttempt& attempt, ErrorCode code, const char* why) {
  attempt.state = AttemptState::failed;
  attempt.code = code;
  attempt.why = why;
  Log::Write(kTag, "attempt failed path=%s peer=%s code=%s why=%s tr=%s",
             PathKindName(attempt.kind), attempt.peer.ToString().c_str(), ErrorCodeName(code), why,
             race.traceId.c_str());
  // There is no connection yet when punching or building one failed.
  if (attempt.quic)
    attempt.quic->Abort(ErrorCodeName(code));
}

// One call may pass through several states: a path found open starts QUIC and goes on below
// without waiting for the next tick.
void TickAttempt(RaceContext& race, RaceAttempt& attempt, uint64_t now) {
  if (attempt.state == AttemptState::ready || attempt.state == AttemptState::failed)
    return;
  if (attempt.state == AttemptState::punching) {
    if (!attempt.puncher) {
      FailAttempt(race, attempt, ErrorCode::internal, "no puncher");
      return;
    }
    attempt.puncher->Tick(now);
    // While the path isn't open, only an exhausted puncher ends the attempt; otherwise the next
    // tick tries again.
    if (!attempt.puncher->IsPunched()) {
      if (attempt.puncher->State() == PunchState::exhausted)
        FailAttempt(race, attempt, ErrorCode::host_unreachable, "punch exhausted");
      return;
    }
    if (!StartQuic(race, attempt, now))
      return;
  }
  if (!attempt.quic)
    return;
  AttemptConnection& quic = *attempt.quic;
  // Checked before anything is sent. A refused certificate is the more exact reason, so it wins
  // over host_unreachable when both apply.
  if (quic.IsClosed()) {
    const ErrorCode verify = quic.VerifyError();
    FailAttempt(race, attempt, verify != ErrorCode::ok ? verify : ErrorCode::host_unreachable,
                "connection closed");
    return;
  }
  (void)quic.Flush(now);
  // Applied in order, so the last address reported becomes the peer and each log line shows the
  // step from the one before.
  for (const Net::Address& to : quic.TakePeerMigrations()) {
    ++race.migrated;
    Log::Write(kTag, "attempt peer migrated path=%s from=%s to=%s tr=%s",
               PathKindName(attempt.kind), attempt.peer.ToString().c_str(), to.ToString().c_str(),
               race.traceId.c_str());
    attempt.peer = to;
  }
  // The proof needs an established connection. A certificate verdict fails the attempt here even
  // if the connection hasn't closed yet.
  if (!quic.IsEstablished()) {
    if (quic.VerifyError() != ErrorCode::ok)
      FailAttempt(race, attempt, quic.VerifyError(), "certificate rejected");
    return;
  }
  if (attempt.state == AttemptState::connecting || attempt.state == AttemptState::binding) {
    const ProofStatus status = race.driver->StepProof(attempt.proof, quic, now);
    if (status == ProofStatus::pending) {
      attempt.state = AttemptState::binding;
    } else if (status == ProofStatus::failed) {
      FailAttempt(race, attempt, attempt.proof.code, attempt.proof.why);
      return;
    } else {
      // The host can't yet tell whether the client will use this path, so it waits for a first
      // frame; the client has no such wait.
      attempt.state = race.role == Role::host ? AttemptState::bound : AttemptState::ready;
      Log::Write(kTag, "attempt bound path=%s peer=%s side=%s tr=%s", PathKindName(attempt.kind),
                 attempt.peer.ToString().c_str(), SideName(race.role), race.traceId.c_str());
    }
  }
  // A separate test and not an else, so a host that became bound just above looks for its frame in
  // the same tick.
  if (attempt.state == AttemptState::bound) {
    std::vector<uint8_t>& buffer = attempt.proof.buffer;
    quic.ReadMain(buffer);
    // Looks for the first offset with a frame and drops what precedes it. With 21 bytes and a
    // frame at offset 1, one byte goes and 20 stay in the proof's buffer for the next reader.
    for (size_t offset = 0; offset + kFrameHeaderMin <= buffer.size(); ++offset) {
      if (race.driver->IsApplicationFrame(buffer.data() + offset, buffer.size() - offset)) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(offset));
        attempt.state = AttemptState::ready;
        break;
      }
    }
  }
}

// Returns true only if the datagram was a peer's punch token and an attempt took over its source
// address.
bool HandleStrayProbe(RaceContext& race, const uint8_t* datagram, size_t length,
                      const Net::Address& from) {
  uint8_t kind = 0;
  const uint8_t* token = nullptr;
  if (!ParsePunchToken(datagram, length, kind, token)) {
    if (IsLegacyPunchPacket(datagram, length)) {
      // Only the first one is logged, later ones are just counted, so a flood can't fill the log.
      if (race.legacyStray++ == 0)
        Log::Write(kTag, "stray probe from=%s form=legacy adopted=no reason=unauthenticated tr=%s",
                   from.ToString().c_str(), race.traceId.c_str());
    }
    return false;
  }
  // Only direct attempts still punching qualify; once QUIC has started, address changes come from
  // the connection itself.
  auto eligible = [](const RaceAttempt& a) {
    return a.kind == PathKind::direct && a.state == AttemptState::punching && a.puncher && !a.quic;
  };
  RaceAttempt* target = nullptr;
  // Attempts that were never redirected come first. With counts 1 and 0 in the list, the second is
  // chosen.
  for (auto& a : race.attempts)
    if (eligible(*a) && a->adoptions == 0) {
      target = a.get();
      break;
    }
  if (target == nullptr)
    for (auto& a : race.attempts)
      if (eligible(*a) && a->adoptions <= 3) {
        target = a.get();
        break;
      }
  if (target == nullptr) {
    ++race.early;
    return false;
  }
  // The tag must check before any attempt is changed; up to here only a candidate was picked.
  if (!race.punchKeys.CheckPeerToken(kind, token)) {
    if (race.rejected++ == 0)
      Log::Write(kTag, "stray probe from=%s form=token adopted=no reason=bad_tag tr=%s",
                 from.ToString().c_str(), race.traceId.c_str());
    return false;
  }
  ++target->adoptions;
  ++race.adopted;
  Log::Write(kTag, "peer-reflexive adopted peer=%s published=%s n=%u tr=%s",
             from.ToString().c_str(), target->peer.ToString().c_str(), target->adoptions,
             race.traceId.c_str());
  // The puncher gets the new peer before the packet, so that it sees the packet as coming from the
  // address it is punching.
  target->peer = from;
  target->puncher->SetPeer(from);
  target->puncher->OnPacket(from, datagram, length);
  return true;
}

} // namespace Quorvane::Transport::Ice
