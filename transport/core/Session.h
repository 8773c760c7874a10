#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/base/LogLimiter.h"
#include "transport/base/Mutex.h"
#include "transport/base/PathPreference.h"
#include "transport/base/Status.h"
#include "transport/core/DirectUpgrade.h"
#include "transport/core/InFlightLedger.h"
#include "transport/core/LivenessTracker.h"
#include "transport/core/RecoveryTracker.h"
#include "transport/core/SendQueue.h"
#include "transport/core/SessionConnection.h"
#include "transport/core/StandbyRelay.h"
#include "transport/ice/RelayPath.h"
#include "transport/net/DatagramSocket.h"
#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"
#include "wireformat/EnvelopeCutter.h"

namespace Quorvane::Transport {

// Figures of one statistics snapshot: the current connection's path figures as the driver keeps
// them (byte counts including those of connections the session replaced), then the session's own.
struct SessionStats {
  QuicPathStats path;
  uint32_t statsIntervalMs = 5000;
  uint32_t pathSilent = 0;
  uint64_t failovers = 0;
  // Stream frames that went down with a replaced connection without being acknowledged whole
  // (the flat interface's extra statistics), so the layers above can repair.
  uint64_t lostFrames = 0;
  uint64_t silentRenewals = 0;
  // The direct-path upgrade's, since it began.
  uint64_t peerCandidatesDropped = 0;
};

using BytesHandler = std::function<void(const uint8_t* bytes, size_t length)>;
using EventHandler = std::function<void(const char* name, const char* detail)>;

// Everything a path race (or a renewal) hands to a session.
struct SessionPaths {
  // UdpSocket in the product; tests hand a simulated one over.
  std::unique_ptr<Net::DatagramSocket> socket;
  std::unique_ptr<SessionConnection> quic;
  std::unique_ptr<Ice::RelayPath> relay;
  std::unique_ptr<Ice::RelayPath> standbyRelay;
  std::unique_ptr<SessionConnection> standbyQuic;
  PathKind pathKind = PathKind::none;
  std::vector<uint8_t> leftover; // main-stream bytes read after the binding proof
  std::shared_ptr<const Bind::SessionBinding> binding; // a renewal's new one, when known
};

// Rebuilds the session through the rendezvous service; may replace the session id. Runs on the
// I/O thread and is handed the session's clock, which the renewal's own path race runs on, so
// that the new connections keep the session's time line.
using RenewalHandler =
    std::function<Result<SessionPaths>(std::array<uint8_t, 16>& sessionId, const Clock& clock)>;
// Makes a renewal in progress (and any later one) give up at once; called by Close from the
// closing thread, so it must not wait for the renewal.
using RenewalCanceller = std::function<void()>;

// Publishes this end's own addresses for a direct-path upgrade; runs on the I/O thread, no lock.
using CandidatesSender =
    std::function<void(const std::array<uint8_t, 16>& sessionId, const std::vector<Candidate>&)>;

struct SessionOptions {
  Role role = Role::client;
  bool coordinated = false;
  // The session's time: its timers, the renewal's back-off, the close's wait for acknowledgements
  // and its linger. SteadyClock when null; tests move their own. Outlives the session. A close
  // over a real socket waits and lingers until this clock has moved on by their lengths, so it
  // must not stand still then.
  const Clock* clock = nullptr;
  uint64_t sendQueueLimit = SendQueue::kDefaultLimit;
  // Starts the I/O thread (std::thread when empty); may throw std::system_error as std::thread
  // does. Tests make it fail to see that a session that cannot run reaches its caller.
  std::function<std::thread(std::function<void()>)> startThread;
};

// One live media session with its own I/O thread, which does every socket read, all QUIC work,
// the timers and every callback into the application. The thread sleeps in its socket's
// WaitReadable (with the wake-up pipe), so on a simulated socket whose network drives time the
// session's waits move simulated time instead of real time.
//
// Lock order: the flat handle's mutex before stateMutex_; stateMutex_ before the locks of the
// connections, relay paths and trackers; stateMutex_ and the send queue's mutex never together.
//
// Threads: Send, SendFirst, Wake, Stats and the setters may be called from any thread; Send only
// takes the send queue's lock and wakes the I/O thread. The handlers (bytes, datagrams, events)
// and the renewal are called on the I/O thread, with no session lock held. Close joins the I/O
// thread (serialised by closeMutex_); called from a handler it returns at once and the I/O
// thread finishes the close. AddPeerCandidate comes from the rendezvous reader thread.
class Session : public std::enable_shared_from_this<Session> {
public:
  static constexpr size_t kReadBudget = 64;
  static constexpr size_t kReadBufferSize = 2048;
  static constexpr int kPollMs = 5;
  static constexpr uint64_t kMinWaitUs = 10;
  // The loop's longest wait while nothing arrives and no timer is due sooner.
  static constexpr uint64_t kHousekeepingMs = 50;
  // A keepalive goes out once the path was quiet both ways for longer than this.
  static constexpr uint64_t kKeepaliveAfterMs = 165;
  static constexpr size_t kKeptRecvBytes = 1u << 20;
  static constexpr uint64_t kCloseClientLeft = 0x434C01;
  static constexpr uint64_t kCloseHostLeft = 0x434C02;

  Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, PathKind pathKind);
  Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, SessionPaths paths,
          SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // How long a close keeps sending what was queued before it, waiting for the peer's
  // acknowledgements, before it closes the connection all the same.
  static constexpr uint64_t kCloseDeliveryMs = 1000;

  [[nodiscard]] Status Start(std::vector<uint8_t> leftover);
  // False when bytes queued before the close were not all acknowledged by the peer within
  // kCloseDeliveryMs (they count as not delivered); every later call gives the same answer. A
  // close a callback asks for on the session's own thread cannot wait there: it answers true at
  // once and the I/O thread finishes the close after the callback; a later call from another
  // thread waits for that and answers for it.
  bool Close();
  bool Running() const { return running_.load(); }
  bool PeerLeft() const { return peerLeft_.load(); }
  // True once the I/O thread has left its loop (peer left or closed).
  bool LoopEnded() const { return loopEnded_.load(); }

  std::array<uint8_t, 16> SessionId() const;
  PathKind ActivePathKind() const { return static_cast<PathKind>(pathKind_.load() & 0xff); }
  void SetRole(Role role, bool coordinated);
  // `cancel` lets Close cut a renewal short instead of waiting for its rendezvous exchange and
  // race.
  void SetRenewal(RenewalHandler renewal, RenewalCanceller cancel = {});
  // Keeps trying, in the background, to move a relayed session onto a direct path. Nothing runs
  // without a binding or a STUN host.
  void EnableUpgrade(std::shared_ptr<const Bind::SessionBinding> binding, Ice::GatherConfig gather,
                     CandidatesSender sender, UpgradeTimings timings = {});
  // Rendezvous reader thread: one message's addresses of the peer for the running upgrade attempt.
  void AddPeerCandidates(const std::vector<Candidate>& candidates);
  void SetPreference(std::shared_ptr<Pref::PathPreference> preference);
  // Something the session's connections point into (the client's QUIC context), kept until the
  // session is gone, so that a session may outlive the client object that made it.
  void KeepAlive(std::shared_ptr<void> owner) { keepAlive_ = std::move(owner); }
  // Stage of the upgrade (tests, diagnostics); 0 without one.
  uint8_t UpgradeStage() const;
  // True once the machine said it left: the session is not renewed any more.
  bool RenewalStopped() const;
  // Relay "host:port", else the peer address; empty without a QUIC connection.
  std::string EndpointText() const;
  // Relay display name with " (site)"; empty on a direct path.
  std::string RelayNameText() const;

  // Queues bytes for a channel stream; closed when stopped or the peer has left,
  // send_backlog_full when the session already holds its limit for the peer.
  Status Send(uint8_t channel, const uint8_t* bytes, size_t length) {
    return SendOn(channel, false, bytes, length);
  }
  Status SendOn(uint8_t channel, bool datagram, const uint8_t* bytes, size_t length);
  // Queues bytes for a channel stream ahead of everything still unsent: the message that opens
  // the connection a renewal brought, sent from the "restored" event, which comes before anything
  // is written to that connection. Not held to the send limit, so at most kMaxFirstBytes; closed
  // as Send, invalid_arg when longer.
  static constexpr size_t kMaxFirstBytes = 4096;
  Status SendFirst(uint8_t channel, const uint8_t* bytes, size_t length);
  void Wake();

  void SetRecvHandler(BytesHandler handler);
  void SetDatagramHandler(BytesHandler handler);
  void SetEventHandler(EventHandler handler);
  void EmitEvent(const char* name, const char* detail);

  SessionStats Stats() const;
  uint64_t HeldForPeer() const { return sendQueue_.Held(); }

private:
  uint64_t Now() const { return clock_->NowMs(); }
  // The name of a close code in log lines.
  static const char* CloseCodeName(uint64_t code);
  // `self` is the I/O thread's own reference, when the session is shared-owned.
  void RunIoLoop(const std::shared_ptr<Session>* self);
  void ReadSocket(uint64_t now);
  // Asks the current socket for coalesced reads (DatagramSocket::EnableReceiveCoalescing).
  void CoalesceReadsLocked() QV_REQUIRES(stateMutex_);
  // relayTagChecked: the connection's CheckRelayTags passed this datagram in the same read.
  void HandleDatagramLocked(const uint8_t* data, size_t length, const Net::Address& from,
                            uint64_t now, bool relayTagChecked = false) QV_REQUIRES(stateMutex_);
  void DrainSendQueue();
  void PumpStreams(uint64_t now);
  void PumpDatagrams(uint64_t now);
  void TickConnection(uint64_t now);
  // How long the loop may wait for its own timers (not the connection's), in microseconds.
  uint64_t OwnTimerUsLocked(uint64_t now) const QV_REQUIRES(stateMutex_);
  bool CheckPeerClosed();
  void OnPathSilent(uint64_t now);
  bool FailoverToStandby(uint64_t now, const std::string& reason);
  void SwitchToStandby(uint64_t now, const std::string& reason);
  // Schedules a renewal after the back-off delay (once: a renewal already due keeps its time);
  // the I/O loop runs it when due, so nothing sleeps and Close is never held up by a back-off.
  // A renewal falls due only while no live path has taken over since it was asked for.
  void Renew(const std::string& reason);
  void RunDueRenewal(uint64_t now);
  void TickUpgrade(uint64_t now);
  void ApplyUpgradeResult(UpgradeResult result);
  void CloseConnections();
  // A closed session is never renewed, upgraded or proven again: its ticket (in the renewal), its
  // binding key and the punch keys derived from it go at the close, however long the
  // application or the client still holds the session.
  void ForgetSecretsLocked() QV_REQUIRES(stateMutex_);
  // The close exchange, as the "session closed" line tells it.
  struct CloseSummary {
    uint64_t code = 0;
    uint64_t lingeredMs = 0;
    bool active = false, spare = false;
    unsigned sends = 0, heard = 0, repeats = 0;
  };
  // The line is the close's last act: whoever waits for it finds the session's keys gone.
  void TellClosedLocked(const CloseSummary& summary) QV_REQUIRES(stateMutex_);
  // Under stateMutex_: sends and reads acknowledgements until the peer holds every byte written
  // or `untilMs`; answers what it still lacks.
  uint64_t DeliverWrittenLocked(uint64_t untilMs) QV_REQUIRES(stateMutex_);
  // The application's bytes written on the current connection and not acknowledged.
  uint64_t ApplicationUnackedLocked() QV_REQUIRES(stateMutex_);
  void LogMediaStats(uint64_t now);
  void ReplaceStandbyLocked(std::unique_ptr<Ice::RelayPath> relay,
                            std::unique_ptr<SessionConnection> quic, uint64_t now)
      QV_REQUIRES(stateMutex_);
  // The channel a stream entry goes out on: 1..7 their own, anything else the main stream.
  static uint8_t StreamChannel(uint8_t channel) { return channel <= 7 ? channel : 0; }
  uint64_t UnackedLocked() QV_REQUIRES(stateMutex_);
  // Takes stock of stream frames the dropped connection may not have delivered.
  void AccountLostLocked() QV_REQUIRES(stateMutex_);
  StandbyState StandbyStateLocked(uint64_t now) QV_REQUIRES(stateMutex_);

  // Declared first, so destroyed last: the connections point into it. Set before Start.
  std::shared_ptr<void> keepAlive_;
  std::array<uint8_t, 16> sessionId_ QV_GUARDED_BY(stateMutex_); // (renewal may replace it)
  const std::string traceId_;
  const Clock* const clock_;
  std::atomic<uint32_t> pathKind_;
  std::atomic<bool> running_{false};
  std::atomic<bool> peerLeft_{false};
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> started_{false};

  mutable Mutex stateMutex_;
  // Guarded by stateMutex_; replaced only on the I/O thread (renewal) or after it ended.
  std::unique_ptr<Net::DatagramSocket> socket_;
  std::unique_ptr<Ice::RelayPath>
      relay_ QV_GUARDED_BY(stateMutex_); // (outlives quic_, which may seal through it)
  std::unique_ptr<SessionConnection> quic_ QV_GUARDED_BY(stateMutex_);
  std::unique_ptr<StandbyRelay> standby_ QV_GUARDED_BY(stateMutex_);
  Role role_ QV_GUARDED_BY(stateMutex_) = Role::client;
  // Set by the constructor, read by Start.
  std::function<std::thread(std::function<void()>)> startThread_;
  bool coordinated_ QV_GUARDED_BY(stateMutex_) = false;
  bool stripFailoverRequests_ QV_GUARDED_BY(stateMutex_) = false;
  uint64_t carriedSent_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t carriedRecv_ QV_GUARDED_BY(stateMutex_) = 0;
  WireFormat::EnvelopeCutter mainRecv_ QV_GUARDED_BY(stateMutex_);
  std::map<uint8_t, WireFormat::EnvelopeCutter> channelRecv_ QV_GUARDED_BY(stateMutex_);
  BytesHandler recvHandler_ QV_GUARDED_BY(stateMutex_);
  BytesHandler datagramHandler_ QV_GUARDED_BY(stateMutex_);
  EventHandler eventHandler_ QV_GUARDED_BY(stateMutex_);
  RenewalHandler renewal_ QV_GUARDED_BY(stateMutex_);
  RenewalCanceller renewalCancel_ QV_GUARDED_BY(stateMutex_);
  bool hostLeft_ QV_GUARDED_BY(stateMutex_) = false;
  std::shared_ptr<const Bind::SessionBinding> binding_ QV_GUARDED_BY(stateMutex_);
  std::unique_ptr<DirectUpgrade> upgrade_ QV_GUARDED_BY(stateMutex_);
  // Dropped by an upgrade a renewal without a new binding ended: the count is the session's.
  uint64_t carriedCandidatesDropped_ QV_GUARDED_BY(stateMutex_) = 0;
  CandidatesSender sendCandidates_ QV_GUARDED_BY(stateMutex_);
  std::shared_ptr<Pref::PathPreference> preference_ QV_GUARDED_BY(stateMutex_);
  bool peerCloseSeen_ QV_GUARDED_BY(stateMutex_) = false;
  InFlightLedger ledger_ QV_GUARDED_BY(stateMutex_);
  uint64_t lostFrames_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t lostBytes_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t pendingLostFrames_ QV_GUARDED_BY(stateMutex_) = 0; // for the next event
  uint64_t discardedReported_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t discardedSeen_ QV_GUARDED_BY(stateMutex_) = 0; // as of the last pass

  SendQueue sendQueue_; // its own mutex is the session's sendMutex
  LivenessTracker liveness_;
  Recovery::RecoveryTracker recovery_;
  Net::WakePipe wake_;
  std::thread thread_; // owned: joined by Close (under closeMutex_)
  std::atomic<bool> finishOnLoopExit_{false};
  std::atomic<bool> closeDone_{false};
  std::atomic<uint64_t> undeliveredAtClose_{0};
  std::atomic<std::thread::id> ioThreadId_{};
  // Serialises Close between application threads; taken before stateMutex_.
  Mutex closeMutex_;

  // I/O thread only.
  bool silentReported_ = false;
  uint64_t renewalDueMs_ = 0; // 0: none scheduled
  std::string renewalReason_;
  uint64_t lastPathSampleMs_ = 0, lastKeepAliveMs_ = 0, lastProgress_ = 0, lastCidRefreshMs_ = 0;
  uint64_t loops_ = 0, wakes_ = 0, rxPackets_ = 0, rxBytes_ = 0, fullReads_ = 0;
  uint64_t lastMediaLineMs_ = 0, cpuBaselineUs_ = 0;
  ConnectionSendFigures mediaBaseline_;
  // One recvmmsg per pass into memory set up once, so a wake-up's reads allocate nothing; with
  // the socket coalescing, one slot takes a whole run of the peer's segmented sends.
  Net::CoalescedReceiver reader_{kReadBufferSize};
  std::vector<uint8_t> recvOut_;     // frames cut by PumpStreams for the receive handler
  std::vector<uint8_t> tagsChecked_; // per datagram of the read in hand (I/O thread)
  // Lines the peer can cause as often as it likes, written within limits (leaf locks).
  Log::LogLimiter droppedLog_{"Transport"};
  Log::LogLimiter migratedLog_{"TransportRecovery", 4};
  Log::LogLimiter hostRequestLog_{"TransportRecovery", 4};
  Log::LogLimiter peerClosedLog_{"TransportRecovery", 4};
};

} // namespace Quorvane::Transport
