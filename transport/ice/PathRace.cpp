/*
 * Races direct and relayed connection attempts to one peer and hands the best finished one to the
 * caller, with a relay as standby where there is one. Run is the loop and works once: each turn it
 * takes in queued candidates, waits briefly for one packet, passes it to the attempt it belongs
 * to, advances timers and attempts, and looks for a winner. The loop uses the attempts without a
 * lock. Other threads reach it through the candidate queue and the stray handler, both under
 * mutex_, and through atomics. Finish moves the chosen connections out and aborts the rest; a lost
 * race aborts them all and returns one error code.
 */
#include "transport/ice/PathRace.h"

#include <cstring>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/base/LogLimiter.h"
#include "transport/crypto/Crypto.h"
#include "transport/ice/QuicAttempt.h"

namespace Quorvane::Transport::Ice {
namespace {

constexpr const char* kTag = "TransportRace";
// Also bounds how late a turn notices a due timer, a new candidate or a cancel while the socket is
// silent.
constexpr int kReceiveWaitMs = 5;
// Compared with a strict "more than", so a repeat goes out 250 ms after the last at the earliest.
constexpr uint64_t kRelayHelloEveryMs = 249;

void CopyRelay(const Rendezvous::RelayInfo& from, RaceRelay& to) {
  to.present = from.present != 0;
  to.host = from.host;
  to.port = from.port;
  to.name = from.name;
  to.site = from.site;
  static_assert(sizeof(to.secret) == std::tuple_size_v<Rendezvous::Bytes32>);
  std::memcpy(to.secret, from.secret.data(), sizeof(to.secret));
}

// LostCode treats these codes apart from other failures. A new certificate error has to be listed
// here, or it is reported like an ordinary connection failure.
bool IsCertificateError(ErrorCode code) {
  switch (code) {
  case ErrorCode::cert_untrusted:
  case ErrorCode::cert_cn_mismatch:
  case ErrorCode::cert_tenant_mismatch:
  case ErrorCode::cert_expired:
  case ErrorCode::cert_unexpected:
  case ErrorCode::cert_revoked:
    return true;
  default:
    return false;
  }
}

bool IsRelayed(const RaceAttempt& a) {
  return a.kind != PathKind::direct;
}

// The race loop's side of the real QUIC attempts.
class QuicIo : public RaceConnectionIo {
public:
  bool Receive(AttemptConnection& c, const uint8_t* data, size_t length, const Net::Address& from,
               uint64_t now) override {
    auto* q = Quic(c);
    return q != nullptr && q->Receive(data, length, from, now);
  }
  bool TimerDue(AttemptConnection& c) override {
    auto* q = Quic(c);
    return q != nullptr && q->TimeoutMs() == 0;
  }
  void OnTimeout(AttemptConnection& c) override {
    if (auto* q = Quic(c))
      q->OnTimeout();
  }
  void ResendFirstFlight(AttemptConnection& c, uint64_t now) override {
    if (auto* q = Quic(c))
      q->ResendFirstFlight(now);
  }
  bool OwnsPacket(AttemptConnection& c, const uint8_t* data, size_t length) override {
    auto* q = Quic(c);
    return q != nullptr && q->OwnsPacket(data, length);
  }

private:
  // Gives null for a connection of another type; the methods above then report false or do
  // nothing.
  static QuicConnection* Quic(AttemptConnection& c) {
    auto* ours = dynamic_cast<QuicAttemptConnection*>(&c);
    return ours != nullptr ? &ours->Connection() : nullptr;
  }
};

} // namespace

RaceConnectionIo& QuicRaceIo() {
  // Never destroyed: a race may still run on a worker thread as the process exits (a connect in
  // flight at quit), and the pool that joins that thread is a static made earlier, so destroyed
  // later than this one would be.
  static QuicIo* const io = new QuicIo;
  return *io;
}

// Without a preference each kind scores 0, so ChooseWinner falls back to the order of the
// attempts.
int PreferenceScore(const Pref::PathPreference* preference, PathKind kind) {
  return preference == nullptr ? 0 : preference->Rank(kind);
}

// Compares the winner with the mode asked for: under relay, a relay_udp win is "as_requested" and
// a relay_tcp win is "relay_won_race"; under relay_tcp, a relay_udp win is "tcp_connect_timeout".
const char* PathReason(const Pref::PathPreference* preference, PathKind winner) {
  if (preference == nullptr)
    return "as_requested";
  switch (preference->Mode()) {
  case PathPreferenceMode::automatic:
    return "as_requested";
  case PathPreferenceMode::direct:
    return winner == PathKind::direct ? "as_requested" : "direct_punch_failed";
  case PathPreferenceMode::relay:
    if (winner == PathKind::direct)
      return "direct_won_race";
    return winner == PathKind::relay_tcp ? "relay_won_race" : "as_requested";
  case PathPreferenceMode::relay_tcp:
    if (winner == PathKind::direct)
      return "direct_won_race";
    return winner == PathKind::relay_udp ? "tcp_connect_timeout" : "as_requested";
  }
  return "as_requested";
}

PathRace::PathRace(PathRaceInputs inputs) : inputs_(std::move(inputs)) {
  race_.driver = inputs_.driver;
  race_.socket = inputs_.socket;
  race_.clock = inputs_.clock;
  race_.binding = inputs_.binding;
  race_.role = inputs_.role;
  std::memcpy(race_.sessionId, inputs_.sessionId, sizeof(race_.sessionId));
  race_.serverName = inputs_.serverName;
  race_.traceId = inputs_.traceId;
  // Must come before the wipe below. From then on the secrets in inputs_ are zeros, so later code
  // has to take them from race_.
  CopyRelay(inputs_.relay, race_.relay);
  for (const auto& r : inputs_.relays) {
    if (!r.present)
      continue;
    CopyRelay(r, race_.relays.emplace_back());
  }
  // The secrets now live in the race's own entries, which wipe them.
  Crypto::SecureZero(inputs_.relay.secret.data(), inputs_.relay.secret.size());
  for (auto& r : inputs_.relays)
    Crypto::SecureZero(r.secret.data(), r.secret.size());
}

// Attempts go first: their connections seal through relay paths they own themselves.
PathRace::~PathRace() = default;

void PathRace::SetStrayHandler(StrayHandler handler) {
  MutexLock lock(mutex_);
  strayHandler_ = std::move(handler);
}

void PathRace::AddRemoteCandidate(const Candidate& candidate) {
  if (candidate.kind == CandidateKind::lan)
    return;
  MutexLock lock(mutex_);
  // When the queue is full the newcomer is dropped, not an older entry. It is only counted here;
  // the race loop logs the total.
  if (pending_.size() >= kMaxPending) {
    candidatesDropped_.fetch_add(1);
    return;
  }
  pending_.push_back(candidate);
}

void PathRace::TakePendingCandidates(uint64_t now) {
  std::vector<Candidate> taken;
  {
    // The swap keeps the lock short: parsing, creating punchers and logging run without it, so
    // AddRemoteCandidate is not held up.
    MutexLock lock(mutex_);
    taken.swap(pending_);
  }
  for (const Candidate& c : taken) {
    Net::Address address;
    if (!address.Parse(c.ip, c.port))
      continue;
    if (c.kind == CandidateKind::relay || inputs_.directDisabled)
      continue;
    bool known = false;
    // Both fields start as the same address, and a match on either means the candidate has its
    // attempt. Since attempts are added inside this loop, a duplicate within one batch is found
    // too.
    for (const auto& a : race_.attempts)
      if (a->peer == address || a->published == address)
        known = true;
    if (known)
      continue;
    size_t direct = 0;
    // The state is not looked at, so failed direct attempts in the list use up the limit as well.
    for (const auto& a : race_.attempts)
      direct += a->kind == PathKind::direct ? 1 : 0;
    if (direct >= kMaxDirectAttempts) {
      candidatesDropped_.fetch_add(1);
      continue;
    }
    if (address.IsV6() && !inputs_.socket->IsV6()) {
      Log::Write(kTag, "direct attempt skipped peer=%s reason=no_ipv6_socket tr=%s",
                 address.ToString().c_str(), race_.traceId.c_str());
      continue;
    }
    auto attempt = std::make_unique<RaceAttempt>();
    attempt->kind = PathKind::direct;
    attempt->peer = address;
    attempt->published = address;
    attempt->startedMs = now;
    attempt->puncher = std::make_unique<Puncher>(inputs_.socket, address, &race_.punchKeys);
    // The window ends with the race, not a full budget from now: with a budget of 10000 ms, a
    // candidate taken up 3000 ms in has 7000 ms left to punch.
    attempt->puncher->SetWindowEnd(startMs_ + inputs_.budgetMs);
    Log::Write(kTag, "direct attempt started peer=%s tr=%s", address.ToString().c_str(),
               race_.traceId.c_str());
    race_.attempts.push_back(std::move(attempt));
  }
  const uint64_t dropped = candidatesDropped_.load();
  if (dropped != droppedLogged_) {
    droppedLog_.Write(
        now, "peer candidates dropped: over %zu direct attempts or %zu waiting total=%llu tr=%s",
        kMaxDirectAttempts, kMaxPending, static_cast<unsigned long long>(dropped),
        race_.traceId.c_str());
    droppedLogged_ = dropped;
  }
}

void PathRace::Dispatch(const uint8_t* data, size_t length, const Net::Address& from,
                        uint64_t now) {
  // The sender's address decides first. The puncher sees the packet before QUIC so that it can
  // take its own probes. Failed attempts are skipped, so a packet from their address still gets to
  // the steps below.
  for (auto& a : race_.attempts) {
    if (a->state == AttemptState::failed || !(a->peer == from))
      continue;
    if (a->puncher && a->puncher->OnPacket(from, data, length))
      return;
    if (a->quic)
      inputs_.io->Receive(*a->quic, data, length, from, now);
    // A packet from a live attempt's peer goes no further, even if the connection refused it.
    return;
  }
  if (HandleStrayProbe(race_, data, length, from))
    return;
  StrayHandler handler;
  {
    // Copied so that the handler runs without the lock and may itself call SetStrayHandler or
    // AddRemoteCandidate without a deadlock.
    MutexLock lock(mutex_);
    handler = strayHandler_;
  }
  if (handler && handler(data, length, from))
    return;
  // The sender's address is unknown, but the packet may still belong to a direct connection, as
  // when the peer's address has changed. Ownership is asked first so that a foreign packet is not
  // fed to a connection.
  for (auto& a : race_.attempts) {
    if (a->kind != PathKind::direct || a->state == AttemptState::failed || !a->quic)
      continue;
    if (inputs_.io->OwnsPacket(*a->quic, data, length) &&
        inputs_.io->Receive(*a->quic, data, length, from, now))
      return;
  }
}

RaceAttempt* PathRace::ChooseWinner() const {
  const Pref::PathPreference* pref = inputs_.preference.get();
  RaceAttempt* best = nullptr;
  int bestScore = -1;
  for (const auto& a : race_.attempts) {
    if (a->state != AttemptState::ready)
      continue;
    // Starting from -1 lets a score of 0 win, and the strict comparison leaves a tie with the
    // earlier attempt.
    const int score = PreferenceScore(pref, a->kind);
    if (score > bestScore) {
      best = a.get();
      bestScore = score;
    }
  }
  return best;
}

bool PathRace::ShouldHoldForDirect(uint64_t now) const {
  if (inputs_.holdMs == 0)
    return false;
  const Pref::PathPreference* pref = inputs_.preference.get();
  if (pref != nullptr &&
      PreferenceScore(pref, PathKind::direct) < PreferenceScore(pref, PathKind::relay_udp))
    return false;
  bool directAlive = false;
  bool directProgressing = false;
  bool directExists = false;
  for (const auto& a : race_.attempts) {
    if (a->kind != PathKind::direct)
      continue;
    directExists = true;
    if (a->state == AttemptState::failed)
      continue;
    directAlive = true;
    if (a->quic || (a->puncher && a->puncher->IsPunched()))
      directProgressing = true;
  }
  // A holdStartMs_ of 0 means no hold has begun. With holdMs 500 and a start at 1000 the hold is
  // open through 1499; from 1500 on only a direct attempt that has punched or has a connection
  // prolongs it.
  const bool holdOpen = holdStartMs_ == 0 || now - holdStartMs_ < inputs_.holdMs;
  if (!holdOpen && !directProgressing)
    return false;
  // Run gives up at the deadline even with a relay ready, so the hold ends 5 ms before it, about
  // one receive wait: with a budget of 10000 ms, from 9995 on the relay is taken.
  if (now + 5 >= startMs_ + inputs_.budgetMs)
    return false;
  // With no direct attempt yet, a candidate may still arrive, so waiting is worthwhile; once all
  // direct attempts have failed it is not.
  return directAlive || !directExists;
}

bool PathRace::AllFailed() const {
  // An empty list is not a failure: candidates may still come, and the loop goes on until the
  // deadline.
  if (race_.attempts.empty())
    return false;
  for (const auto& a : race_.attempts)
    if (a->state != AttemptState::failed)
      return false;
  return true;
}

ErrorCode PathRace::LostCode() const {
  const auto& attempts = race_.attempts;
  if (attempts.empty())
    return ErrorCode::host_unreachable;
  // A certificate or binding error is reported only if all attempts ended that way. Otherwise the
  // newest attempt with some other error decides. One cert_expired and one binding_failed, with
  // nothing else, give host_unreachable.
  bool allCert = true;
  bool allBinding = true;
  for (const auto& a : attempts) {
    allCert = allCert && IsCertificateError(a->code);
    allBinding = allBinding && a->code == ErrorCode::binding_failed;
  }
  if (allCert)
    return attempts.front()->code;
  if (allBinding)
    return ErrorCode::binding_failed;
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    const ErrorCode c = (*it)->code;
    if (c != ErrorCode::ok && !IsCertificateError(c) && c != ErrorCode::binding_failed)
      return c;
  }
  return ErrorCode::host_unreachable;
}

void PathRace::LogPunchSummary(PathKind winner) const {
  const RaceAttempt* direct = nullptr;
  const RaceAttempt* relayed = nullptr;
  uint32_t probes = 0;
  for (const auto& a : race_.attempts) {
    if (a->kind == PathKind::direct) {
      // A ready attempt replaces the one noted before, so the summary describes a success where
      // there is one. The probe count is the highest of all direct attempts, not necessarily this
      // one's.
      if (direct == nullptr || a->state == AttemptState::ready)
        direct = a.get();
      if (a->puncher && a->puncher->ProbeCount() > probes)
        probes = a->puncher->ProbeCount();
    } else if (relayed == nullptr || a->state == AttemptState::ready) {
      relayed = a.get();
    }
  }
  std::string punch;
  if (direct == nullptr) {
    punch = "no-candidate";
  } else if (direct->state == AttemptState::failed) {
    punch = std::string(direct->why[0] ? direct->why : "failed") +
            ",probes=" + std::to_string(probes) + ",code=" + ErrorCodeName(direct->code);
  } else if (direct->state == AttemptState::ready) {
    punch = "punched,probes=" + std::to_string(probes);
  } else {
    punch = "unfinished,probes=" + std::to_string(probes);
  }
  std::string relay;
  if (relayed == nullptr) {
    relay = race_.relayReason != nullptr ? race_.relayReason : "not-started";
  } else if (relayed->state == AttemptState::failed) {
    relay = std::string(relayed->why[0] ? relayed->why : "failed") +
            ",code=" + ErrorCodeName(relayed->code);
  } else if (winner != PathKind::none && winner != PathKind::direct) {
    relay = "won";
  } else if (relayed->state == AttemptState::ready) {
    relay = "standby";
  } else {
    relay = "unfinished";
  }
  Log::Write(kTag,
             "punch summary won=%s punch=%s relay=%s adopted=%u rejected=%u early=%u "
             "legacy-stray=%u migrated=%u tr=%s",
             winner == PathKind::none ? "none" : PathKindName(winner), punch.c_str(), relay.c_str(),
             race_.adopted, race_.rejected, race_.early, race_.legacyStray, race_.migrated,
             race_.traceId.c_str());
}

RaceOutcome PathRace::Finish(RaceAttempt& winner, uint64_t now) {
  LogPunchSummary(winner.kind);
  const Pref::PathPreference* pref = inputs_.preference.get();
  RaceOutcome out;
  out.pathKind = winner.kind;
  out.peer = winner.peer;
  out.ttfbMs = static_cast<uint32_t>(now - startMs_);
  out.pending = winner.proof.buffer;
  out.reason = PathReason(pref, winner.kind);
  // The standby is the best other relay: a ready one, else one still trying, and a failed one
  // only when no other is left; among equals the first offered.
  auto rank = [](const RaceAttempt& a) {
    return a.state == AttemptState::ready ? 0 : a.state == AttemptState::failed ? 2 : 1;
  };
  RaceAttempt* standby = nullptr;
  for (auto& a : race_.attempts) {
    if (a.get() != &winner && IsRelayed(*a) && (standby == nullptr || rank(*a) < rank(*standby)))
      standby = a.get();
  }
  const bool standbyTaken = standby != nullptr;
  for (auto& a : race_.attempts) {
    if (a.get() == &winner) {
      // The connection and its relay path move together, because the connection seals through that
      // path.
      out.quic = std::move(a->quic);
      out.relayPath = std::move(a->relayPath);
      continue;
    }
    if (a.get() == standby) {
      if (a->relayPath) {
        a->relayPath->SetStandby(true);
        out.standbyRelay = std::move(a->relayPath);
      }
      out.standbyQuic = std::move(a->quic);
      out.standbyProof = std::move(a->proof);
      out.standbyPeer = a->peer;
      continue;
    }
    // A direct attempt that lost is aborted even if it was ready; only a relay is kept as standby.
    if (a->quic)
      a->quic->Abort(IsRelayed(*a) ? "surplus relay" : "lost race");
  }
  if (inputs_.preference) {
    inputs_.preference->SetActual(out.pathKind, out.reason);
    inputs_.preference->LogSummary(race_.traceId);
  }
  std::string standbyName = "-";
  if (out.standbyRelay)
    standbyName = out.standbyRelay->DisplayName();
  Log::Write(kTag, "race won path=%s peer=%s ttfb=%ums standby=%s standbyRelay=%s tr=%s",
             PathKindName(out.pathKind), out.peer.ToString().c_str(), out.ttfbMs,
             standbyTaken ? "relay" : "none", standbyName.c_str(), race_.traceId.c_str());
  return out;
}

// A host repeats its hello while the relay is silent. A client repeats its first flight until
// the peer itself answers, not merely the relay: the relay answers the client's hello at once
// but drops whatever arrives before the host has announced itself, and the host joins the
// relay at about the same moment the client starts, so the first flight is often lost there;
// waiting for the relay alone left the handshake to the first QUIC loss timer, a whole second.
// The connection sends nothing more once the peer has been heard.
void PathRace::RepeatRelayOpening(RaceAttempt& a, uint64_t now) {
  if (!IsRelayed(a) || a.state == AttemptState::failed || a.state == AttemptState::ready ||
      !a.relayPath || now - a.lastHelloMs <= kRelayHelloEveryMs)
    return;
  if (race_.role == Role::host) {
    if (a.relayPath->LastReceiveMs() == 0)
      SendRelayHello(race_, a, now);
    return;
  }
  // A client uses lastHelloMs as the timer for its first flight. It is set even without a
  // connection, so the next try is a full interval later.
  a.lastHelloMs = now;
  if (a.quic)
    inputs_.io->ResendFirstFlight(*a.quic, now);
}

Result<RaceOutcome> PathRace::Run() {
  // A second call is refused: the first may have moved the connections out or aborted them.
  if (ran_ || inputs_.driver == nullptr || inputs_.io == nullptr || inputs_.socket == nullptr ||
      !inputs_.binding)
    return Status(ErrorCode::invalid_arg, "race is missing a required component");
  ran_ = true;
  race_.punchKeys.Derive(inputs_.binding->SessionId(), inputs_.binding->Key(),
                         static_cast<uint8_t>(inputs_.role));
  startMs_ = NowMs();
  StartRelayAttempts(race_, startMs_);
  const uint64_t deadline = startMs_ + inputs_.budgetMs;
  uint8_t buffer[2048];
  do {
    const uint64_t turnStart = NowMs();
    if (turnStart >= deadline)
      break;
    TakePendingCandidates(turnStart);
    Net::Address from;
    const ptrdiff_t n = inputs_.socket->RecvFrom(buffer, sizeof(buffer), from, kReceiveWaitMs);
    // A negative result ends the race at once; 0 means nothing arrived and the turn goes on to the
    // timers.
    if (n < 0)
      break;
    if (n > 0)
      Dispatch(buffer, static_cast<size_t>(n), from, NowMs());
    const uint64_t t = NowMs();
    for (auto& a : race_.attempts) {
      if (a->quic && a->state != AttemptState::failed && inputs_.io->TimerDue(*a->quic))
        inputs_.io->OnTimeout(*a->quic);
      TickAttempt(race_, *a, t);
    }
    for (auto& a : race_.attempts)
      RepeatRelayOpening(*a, t);
    // Checked after all attempts have been ticked, so two that become ready in the same turn are
    // compared by preference and not by which was ticked first.
    if (RaceAttempt* winner = ChooseWinner()) {
      if (IsRelayed(*winner) && ShouldHoldForDirect(turnStart)) {
        if (holdStartMs_ == 0) {
          holdStartMs_ = turnStart;
          Log::Write(kTag, "relay won at %llums, holding %ums for a direct candidate tr=%s",
                     static_cast<unsigned long long>(turnStart - startMs_), inputs_.holdMs,
                     race_.traceId.c_str());
        }
        // In a do-while loop this jumps to the condition, so a cancel is noticed during the hold;
        // the race then ends as lost although a relay is ready.
        continue;
      }
      if (holdStartMs_ != 0 && IsRelayed(*winner))
        Log::Write(kTag, "direct hold expired after %llums, taking the relay tr=%s",
                   static_cast<unsigned long long>(NowMs() - holdStartMs_), race_.traceId.c_str());
      return Finish(*winner, NowMs());
    }
    if (AllFailed()) {
      // A candidate queued since this turn began can still open an attempt, so the race ends early
      // only when the queue is empty.
      MutexLock lock(mutex_);
      if (pending_.empty())
        break;
    }
  } while (!cancelled_.load());

  LogPunchSummary(PathKind::none);
  // Deadline, socket error, cancel and failure of all attempts end up here alike. The code comes
  // from the attempts alone, so a cancel has none of its own.
  const ErrorCode code = LostCode();
  Log::Write(kTag, "race lost code=%s attempts=%zu tr=%s", ErrorCodeName(code),
             race_.attempts.size(), race_.traceId.c_str());
  for (auto& a : race_.attempts)
    if (a->quic)
      a->quic->Abort("race lost");
  return Status(code, "no candidate pair completed the race");
}

} // namespace Quorvane::Transport::Ice
