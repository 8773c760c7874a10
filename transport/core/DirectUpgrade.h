#pragma once
// Moves a session that runs over a relay onto a direct UDP path between the two ends, in the
// background and without interrupting the media: learn the own public address by STUN, trade
// addresses through the rendezvous service, punch, let QUIC validate the path, watch it on
// probation, then migrate. A direct path that goes silent is left for the relay again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/core/LivenessTracker.h"
#include "transport/core/SessionConnection.h"
#include "transport/ice/Punch.h"
#include "transport/ice/Stun.h"
#include "transport/net/Address.h"
#include "transport/net/UdpSocket.h"
#include "transport/quic/SessionBinding.h"
#include "transport/rendezvous/Messages.h"

namespace Quorvane::Transport {

struct UpgradeResult {
  enum Outcome : uint8_t { nothing = 0, upgraded = 1, fallback = 2 };
  std::vector<Candidate> candidates; // to publish through the rendezvous service
  uint8_t outcome = nothing;
  Net::Address peer;
  const char* reason = "";
};

// Waits of the state machine; the defaults are the product's, tests shorten the first delay.
struct UpgradeTimings {
  uint64_t firstAttemptMs = 10000;
  uint64_t gatherMs = 3000;
  uint64_t noReflexiveMs = 1000;
  uint64_t punchMs = 4000;
  uint64_t validateMs = 2000;
  uint64_t probationMs = 3000;
  uint64_t probeEveryMs = 100;
  uint64_t probationGapMs = 401;
  uint64_t silenceMs = 500;
  uint64_t recheckMs = 120000;
};

// Threads: no lock of its own; the owning session calls everything under its stateMutex_, from
// its I/O thread, and the rendezvous reader's candidates come through Session::AddPeerCandidate
// under the same lock.
class DirectUpgrade {
public:
  enum Stage : uint8_t {
    waiting = 0,
    gathering = 1,
    punching = 2,
    validating = 3,
    probation = 4,
    direct = 5
  };
  static const char* StageName(uint8_t stage);
  // Wait before the next attempt after `failures` failed ones.
  static uint64_t BackoffMs(uint32_t failures);

  DirectUpgrade(Role role, std::string traceId, Ice::GatherConfig gather,
                UpgradeTimings timings = {});

  void Start(const Bind::SessionBinding& binding, uint64_t now);
  void Reset(uint64_t now, const char* reason);
  void AddPeerCandidate(const Candidate& candidate, bool socketIsV6, uint64_t now);
  bool OnPacket(const Net::DatagramSocket& socket, const Net::Address& from,
                const uint8_t* datagram, size_t length, uint64_t now);
  UpgradeResult Tick(const Net::DatagramSocket& socket, SessionConnection& connection,
                     const LivenessTracker& liveness, uint64_t now);
  // The QUIC library's answer about a path it was asked to check (validated or failed).
  void OnPathEvent(const ConnectionPathEvent& event);

  uint8_t CurrentStage() const { return stage_; }
  uint32_t Attempts() const { return attempt_; }
  uint32_t Failures() const { return failures_; }
  uint64_t NextAttemptMs() const { return nextAttemptMs_; }
  bool Enabled() const { return enabled_; }
  size_t PeerCandidateCount() const { return peerCandidates_.size(); }
  // Usable ones the peer sent past the bound, since the start.
  uint64_t PeerCandidatesDropped() const { return peerCandidatesDropped_; }

private:
  void GiveUp(uint64_t now, const char* reason);
  // Gives up, first moving back to the relay when the library already moved the connection onto
  // the target (it does so by itself once the path is validated); that move is a fallback.
  void GiveUpOnTarget(SessionConnection& connection, uint64_t now, const char* reason,
                      UpgradeResult& result);
  // True when the connection was on the target and is moved back to the relay.
  bool MoveOffTarget(SessionConnection& connection, const char* reason, UpgradeResult& result);
  void StartPunch(const Net::DatagramSocket& socket, const Net::Address& peer, uint64_t now);
  // The stages' steps, one per tick.
  void DoHostWaiting(const Net::DatagramSocket& socket, uint64_t now);
  void DoWaiting(const Net::DatagramSocket& socket, SessionConnection& connection, uint64_t now,
                 UpgradeResult& result);
  void BeginAttempt(const Net::DatagramSocket& socket, uint64_t now);
  void DoGathering(const Net::DatagramSocket& socket, uint64_t now, const UpgradeResult& result);
  void DoPunching(SessionConnection& connection, uint64_t now);
  void DoValidating(SessionConnection& connection, uint64_t now, UpgradeResult& result);
  void DoProbation(const Net::DatagramSocket& socket, SessionConnection& connection, uint64_t now,
                   UpgradeResult& result);
  void DoDirect(SessionConnection& connection, const LivenessTracker& liveness, uint64_t now,
                UpgradeResult& result);
  void SendToken(const Net::DatagramSocket& socket, uint8_t kind, const Net::Address& to);

  const Role role_;
  const std::string traceId_;
  Ice::CandidateGatherer gatherer_;
  const UpgradeTimings t_;
  Ice::PunchKeys keys_;
  bool enabled_ = false;
  uint8_t stage_ = waiting;
  uint64_t deadlineMs_ = 0;
  uint64_t nextAttemptMs_ = 0;
  uint32_t attempt_ = 0;
  uint32_t failures_ = 0;
  bool spareIdsLogged_ = false;
  std::vector<Net::Address> peerCandidates_;
  uint64_t peerCandidatesDropped_ = 0;
  std::vector<Candidate> localCandidates_;
  bool candidatesSent_ = false;
  bool gathering_ = false; // a STUN request is outstanding
  std::unique_ptr<Ice::Puncher> puncher_;
  uint32_t adoptions_ = 0;
  Net::Address target_;
  uint64_t stageStartMs_ = 0, lastProbeMs_ = 0, lastPongMs_ = 0;
  uint32_t pongs_ = 0;
  bool pathValidated_ = false, pathValidationFailed_ = false; // the library's answer on target_
};

} // namespace Quorvane::Transport
