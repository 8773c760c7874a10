#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/LogLimiter.h"
#include "transport/base/Mutex.h"
#include "transport/base/Status.h"
#include "transport/core/Session.h"
#include "transport/ice/PathRace.h"
#include "transport/ice/ResumeTicket.h"
#include "transport/ice/Stun.h"
#include "transport/net/UdpSocket.h"
#include "transport/quic/QuicConnection.h"
#include "transport/rendezvous/Messages.h"
#include "transport/rendezvous/RendezvousClient.h"
#include "transport/trust/TrustCache.h"

namespace Quorvane::Transport {

struct TransportConfig {
  std::vector<std::string> rendezvousUrls;
  std::string stunHost;
  uint16_t stunPort = 3478;
  std::string name = "quorvane";
  uint32_t requestTimeoutMs = 10000;
  uint32_t raceBudgetMs = 3000;
  PathPreferenceMode pathPreference = PathPreferenceMode::automatic;
  // The TLS client certificate offered to the rendezvous service (the machine's side); both
  // empty offers none.
  std::string clientCertPath;
  std::string clientKeyPath;
};

// Lets a session's Close cut its renewal short: a cancelled renewal gives up between steps, its
// race is cancelled, and its own rendezvous exchange in flight gives up at once. The rendezvous
// connection itself is shared with connects and head attaches and is never cut from here.
class RenewalCancel {
public:
  void Cancel();
  bool Cancelled() const;
  // What a renewal's rendezvous request watches.
  const std::atomic<bool>* Flag() const { return &flag_; }
  // The steps of a renewal announce what Cancel must interrupt.
  void SetRace(Ice::PathRace* race);
  void SetRendezvous(std::shared_ptr<Rendezvous::RendezvousClient> client);

private:
  mutable Mutex mutex_;
  bool cancelled_ QV_GUARDED_BY(mutex_) = false;
  std::atomic<bool> flag_{false}; // set with cancelled_
  Ice::PathRace* race_ QV_GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<Rendezvous::RendezvousClient> client_ QV_GUARDED_BY(mutex_);
};

// The client object behind one flat client handle.
//
// Lock order: prewarmMutex_ may be held while stateMutex_ is taken, never the reverse; neither is
// held across a rendezvous request. trustMutex_ is independent of both.
//
// Threads: Prewarm, Connect, AttachHead and Close run on callers' threads (the app's pool) and
// block on the rendezvous and the race; the rendezvous reader thread calls OnPeerCandidates and
// OnSessionClose; Resume runs on the renewing session's I/O thread. Two threads of its own: the
// keeper (keeps the prewarmed socket's mapping alive, started by Prewarm and joined by
// StopKeeper under keeperMutex_) and the closer (closes sessions the service ended, off the
// reader thread; it shares its queue, so it may outlive this object and ends on its own).
class Transport {
public:
  static Result<std::unique_ptr<Transport>> Create(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Safe to run twice.
  void Close();

  Status Prewarm();
  // The token is read where the caller keeps it: no copy of it is left behind but the request's,
  // which is wiped once sent.
  Result<std::shared_ptr<Session>> Connect(std::string_view sessionToken,
                                           const std::string& machineId);
  Result<std::shared_ptr<Session>> AttachHead(const std::array<uint8_t, 16>& parentSessionId,
                                              uint32_t headIndex);

  // Between client.hello.ok and a race outcome. `binding` and `preference` (the client's own,
  // or the service's suggestion under auto; the race records its winner in it) are handed back
  // for the session.
  Result<Ice::RaceOutcome>
  RunClientRace(const Rendezvous::ClientHelloOk& reply, const std::array<uint8_t, 16>& machineId,
                Net::DatagramSocket& socket, std::shared_ptr<const Bind::SessionBinding>& binding,
                std::shared_ptr<Pref::PathPreference>& preference,
                const std::optional<Candidate>& prewarmCandidate, RenewalCancel* cancel = nullptr,
                const Clock* clock = nullptr);
  // Rebuilds a session whose path died: trades the session's resume ticket for a new assignment
  // (the service's next ticket replaces it in `ticket`) and races a new path on a new socket (see
  // SetSessionNetwork). Runs on the renewing session's I/O thread, its race on the session's
  // clock (SteadyClock when null); records no last error.
  Result<Ice::RaceOutcome> Resume(std::array<uint8_t, 16>& sessionId,
                                  const std::array<uint8_t, 16>& machineId,
                                  Ice::ResumeTicketStore& ticket,
                                  std::unique_ptr<Net::DatagramSocket>& socketSlot,
                                  std::shared_ptr<const Bind::SessionBinding>& binding,
                                  RenewalCancel* cancel = nullptr, const Clock* clock = nullptr);
  Status CheckAssignedHost(const std::string& assigned, const std::array<uint8_t, 16>& machineId);
  // session.result for a race that connect or head attach ran, won or lost.
  void ReportSessionResult(const std::array<uint8_t, 16>& sessionId,
                           const Result<Ice::RaceOutcome>& outcome);

  // Rendezvous reader thread: peer candidates for a race, or kept until their race starts.
  void OnPeerCandidates(const Rendezvous::CandidatesMessage& message);
  // Rendezvous reader thread: the service ended a session.
  void OnSessionClose(const Rendezvous::SessionCloseMessage& message);
  void RegisterRace(const std::array<uint8_t, 16>& id, Ice::PathRace* race);
  void UnregisterRace(const std::array<uint8_t, 16>& id);

  // Lets the session move from a relay to a direct path in the background (not when the user
  // asked for a relay). The candidate sender shares the rendezvous client, never this object.
  void EnableDirectUpgrade(const std::shared_ptr<Session>& session,
                           const std::shared_ptr<Pref::PathPreference>& preference,
                           const Ice::GatherConfig& gather,
                           std::shared_ptr<const Bind::SessionBinding> binding);
  // Tests shorten the wait before the first upgrade attempt.
  void SetUpgradeTimings(UpgradeTimings timings);
  // Tests start the I/O threads of the sessions made from now on themselves (see SessionOptions).
  void SetSessionThreadStarter(std::function<std::thread(std::function<void()>)> starter);
  // Opens a renewal's new media socket: a dual-stack UDP socket on any port unless set (tests put
  // the renewal on a simulated network with it).
  using SocketOpener = std::function<Result<std::unique_ptr<Net::DatagramSocket>>()>;
  // Tests run the sessions made from now on (their races, I/O and renewals) on this clock, and
  // their renewals on sockets of this network.
  void SetSessionNetwork(const Clock* clock, SocketOpener openRenewalSocket);

  void SetPathPreference(uint8_t mode);
  PathPreferenceMode PathPreference() const;
  Status SetTraceId(const std::string& text);
  void NewTraceId(const std::string& parent);
  std::string TraceId() const;
  std::string PreviousTraceId() const;

  std::pair<ErrorCode, std::string> LastError() const;
  void SetLastError(ErrorCode code, std::string detail);

  std::string StunEndpointText() const;
  std::string RendezvousUrl() const;
  Ice::GatherConfig GatherConfigOf() const;
  std::shared_ptr<Trust::TrustCache> GetTrustCache();
  const TransportConfig& Config() const { return config_; }

  // The prewarm mapping, when one is known.
  std::optional<Candidate> PrewarmMapping();
  bool KeeperRunning() const { return keeperRunning_.load(); }
  // Waiting candidates per session id (tests).
  size_t EarlyCandidateIds() const;
  // Waiting candidates of every session id, and those refused or let go over the bounds (tests).
  size_t EarlyCandidateTotal() const;
  uint64_t EarlyCandidatesDropped() const;
  std::vector<Candidate> EarlyCandidatesFor(const std::array<uint8_t, 16>& id) const;
  size_t SessionCount() const;

private:
  explicit Transport(TransportConfig config);
  void RunKeeper();
  void StopKeeper();
  void StopCloser();
  void WakeKeeper();
  // Keeps a message's candidates for a race that has not started, within the bounds.
  void KeepEarlyLocked(const Rendezvous::CandidatesMessage& message, uint64_t now)
      QV_REQUIRES(stateMutex_);
  // The time sessions and their races run on (SetSessionNetwork's; null: SteadyClock).
  const Clock* SessionClock() const;
  Ice::GatherConfig RaceGatherConfig(const Rendezvous::ClientHelloOk& reply);
  // A renewal's new media socket (SetSessionNetwork's opener, else UDP).
  Result<std::unique_ptr<Net::DatagramSocket>> OpenRenewalSocket();
  // Fails when the race's connection cannot be driven by a session or its thread cannot start.
  Result<std::shared_ptr<Session>>
  // `ticket`: the session's own resume ticket (none for a head), held by its renewal alone, so
  // that it goes, wiped, with the session's close.
  StartSession(const Rendezvous::ClientHelloOk& reply, std::unique_ptr<Net::UdpSocket> socket,
               Ice::RaceOutcome outcome, std::shared_ptr<const Bind::SessionBinding> binding,
               std::shared_ptr<Pref::PathPreference> preference,
               std::shared_ptr<Ice::ResumeTicketStore> ticket, bool head = false);

  const Role role_ = Role::client;
  TransportConfig config_; // stunHost/stunPort/pathPreference guarded by stateMutex_
  // Shared: every connection of a session points into it, and a head session may outlive the
  // client object.
  std::shared_ptr<QuicContext> quicContext_ = std::make_shared<QuicContext>();
  // Shared: whatever a session keeps of it (a head session's candidate sender) stays valid after
  // the client object is gone; Close disconnects it, so later sends fail with closed.
  std::shared_ptr<Rendezvous::RendezvousClient> rendezvous_;

  mutable Mutex stateMutex_;
  ErrorCode lastErrorCode_ QV_GUARDED_BY(stateMutex_) = ErrorCode::ok;
  std::string lastErrorDetail_ QV_GUARDED_BY(stateMutex_);
  std::string traceId_ QV_GUARDED_BY(stateMutex_);
  std::string previousTraceId_ QV_GUARDED_BY(stateMutex_);
  std::array<uint8_t, 16> requestedMachineId_ QV_GUARDED_BY(stateMutex_) = {};
  std::string tokenTenant_ QV_GUARDED_BY(stateMutex_);
  std::vector<std::shared_ptr<Session>> sessions_ QV_GUARDED_BY(stateMutex_);
  std::map<std::array<uint8_t, 16>, Ice::PathRace*> races_ QV_GUARDED_BY(stateMutex_);
  std::map<std::array<uint8_t, 16>, std::vector<Candidate>>
      earlyCandidates_ QV_GUARDED_BY(stateMutex_);
  size_t earlyCandidateCount_ QV_GUARDED_BY(stateMutex_) = 0; // over all ids
  uint64_t earlyCandidatesDropped_ QV_GUARDED_BY(stateMutex_) = 0;
  // What the rendezvous service sends is logged within limits (leaf locks).
  Log::LogLimiter candidatesLog_{"TransportRdv", 8};
  Log::LogLimiter candidateLog_{"TransportRdv", 16};
  Log::LogLimiter earlyDroppedLog_{"TransportRdv"};
  std::vector<std::weak_ptr<Session>> upgrading_ QV_GUARDED_BY(stateMutex_);
  UpgradeTimings upgradeTimings_ QV_GUARDED_BY(stateMutex_);
  std::function<std::thread(std::function<void()>)> sessionThreadStarter_; // guarded by stateMutex_
  const Clock* sessionClock_ QV_GUARDED_BY(stateMutex_) = nullptr;
  SocketOpener renewalSocket_ QV_GUARDED_BY(stateMutex_);

  Mutex trustMutex_;
  std::shared_ptr<Trust::TrustCache> trustCache_ QV_GUARDED_BY(trustMutex_);

  Mutex prewarmMutex_;
  std::optional<Net::UdpSocket> prewarmSocket_ QV_GUARDED_BY(prewarmMutex_);
  bool mappingKnown_ QV_GUARDED_BY(prewarmMutex_) = false;
  Candidate mapping_ QV_GUARDED_BY(prewarmMutex_);
  std::atomic<bool> keeperRunning_{false};
  std::thread keeperThread_; // owned; joined by StopKeeper (callers hold no lock)
  Mutex keeperMutex_;        // starting and joining keeperThread_; outermost
  Mutex keeperWaitMutex_;    // innermost; only for keeperWake_
  // Sessions the service ended, closed off the rendezvous reader thread. Its mutex is taken last
  // and never held while a session is closed. Shared with the closer thread: the application may
  // free the client from the event that thread delivers, and the thread then finishes on its own.
  struct CloserQueue {
    Mutex mutex;
    CondVar wake;
    std::deque<std::pair<std::shared_ptr<Session>, std::string>> toClose QV_GUARDED_BY(mutex);
    bool stopping QV_GUARDED_BY(mutex) = false;
  };
  static void RunCloser(const std::shared_ptr<CloserQueue>& queue);
  const std::shared_ptr<CloserQueue> closer_ = std::make_shared<CloserQueue>();
  // Owned; started on first use, joined by Close (StopCloser), or let go when Close runs on it.
  std::thread closerThread_;
  CondVar keeperWake_;
};

} // namespace Quorvane::Transport
