#pragma once
// The path race: relayed attempts through every relay at once, a direct attempt for every
// candidate the peer publishes, one winner.
//
// Threads: Run runs on the connecting thread (or a renewing session's I/O thread), which owns
// the socket for the race's duration; the rendezvous reader thread adds candidates and any thread
// may cancel, both without waiting for the race.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/base/LogLimiter.h"
#include "transport/base/Mutex.h"
#include "transport/base/PathPreference.h"
#include "transport/base/Status.h"
#include "transport/ice/RaceAttempt.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/Address.h"
#include "transport/rendezvous/Messages.h"

namespace Quorvane::Transport::Ice {

// What the race loop does with an attempt's connection beyond the attempt's own steps: feeding
// datagrams, running timers, re-sending the first flight and following a peer by connection id.
class RaceConnectionIo {
public:
  virtual ~RaceConnectionIo() = default;
  // True when the connection accepted the datagram.
  virtual bool Receive(AttemptConnection& connection, const uint8_t* data, size_t length,
                       const Net::Address& from, uint64_t now) = 0;
  virtual bool TimerDue(AttemptConnection& connection) = 0;
  virtual void OnTimeout(AttemptConnection& connection) = 0;
  virtual void ResendFirstFlight(AttemptConnection& connection, uint64_t now) = 0;
  virtual bool OwnsPacket(AttemptConnection& connection, const uint8_t* data, size_t length) = 0;
};

// The io of QuicAttemptDriver's connections; stateless, shared by every race.
RaceConnectionIo& QuicRaceIo();

// How much the preference likes a path kind (its Rank; 0 for every kind without one); higher
// wins, ties go to the earlier attempt.
int PreferenceScore(const Pref::PathPreference* preference, PathKind kind);
// Why the chosen path differs from the preference ("as_requested" when it does not).
const char* PathReason(const Pref::PathPreference* preference, PathKind winner);

// Handed to the caller on success; owns everything in it.
struct RaceOutcome {
  std::unique_ptr<AttemptConnection> quic;
  PathKind pathKind = PathKind::none;
  Net::Address peer;
  uint32_t ttfbMs = 0;
  // Bytes already read from the winner's main stream after the binding proof.
  std::vector<uint8_t> pending;
  std::string reason;
  // The winner's relay path when it is relayed.
  std::unique_ptr<RelayPath> relayPath;
  // The first losing relayed attempt, kept as standby.
  std::unique_ptr<RelayPath> standbyRelay;
  std::unique_ptr<AttemptConnection> standbyQuic;
  AttemptProof standbyProof;
  Net::Address standbyPeer;
};

using StrayHandler =
    std::function<bool(const uint8_t* data, size_t length, const Net::Address& from)>;

struct PathRaceInputs {
  AttemptDriver* driver = nullptr;            // required; outlives the race
  RaceConnectionIo* io = nullptr;             // required; outlives the race
  Net::DatagramSocket* socket = nullptr;      // required; the race has it to itself while running
  std::shared_ptr<const RaceBinding> binding; // required
  Role role = Role::client;
  // Shared with the session that follows: the race ranks by it and records the winner in it.
  std::shared_ptr<Pref::PathPreference> preference;
  uint8_t sessionId[16] = {};
  std::string serverName;
  std::string traceId;
  uint32_t budgetMs = 3000;
  uint32_t holdMs = 700;
  // The race's time; SteadyClock when null.
  const Clock* clock = nullptr;
  // Only the fields a relay attempt needs are read; `present` matters for the main entry.
  Rendezvous::RelayInfo relay;
  std::vector<Rendezvous::RelayInfo> relays;
  bool directDisabled = false;
};

class PathRace {
public:
  explicit PathRace(PathRaceInputs inputs);
  ~PathRace();
  PathRace(const PathRace&) = delete;
  PathRace& operator=(const PathRace&) = delete;

  void SetStrayHandler(StrayHandler handler);
  // A race tries at most this many of the peer's addresses, and holds at most kMaxPending not yet
  // looked at: a peer (or the service) may publish as many as it likes.
  static constexpr size_t kMaxDirectAttempts = 16;
  static constexpr size_t kMaxPending = 64;

  // From any thread. Lan candidates are dropped at once, and any over kMaxPending.
  void AddRemoteCandidate(const Transport::Candidate& candidate);
  // From any thread; the race stops at the end of its current turn.
  void Cancel() { cancelled_.store(true); }

  // Runs the race to its end on this thread. Once only.
  Result<RaceOutcome> Run();

  // For tests and logs: the attempts as they stand.
  const std::vector<std::unique_ptr<RaceAttempt>>& Attempts() const { return race_.attempts; }
  uint64_t CandidatesDropped() const { return candidatesDropped_.load(); }

private:
  uint64_t NowMs() const {
    return (inputs_.clock != nullptr ? *inputs_.clock : SteadyClock()).NowMs();
  }
  void TakePendingCandidates(uint64_t now);
  void Dispatch(const uint8_t* data, size_t length, const Net::Address& from, uint64_t now);
  RaceAttempt* ChooseWinner() const;
  bool ShouldHoldForDirect(uint64_t now) const;
  void RepeatRelayOpening(RaceAttempt& attempt, uint64_t now);
  bool AllFailed() const;
  ErrorCode LostCode() const;
  void LogPunchSummary(PathKind winner) const;
  RaceOutcome Finish(RaceAttempt& winner, uint64_t now);

  PathRaceInputs inputs_;
  RaceContext race_;
  bool ran_ = false;

  Mutex mutex_; // guards strayHandler_ and pending_
  StrayHandler strayHandler_ QV_GUARDED_BY(mutex_);
  std::vector<Transport::Candidate> pending_ QV_GUARDED_BY(mutex_);
  std::atomic<bool> cancelled_{false};
  // Candidates refused over the bounds (pending_ full, or no more direct attempts).
  std::atomic<uint64_t> candidatesDropped_{0};
  uint64_t droppedLogged_ = 0; // race thread
  Log::LogLimiter droppedLog_{"TransportRace"};

  uint64_t startMs_ = 0;
  uint64_t holdStartMs_ = 0;
};

} // namespace Quorvane::Transport::Ice
