// A session's recovery: a silent path fails over to the standby relay (coordinated with the
// peer or not), else the session is renewed through the rendezvous service.
#include "transport/core/Session.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {

// The caller holds stateMutex_. The old standby goes in any case, and a new one is built only from
// a complete pair: given a relay without a connection, or the reverse, the session is left with no
// standby.
void Session::ReplaceStandbyLocked(std::unique_ptr<Ice::RelayPath> relay,
                                   std::unique_ptr<SessionConnection> quic, uint64_t now) {
  standby_.reset();
  if (relay && quic) {
    standby_ = std::make_unique<StandbyRelay>(std::move(relay), std::move(quic), coordinated_,
                                              traceId_, now);
  }
}
StandbyState Session::StandbyStateLocked(uint64_t now) {
  return standby_ ? standby_->State(now) : StandbyState::none;
}

// Picks one of three ways out of a silent path. A coordinated host leaves the move to the client,
// any other side tries its standby, and if that is refused a renewal is scheduled.
void Session::OnPathSilent(uint64_t now) {
  Role role;
  bool coordinated;
  {
    MutexLock lock(stateMutex_);
    role = role_;
    coordinated = coordinated_;
    // The host returns from this branch whether or not it could send the request, so in
    // coordinated mode silence alone does not make it switch or renew by itself.
    if (coordinated && role == Role::host) {
      const StandbyState state = StandbyStateLocked(now);
      if (state == StandbyState::usable) {
        standby_->SendMarker(kFailoverRequest, now);
        Log::Write("TransportRecovery", "failover requested from the client path=%s tr=%s",
                   PathKindName(ActivePathKind()), traceId_.c_str());
      } else {
        Log::Write("TransportRecovery",
                   "failover not requested standby=%s; the client decides tr=%s",
                   StandbyStateName(state), traceId_.c_str());
      }
      return;
    }
  }
  if (FailoverToStandby(now, "path_silent"))
    return;
  StandbyState state;
  {
    MutexLock lock(stateMutex_);
    // Read afresh because FailoverToStandby has released the lock. The state goes into the
    // renewal's reason, so a session without a standby reports "standby_none".
    state = StandbyStateLocked(now);
  }
  Log::Write("TransportRecovery", "no usable standby (%s): %s tr=%s", StandbyStateName(state),
             role == Role::host ? "waiting for the client to rebuild the session"
                                : "rebuilding the session through rendezvous",
             traceId_.c_str());
  Renew(std::string("standby_") + StandbyStateName(state));
}

// Returns false with the paths untouched when the standby is not usable, which lets OnPathSilent
// go on to a renewal.
bool Session::FailoverToStandby(uint64_t now, const std::string& reason) {
  {
    MutexLock lock(stateMutex_);
    const StandbyState state = StandbyStateLocked(now);
    if (state != StandbyState::usable) {
      Log::Write("TransportRecovery", "failover refused standby=%s reason=%s path=%s tr=%s",
                 StandbyStateName(state), reason.c_str(), PathKindName(ActivePathKind()),
                 traceId_.c_str());
      return false;
    }
    // The notice has to go out before the switch: SwitchToStandby takes the connection out of
    // standby_ and then destroys it.
    if (coordinated_)
      standby_->SendMarker(kFailoverNotice, now);
  }
  SwitchToStandby(now, reason);
  return true;
}

// Must run while quic_ is still the old connection, so both callers call it before they move or
// replace quic_. UnackedLocked is called here for its effect alone, ahead of taking what the
// ledger still holds as unsettled.
void Session::AccountLostLocked() {
  if (quic_)
    UnackedLocked();
  const InFlightLedger::Lost lost = ledger_.TakeUnsettled();
  lostFrames_ += lost.frames;
  lostBytes_ += lost.bytes;
  pendingLostFrames_ += lost.frames;
  if (lost.frames > 0) {
    Log::Write("TransportRecovery", "frames lost with the old path frames=%llu bytes=%llu tr=%s",
               static_cast<unsigned long long>(lost.frames),
               static_cast<unsigned long long>(lost.bytes), traceId_.c_str());
  }
}

void Session::SwitchToStandby(uint64_t now, const std::string& reason) {
  const PathKind from = ActivePathKind();
  std::string relayName;
  Role role;
  bool coordinated;
  {
    MutexLock lock(stateMutex_);
    // FailoverToStandby checked the standby under an earlier hold of the lock, so it is checked
    // again before the old path is given up.
    if (!standby_)
      return;
    AccountLostLocked();
    // The connection may seal through its relay path: it is destroyed first.
    std::unique_ptr<Ice::RelayPath> oldRelay = std::move(relay_);
    // Locals are destroyed in reverse order of declaration, so being declared after oldRelay is
    // what makes the connection go first. Swapping the two lines would break that.
    std::unique_ptr<SessionConnection> oldQuic = std::move(quic_);
    if (oldQuic) {
      // The next connection brings its own counters, so the old totals are added up here. With
      // 1000 bytes carried and 500 sent on this connection, carriedSent_ becomes 1500.
      const ConnectionStats s = oldQuic->PathStats();
      carriedSent_ += s.sentBytes;
      carriedRecv_ += s.recvBytes;
      oldQuic->Abort("failed over");
    }
    quic_ = standby_->TakeConnection();
    peerCloseSeen_ = false;
    if (upgrade_)
      upgrade_->Reset(now, "relay_failover");
    relay_ = standby_->TakeRelay();
    if (relay_)
      relay_->SetStandby(false);
    // Bytes the standby had already read become the start of the main stream's input. Whatever the
    // old path had left in the receive buffers is dropped.
    mainRecv_.Reset(standby_->TakeBuffered());
    channelRecv_.clear();
    discardedReported_ = 0;
    stripFailoverRequests_ = coordinated_ && role_ == Role::client;
    standby_.reset();
    // Both baselines start at the new connection's present figures, not at zero. If it had
    // received 900 bytes as a standby, progress is measured from 900.
    lastProgress_ = quic_ ? quic_->PathStats().recvBytes : 0;
    mediaBaseline_ = quic_ ? quic_->SendFigures() : ConnectionSendFigures{};
    pathKind_.store(static_cast<uint32_t>(PathKind::relay_udp));
    relayName = relay_ ? relay_->DisplayName() : "-";
    role = role_;
    coordinated = coordinated_;
    const uint64_t unacked = UnackedLocked();
    // The figure is taken under the lock but handed over after it is released, so stateMutex_ is
    // not held during the call into the send queue.
    lock.Unlock();
    sendQueue_.SetUnacked(unacked);
  }
  // Silence measured on the old path must not count against the new one, or it could be judged
  // silent at once.
  liveness_.Reset(now);
  silentReported_ = false;
  Log::Write("TransportRecovery",
             "failover from=%s to=relay-udp relay=%s reason=%s side=%s coordinated=%d tr=%s",
             PathKindName(from), relayName.c_str(), reason.c_str(),
             role == Role::host ? "host" : "client", coordinated ? 1 : 0, traceId_.c_str());
  recovery_.Failover(from, PathKind::relay_udp, reason, 0);
  std::shared_ptr<Pref::PathPreference> preference;
  {
    MutexLock lock(stateMutex_);
    preference = preference_;
  }
  if (preference) {
    preference->SetActual(PathKind::relay_udp, "failover_to_standby");
    preference->LogSummary(traceId_);
  }
  wake_.Wake(); // frames that waited for a connection go out on the next pass
}

// Only schedules; RunDueRenewal does the work. Nothing is scheduled once the host has left or when
// no handler is set.
void Session::Renew(const std::string& reason) {
  {
    MutexLock lock(stateMutex_);
    if (hostLeft_ || !renewal_)
      return;
  }
  // Zero means no renewal is pending. A repeated request keeps the first due time and reason and
  // does not draw another back-off delay: asked at 10000 ms with a delay of 500, it stays due at
  // 10500.
  if (renewalDueMs_ != 0)
    return;
  renewalDueMs_ = Now() + recovery_.NextRenewalDelay();
  renewalReason_ = reason;
}

void Session::RunDueRenewal(uint64_t now) {
  if (renewalDueMs_ == 0 || now < renewalDueMs_)
    return;
  // Cleared before any of the exits below, so that a skipped or failed attempt does not block the
  // next call to Renew.
  renewalDueMs_ = 0;
  RenewalHandler renewal;
  {
    MutexLock lock(stateMutex_);
    // The machine may have left while the renewal waited out its delay.
    if (hostLeft_)
      return;
    // Or a path took over meanwhile (the standby, on the peer's request): rebuilding now would
    // throw away a live connection for a new one.
    if (quic_ && !quic_->IsClosed() && !liveness_.IsSilent(now))
      return;
    // Copied so that the handler runs without stateMutex_. It can block for long, and other
    // threads need the lock meanwhile.
    renewal = renewal_;
  }
  if (!renewal || !running_.load())
    return;
  recovery_.SilentRenewal(renewalReason_);
  // A copy the handler may overwrite. It reaches sessionId_ only with a successful outcome, so a
  // failure leaves the old id and paths in place.
  std::array<uint8_t, 16> id = SessionId();
  Result<SessionPaths> outcome = renewal(id, *clock_);
  if (!outcome.Ok()) {
    EmitEvent("reconnect_attempt", ErrorCodeName(outcome.Code()));
    return;
  }
  SessionPaths paths = std::move(outcome).Value();
  now = Now(); // the renewal took its time
  PathKind kind = paths.pathKind;
  {
    MutexLock lock(stateMutex_);
    AccountLostLocked();
    if (quic_) {
      const ConnectionStats s = quic_->PathStats();
      carriedSent_ += s.sentBytes;
      carriedRecv_ += s.recvBytes;
      quic_->Abort("replaced by renewal");
    }
    standby_.reset();
    // The old connection goes before the relay path and socket it uses.
    quic_ = std::move(paths.quic);
    relay_ = std::move(paths.relay);
    // A renewal that brings no socket keeps the current one.
    if (paths.socket) {
      socket_ = std::move(paths.socket);
      CoalesceReadsLocked();
    }
    peerCloseSeen_ = false;
    ReplaceStandbyLocked(std::move(paths.standbyRelay), std::move(paths.standbyQuic), now);
    sessionId_ = id;
    if (upgrade_) {
      upgrade_->Reset(now, "renewal");
      // New session, new punch tokens; without the new binding no upgrade can be trusted.
      if (paths.binding) {
        binding_ = paths.binding;
        upgrade_->Start(*binding_, now);
      } else {
        // The count is saved first because it goes away with upgrade_.
        carriedCandidatesDropped_ += upgrade_->PeerCandidatesDropped();
        upgrade_.reset();
      }
    }
    mainRecv_.Reset(std::move(paths.leftover));
    channelRecv_.clear();
    discardedReported_ = 0;
    stripFailoverRequests_ = false;
    lastProgress_ = quic_ ? quic_->PathStats().recvBytes : 0;
    mediaBaseline_ = quic_ ? quic_->SendFigures() : ConnectionSendFigures{};
    pathKind_.store(static_cast<uint32_t>(kind));
    const uint64_t unacked = UnackedLocked();
    lock.Unlock();
    sendQueue_.SetUnacked(unacked);
  }
  liveness_.Reset(now);
  // Reached only on success, so failed attempts leave the back-off where it stands.
  recovery_.ResetRenewalDelay();
  // Reported before the wake, so that what the application sends first from the "restored" event
  // can lead the frames that waited.
  recovery_.Restored(kind);
  wake_.Wake();
}

} // namespace Quorvane::Transport
