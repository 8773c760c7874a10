/*
 * Moves a session between relay and direct path as a state machine whose stage_ changes only in
 * Start, Reset and the steps Tick runs. Packets, path events and peer addresses arriving in
 * between mostly leave state for the next tick to act on. The client walks through the stages; the
 * host only alternates between waiting and punching. target_ links the later stages: it is set
 * when a punch lands and outlives a failed attempt, so a connection found on it afterwards can
 * still be moved back. Start must come first, and all times must share one clock that never runs
 * backwards, because waits are unsigned differences.
 */
#include "transport/core/DirectUpgrade.h"

#include "transport/base/Log.h"

namespace Quorvane::Transport {
namespace {

constexpr const char* kTag = "TransportRecovery";
constexpr size_t kMaxPeerCandidates = 4;
constexpr uint32_t kMaxAdoptions = 3;

} // namespace

const char* DirectUpgrade::StageName(uint8_t stage) {
  switch (stage) {
  case gathering:
    return "gathering";
  case punching:
    return "punching";
  case validating:
    return "validating";
  case probation:
    return "probation";
  case direct:
    return "direct";
  default:
    return "waiting";
  }
}

uint64_t DirectUpgrade::BackoffMs(uint32_t failures) {
  if (failures == 0)
    return 10000; // also where the count has wrapped
  if (failures >= 4)
    return 120000;
  // Doubles per failure: 1 gives 20000 and 3 gives 80000. A shift by 4 would give 160000, past the
  // two-minute ceiling applied above.
  return 10000ull << failures;
}

DirectUpgrade::DirectUpgrade(Role role, std::string traceId, Ice::GatherConfig gather,
                             UpgradeTimings timings)
    : role_(role), traceId_(std::move(traceId)), gatherer_(std::move(gather)), t_(timings) {}

void DirectUpgrade::Start(const Bind::SessionBinding& binding, uint64_t now) {
  keys_.Derive(binding.SessionId(), binding.Key(), static_cast<uint8_t>(role_));
  // Without valid keys the object stays inert: Tick returns an empty result, OnPacket claims
  // nothing and candidates are ignored.
  enabled_ = keys_.valid != 0;
  stage_ = waiting;
  nextAttemptMs_ = now + t_.firstAttemptMs;
}

// Drops the attempt in progress but keeps failures_ and attempt_, so the next back-off still
// builds on earlier failures. Clearing target_ also ends the waiting stage's watch for a
// connection that lands on it late.
void DirectUpgrade::Reset(uint64_t now, const char* reason) {
  if (stage_ != waiting)
    Log::Write(kTag, "direct upgrade reset stage=%s reason=%s tr=%s", StageName(stage_), reason,
               traceId_.c_str());
  puncher_.reset();
  peerCandidates_.clear();
  localCandidates_.clear();
  gathering_ = false;
  target_ = Net::Address();
  stage_ = waiting;
  nextAttemptMs_ = now + t_.firstAttemptMs;
}

// Counts the failure before computing the wait, so the first one waits 20 s, not 10. stage_
// changes last because the log line names the stage that failed. target_ is left set for
// DoWaiting.
void DirectUpgrade::GiveUp(uint64_t now, const char* reason) {
  ++failures_;
  nextAttemptMs_ = now + BackoffMs(failures_);
  Log::Write(kTag, "direct upgrade attempt %u gave up stage=%s reason=%s next=%llus tr=%s",
             attempt_, StageName(stage_), reason,
             static_cast<unsigned long long>((nextAttemptMs_ - now) / 1000), traceId_.c_str());
  puncher_.reset();
  peerCandidates_.clear();
  gathering_ = false;
  stage_ = waiting;
}

void DirectUpgrade::GiveUpOnTarget(SessionConnection& connection, uint64_t now, const char* reason,
                                   UpgradeResult& result) {
  MoveOffTarget(connection, reason, result);
  GiveUp(now, reason);
}

bool DirectUpgrade::MoveOffTarget(SessionConnection& connection, const char* reason,
                                  UpgradeResult& result) {
  // An empty target_ means no punch has landed since the last Reset, so there is nothing to move
  // away from.
  if (target_.Empty() || !(connection.CurrentPeer() == target_))
    return false;
  const Net::Address relay = connection.RelayAddress();
  if (relay.Empty() || !connection.MigrateTo(relay))
    return false; // tried again from the waiting stage
  result.outcome = UpgradeResult::fallback;
  result.peer = relay;
  result.reason = reason;
  Log::Write(kTag, "direct upgrade back to relay reason=%s tr=%s", reason, traceId_.c_str());
  return true;
}

void DirectUpgrade::OnPathEvent(const ConnectionPathEvent& event) {
  // Answers for another address or outside validation are dropped. A path that passes after the
  // attempt was given up is noticed in DoWaiting instead, through the connection's current peer.
  if (stage_ != validating || !(event.peer == target_))
    return;
  if (event.kind == ConnectionPathEvent::validated)
    pathValidated_ = true;
  else if (event.kind == ConnectionPathEvent::validationFailed)
    pathValidationFailed_ = true;
}

void DirectUpgrade::AddPeerCandidate(const Candidate& candidate, bool socketIsV6, uint64_t) {
  if (!enabled_ || candidate.kind == CandidateKind::relay || candidate.ip.empty() ||
      candidate.port == 0)
    return;
  Net::Address address;
  if (!address.Parse(candidate.ip, candidate.port))
    return;
  if (!address.IsV4() && !socketIsV6)
    return;
  // A client only listens while gathering, since BeginAttempt empties the list first. A host only
  // listens while waiting, where its next tick starts punching at the front entry; addresses that
  // arrive during that punch are ignored.
  const bool due = role_ == Role::client ? stage_ == gathering : stage_ == waiting;
  if (!due)
    return;
  // Checked after parsing and the family test, so the drop counter covers usable addresses only.
  if (peerCandidates_.size() >= kMaxPeerCandidates) {
    ++peerCandidatesDropped_;
    return;
  }
  peerCandidates_.push_back(address);
}

void DirectUpgrade::SendToken(const Net::DatagramSocket& socket, uint8_t kind,
                              const Net::Address& to) {
  uint8_t packet[Ice::kPunchTokenPacketSize];
  Ice::BuildPunchToken(kind, keys_.OwnToken(kind), packet);
  socket.SendTo(packet, sizeof packet, to);
}

void DirectUpgrade::StartPunch(const Net::DatagramSocket& socket, const Net::Address& peer,
                               uint64_t now) {
  // The puncher sends from its own Tick, which is given no socket, so this socket has to outlive
  // the puncher. Replacing the pointer discards the state of any previous punch.
  puncher_ = std::make_unique<Ice::Puncher>(&socket, peer, &keys_);
  puncher_->SetWindowEnd(now + t_.punchMs);
  adoptions_ = 0;
  stage_ = punching;
  deadlineMs_ = now + t_.punchMs;
  Log::Write(kTag, "direct upgrade punching peer=%s side=%s attempt=%u tr=%s",
             peer.ToString().c_str(), role_ == Role::host ? "host" : "client", attempt_,
             traceId_.c_str());
}

bool DirectUpgrade::OnPacket(const Net::DatagramSocket& socket, const Net::Address& from,
                             const uint8_t* datagram, size_t length, uint64_t now) {
  if (!enabled_)
    return false;
  // STUN replies are tried first, and only while a request is outstanding. gathering_ stays true
  // until neither address family is pending, so a second reply is still picked up after the first.
  if (gathering_) {
    Ice::Candidate found;
    if (gatherer_.OnDatagram(datagram, length, found)) {
      localCandidates_.push_back(Candidate{found.kind, found.ip, found.port, found.prio});
      gathering_ = gatherer_.V4Pending() || gatherer_.V6Pending();
      return true;
    }
  }
  uint8_t kind = 0;
  const uint8_t* token = nullptr;
  if (!Ice::ParsePunchToken(datagram, length, kind, token)) {
    if (Ice::IsLegacyPunchPacket(datagram, length) && puncher_) {
      puncher_->OnPacket(from, datagram, length);
      return true;
    }
    return false;
  }
  // A punch packet with the wrong token is swallowed: true tells the caller it was not session
  // traffic, and no answer is sent.
  if (!keys_.CheckPeerToken(kind, token))
    return true;
  // Taken before the puncher sees it, because these answers are what keeps DoProbation's gap timer
  // from expiring. Probes from the peer fall through and are still answered below.
  if (kind == Ice::kPunchAnswer && stage_ == probation && from == target_) {
    lastPongMs_ = now;
    ++pongs_;
    return true;
  }
  // A valid token from an unexpected address usually means a NAT mapped the peer differently from
  // what it published. Adopting that address makes the next check match, so this same packet
  // already counts for the punch. Outside the punching stage the address stays fixed.
  if (stage_ == punching && puncher_ && !(from == puncher_->Peer()) &&
      adoptions_ < kMaxAdoptions + 1) {
    ++adoptions_;
    Log::Write(kTag, "direct upgrade adopted peer=%s published=%s n=%u tr=%s",
               from.ToString().c_str(), puncher_->Peer().ToString().c_str(), adoptions_,
               traceId_.c_str());
    puncher_->SetPeer(from);
  }
  if (puncher_ && from == puncher_->Peer()) {
    puncher_->OnPacket(from, datagram, length);
    return true;
  }
  // With no puncher, or from an address other than its peer, a probe still gets an answer. This
  // keeps the other end's checks working once the puncher is gone.
  if (kind == Ice::kPunchProbe)
    SendToken(socket, Ice::kPunchAnswer, from);
  return true;
}

// One step of the stage the upgrade is in; a stage that moves on is taken up at the next tick.
UpgradeResult DirectUpgrade::Tick(const Net::DatagramSocket& socket, SessionConnection& connection,
                                  const LivenessTracker& liveness, uint64_t now) {
  UpgradeResult result;
  if (!enabled_)
    return result;
  // Runs before the stage step and in every stage: the host's own addresses arrive while it is
  // already punching, and DoGathering relies on candidatesSent_ being current.
  if (!localCandidates_.empty()) {
    result.candidates = std::move(localCandidates_);
    localCandidates_.clear();
    candidatesSent_ = true;
  }
  switch (stage_) {
  case waiting:
    if (role_ == Role::host)
      DoHostWaiting(socket, now);
    else
      DoWaiting(socket, connection, now, result);
    break;
  case gathering:
    DoGathering(socket, now, result);
    break;
  case punching:
    DoPunching(connection, now);
    break;
  case validating:
    DoValidating(connection, now, result);
    break;
  case probation:
    DoProbation(socket, connection, now, result);
    break;
  case direct:
    DoDirect(connection, liveness, now, result);
    break;
  default:
    stage_ = waiting;
    break;
  }
  return result;
}

// The host answers: it punches towards the first address the client published.
void DirectUpgrade::DoHostWaiting(const Net::DatagramSocket& socket, uint64_t now) {
  if (peerCandidates_.empty())
    return;
  ++attempt_;
  candidatesSent_ = false;
  // The result is not a condition for punching: the client's address is known, so the host can
  // punch even if it learns none of its own.
  gathering_ = gatherer_.Start(socket);
  StartPunch(socket, peerCandidates_.front(), now);
}

void DirectUpgrade::DoWaiting(const Net::DatagramSocket& socket, SessionConnection& connection,
                              uint64_t now, UpgradeResult& result) {
  // A check given up on may still pass later, and the library then moves the connection onto
  // that path unasked, without its probation: back to the relay.
  if (!target_.Empty() && connection.CurrentPeer() == target_) {
    MoveOffTarget(connection, "path_validated_late", result);
    return;
  }
  if (now < nextAttemptMs_)
    return;
  if (connection.IsOnRelayPath() && connection.CanMigrate()) {
    BeginAttempt(socket, now);
    return;
  }
  if (connection.IsOnRelayPath() && !spareIdsLogged_) {
    spareIdsLogged_ = true;
    Log::Write(kTag, "direct upgrade unavailable reason=no_spare_ids tr=%s", traceId_.c_str());
  }
  // Not counted as a failure, so the back-off does not grow while the connection is merely unable
  // to move.
  nextAttemptMs_ = now + t_.recheckMs;
}

void DirectUpgrade::BeginAttempt(const Net::DatagramSocket& socket, uint64_t now) {
  ++attempt_;
  peerCandidates_.clear();
  candidatesSent_ = false;
  if (!gatherer_.Start(socket)) {
    GiveUp(now, "no_stun");
    return;
  }
  gathering_ = true;
  stage_ = gathering;
  stageStartMs_ = now;
  deadlineMs_ = now + t_.gatherMs;
  Log::Write(kTag, "direct upgrade attempt %u asking tr=%s", attempt_, traceId_.c_str());
}

void DirectUpgrade::DoGathering(const Net::DatagramSocket& socket, uint64_t now,
                                const UpgradeResult& result) {
  // A peer address wins over every timeout. Otherwise, with the defaults, an attempt that has
  // learned no own address ends after 1000 ms, while one that has handed its address out waits the
  // full 3000 ms for the peer.
  if (!peerCandidates_.empty()) {
    StartPunch(socket, peerCandidates_.front(), now);
  } else if (candidatesSent_ || !result.candidates.empty() ||
             now - stageStartMs_ < t_.noReflexiveMs) {
    if (now >= deadlineMs_)
      GiveUp(now, "peer_did_not_answer");
  } else {
    GiveUp(now, "no_reflexive");
  }
}

void DirectUpgrade::DoPunching(SessionConnection& connection, uint64_t now) {
  // puncher_ is never null here: StartPunch sets it together with the stage, and whatever clears
  // it leaves this stage too.
  puncher_->Tick(now);
  if (role_ == Role::host) {
    // The host punches for the whole window even if it succeeds early, then waits for new
    // addresses. It neither counts a failure nor backs off; the client decides what follows.
    if (now >= deadlineMs_) {
      Log::Write(kTag, "direct upgrade answer ended state=%s probes=%u tr=%s",
                 Ice::PunchStateName(puncher_->State()), puncher_->ProbeCount(), traceId_.c_str());
      puncher_.reset();
      peerCandidates_.clear();
      stage_ = waiting;
    }
    return;
  }
  if (!puncher_->IsPunched()) {
    if (now >= deadlineMs_ || puncher_->State() == Ice::PunchState::exhausted)
      GiveUp(now, "punch_did_not_land");
    return;
  }
  // Read from the puncher, not from the candidate list, because the peer may have been adopted
  // from another address.
  target_ = puncher_->Peer();
  if (!connection.ProbePath(target_)) {
    GiveUp(now, "probe_refused");
    return;
  }
  // Cleared so that an answer to an earlier attempt cannot decide this one.
  pathValidated_ = pathValidationFailed_ = false;
  stage_ = validating;
  deadlineMs_ = now + t_.validateMs;
  Log::Write(kTag, "direct upgrade punched peer=%s probes=%u adopted=%u tr=%s",
             target_.ToString().c_str(), puncher_->ProbeCount(), adoptions_, traceId_.c_str());
}

void DirectUpgrade::DoValidating(SessionConnection& connection, uint64_t now,
                                 UpgradeResult& result) {
  if (pathValidated_ || connection.IsPathValidated(target_)) {
    stage_ = probation;
    // Zero makes the first probation tick send a probe at once. The pong time starts at now, so
    // the peer gets a full gap before its silence counts.
    lastProbeMs_ = 0;
    lastPongMs_ = stageStartMs_ = now;
    pongs_ = 0;
    Log::Write(kTag, "direct upgrade path validated peer=%s probation=%llums tr=%s",
               target_.ToString().c_str(), static_cast<unsigned long long>(t_.probationMs),
               traceId_.c_str());
  } else if (pathValidationFailed_) {
    GiveUpOnTarget(connection, now, "path_validation_failed", result);
  } else if (now >= deadlineMs_) {
    GiveUpOnTarget(connection, now, "path_validation_timed_out", result);
  }
}

void DirectUpgrade::DoProbation(const Net::DatagramSocket& socket, SessionConnection& connection,
                                uint64_t now, UpgradeResult& result) {
  if (lastProbeMs_ == 0 || now - lastProbeMs_ >= t_.probeEveryMs) {
    SendToken(socket, Ice::kPunchProbe, target_);
    lastProbeMs_ = now;
  }
  // Checked before the duration, so probation cannot pass on old answers. With the defaults, a
  // last pong at 5000 still holds at 5400 and fails at 5401.
  if (now - lastPongMs_ >= t_.probationGapMs) {
    GiveUpOnTarget(connection, now, "probation_gap", result);
    return;
  }
  if (now - stageStartMs_ < t_.probationMs)
    return;
  if (!connection.MigrateTo(target_)) {
    GiveUp(now, "migrate_refused");
    return;
  }
  puncher_.reset();
  stage_ = direct;
  stageStartMs_ = now;
  result.outcome = UpgradeResult::upgraded;
  result.peer = target_;
  result.reason = "probation_passed";
  Log::Write(kTag, "direct upgrade moved to direct peer=%s pongs=%u attempt=%u tr=%s",
             target_.ToString().c_str(), pongs_, attempt_, traceId_.c_str());
}

// On the direct path: a silence while we send moves back to the relay.
void DirectUpgrade::DoDirect(SessionConnection& connection, const LivenessTracker& liveness,
                             uint64_t now, UpgradeResult& result) {
  // The connection is already back on the relay without this step's doing, so no failure is added.
  if (connection.IsOnRelayPath()) {
    stage_ = waiting;
    nextAttemptMs_ = now + BackoffMs(failures_);
    return;
  }
  const uint64_t heard = liveness.LastHeard();
  // Silence counts only if something was sent after the last packet heard, so an idle session
  // stays put. The stage start gives a fresh path its own 500 ms: heard at 1000 and sent at 1001,
  // it falls back at 1500 if the move was at least that long ago.
  if (liveness.LastSent() <= heard || now - heard < t_.silenceMs ||
      now - stageStartMs_ < t_.silenceMs)
    return;
  const Net::Address relay = connection.RelayAddress();
  // Staying in this stage when the move is impossible means the next tick tries again.
  if (relay.Empty() || !connection.MigrateTo(relay))
    return;
  ++failures_;
  nextAttemptMs_ = now + BackoffMs(failures_);
  stage_ = waiting;
  result.outcome = UpgradeResult::fallback;
  result.peer = relay;
  result.reason = "direct_silent";
  Log::Write(kTag,
             "direct upgrade back to relay reason=direct_silent silence=%llums next=%llus tr=%s",
             static_cast<unsigned long long>(now - heard),
             static_cast<unsigned long long>((nextAttemptMs_ - now) / 1000), traceId_.c_str());
}

} // namespace Quorvane::Transport
