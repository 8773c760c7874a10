#pragma once

// The app's side of the transport library and its one doorway to it: owns the transport client
// and session handles, installs the session callbacks, sends the client's handshake, cuts and
// routes what the machine sends, reassembles datagram video, attaches head sessions for extra
// monitors, and reports connect outcomes, path changes and loss of the session.
//
// Threads: connect and prewarm run on pool threads (they block in the transport); the session
// callbacks arrive on each session's I/O thread; video messages and reassembled datagram frames
// are handled on the client's video-ingest lane, sound packets go to their sink from the I/O
// thread itself, and everything else is handled on the main executor; head attachment runs on
// the client's head-attach lane, as do the closes of heads the layout drops. Send() may be
// called from any thread. close() blocks (about a second, whatever the number of
// heads), so the session controller calls StopDelivery() and leaves close() to its link closer.
// Locks (never held while the transport is called, never two at once except where noted):
//   handleLock_ guards the handles, heads_, headsClosing_, closed_, selfRetain_ and the
//               advertised words;
//   recvLock_   guards the control session's cutter and the two byte counters;
//   namesLock_  guards the path names (leaf);
//   sendLogLock_ guards the send-failure line's schedule (leaf);
//   dgLock_     guards the datagram reassembler for readers of its statistics (leaf).
//   audioLock_  is held while a session I/O thread hands sound packets to the sink, so that
//               StopDelivery() returns only once none is on its way there (order: audioLock_,
//               then handleLock_).
//   sessionIdLock_ guards the withdrawal of the published session id and is held while the id
//               is published or withdrawn, so that the id of a link that close() ends is
//               always withdrawn after it lands, never before (order: sessionIdLock_, then
//               handleLock_; the remote log's own lock is taken under it, and that lock calls
//               nothing of ours).
// Lifetime: the object is held by shared_ptr; while a session is open it holds itself
// (selfRetain_), because the transport's callbacks carry it as a raw context. A call into the
// transport that is in flight when close() runs holds the handle it uses, so close() never frees
// a handle under a running call: the call's own thread frees it when it ends.

#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/ReceiveHandoffs.h"
#include "app/stream/link/WorkerPool.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "transport/api/quorvane_transport.h"
#include "wire/DgramReassembler.h"
#include "wire/MessageCutter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ct_client;
struct ct_session;

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

namespace Testing {
struct BrokerClientPeer;
}

// What a link is made with. The optional ones say what the link does without them (lab links and
// benchmarks run without).
struct BrokerEnvironment {
  Platform::Required<Platform::MainExecutor*> main; // where reports and requests go
  // None: no remembered STUN endpoint, path choice or head connections.
  Platform::Settings* optionalSettings = nullptr;
  Platform::Required<Platform::Clock*> clock;
  // WorkerPool::Shared() in the program; the link's work runs on it.
  Platform::Required<WorkerPool*> pool;
  // One line each (CSLog in the program).
  Platform::RequiredFn<void(std::string_view)> log;
  // Publishes the link's session id to the remote log and answers what withdraws that publication
  // only, so that an older link's late close leaves a newer link's id in place; none: not told.
  std::function<std::function<void()>(const std::string&)> optionalPublishSessionId;
  // Decode probes and the user's USB sharing switch; none reads as false.
  std::function<bool()> optionalHardware444;
  std::function<bool()> optionalHardware10Bit;
  std::function<bool()> optionalUsbSharingEnabled;
  // A link option, not a user setting: advertise datagram video so tests and benchmarks can run
  // that path. The shipped client leaves it off.
  bool advertiseDatagramVideo = false;
};

class BrokerClient final : public StreamTransport,
                           public std::enable_shared_from_this<BrokerClient> {
public:
  static constexpr const char* kHeadConnectionsKey = "quorvane.headConnections";
  static constexpr uint8_t kMaxHeads = 4;

  static std::shared_ptr<BrokerClient> Create(BrokerEnvironment env,
                                              std::vector<std::string> rendezvousUrls,
                                              std::optional<std::string> stunEndpoint,
                                              uint32_t connectTimeoutMs);
  ~BrokerClient() override;
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  void SetDelegate(std::weak_ptr<BrokerClientDelegate> delegate);
  void SetRecvDelegate(std::weak_ptr<NetworkClientDelegate> delegate);

  void Prewarm();
  void Connect(const std::string& machineUuid, const std::string& token,
               const std::string& traceId);

  // StreamTransport.
  SendResult Send(std::span<const uint8_t> message) override;
  SendResult SendFrameAck(uint32_t frameId, uint32_t decodeUs) override;
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors) override;
  std::string TransportDescription() const override;
  uint64_t ConnectionsReplaced() const override { return connectionsReplaced_.load(); }
  // From the transport's session statistics; 0 without an open session or when the call fails.
  uint64_t PeerCandidatesDropped() const override;
  // Marks the link closed, then closes the control and head sessions together and returns when
  // the transport has (each may spend up to a second delivering what was queued). A connect or
  // head attach in flight frees what it gets, and reports nothing. Closing twice is harmless.
  void Close() override;
  // Marks the link closed without closing the transport: nothing more is reported, and no
  // sound packet reaches the sink once this returns (it waits for one being handed over).
  // close() must still follow.
  void StopDelivery();
  // Wakes the session's I/O thread so that what is queued leaves now.
  void WakeSession();

  // Head sessions (main thread): attach heads for newly listed monitors, close the others.
  void UpdateHeadSessions(const std::vector<uint8_t>& monitorIds);
  std::vector<uint8_t> HeadIndexes() const;

  bool Established() const { return established_.load(); }
  std::string PathName() const;
  std::string EndpointName() const;
  std::string RelayName() const;
  uint64_t RecvBytesTotal() const;
  // The path's round-trip time in milliseconds from the transport's session statistics; none
  // without an open session, when the call fails or while nothing has been measured (0).
  std::optional<uint32_t> PathRttMs() const;
  uint64_t VideoBytesTotal() const;
  uint64_t BadEnvelopes() const;
  uint16_t AdvertisedCaps() const;
  uint16_t AdvertisedCaps2() const;
  bool DatagramVideoOk() const { return dgramVideoOk_.load(); }
  DgramReassembler::Stats DatagramStats() const;
  // Messages handed to Send() by outcome, indexed by SendResult.
  std::array<uint64_t, 6> SendCounts() const;

private:
  friend struct Testing::BrokerClientPeer;
  struct ClientHandle;
  struct SessionHandle;
  class HeadSession;
  // The session handle while a session is open, else null.
  std::shared_ptr<SessionHandle> OpenSession() const;
  // The open session's statistics; none without one or when the call fails.
  std::optional<ct_session_stats> SessionStats() const;
  // How one transport connect ended: the session up, refused with the transport's reason, or
  // abandoned (the link closed meanwhile, nobody to tell).
  struct TransportConnectResult {
    enum class Kind { ok, failed, abandoned } kind = Kind::failed;
    std::string code;
    std::string message;
  };

  BrokerClient(BrokerEnvironment env, std::vector<std::string> urls,
               std::optional<std::string> stun, uint32_t connectTimeoutMs);

  std::shared_ptr<ClientHandle> EnsureClient();
  TransportConnectResult ConnectNow(const std::string& machineUuid, const char* token,
                                    const std::string& traceId);
  TransportConnectResult ConnectFailed(std::shared_ptr<ClientHandle> client, int32_t rc,
                                       ct_session* raw);
  bool SessionUp(const std::shared_ptr<ClientHandle>& client);
  void RememberRendezvous(const std::shared_ptr<ClientHandle>& client);
  void SendHello();
  std::vector<uint8_t> Hello();
  // The renewed session's new connection opens with the hello, as every session does.
  void ReopenAfterRenewal();
  int32_t PathPreference() const;
  void RecordPreferenceOutcome(int32_t preference, const std::string& path);
  void ReadPathNames(ct_session* session);
  void RefreshPath();
  void TellPathMoved();
  bool AttachHead(uint8_t index);
  void HeadAttachFailed(uint8_t index, int32_t rc, ct_session* raw);
  std::optional<std::array<uint8_t, 16>> HeadSessionId();
  void CloseDroppedHeads(); // head lane
  // Drops the handles in the fixed order; markClosed: the link never opens again.
  void Teardown(bool markClosed);
  void NoteSendFailure(SendResult result);
  void ReportDisconnect();
  // The remote log's session id: published only while the link is open.
  void PublishSessionId(ct_session* session);
  void Log(std::string_view line) const;

  // Receiving.
  static void OnStreamBytes(void* context, const uint8_t* bytes, size_t length);
  static void OnDatagram(void* context, const uint8_t* bytes, size_t length);
  static void OnEvent(void* context, const char* name, const char* detail);
  void HandleStreamBytes(std::span<const uint8_t> bytes);
  void HandleDatagram(std::span<const uint8_t> datagram);
  void HandleEvent(const char* name, const char* detail);
  // handshakes: the machine's handshakes seen on the session the messages came on.
  void Route(std::vector<CutMessage>&& messages, std::atomic<uint32_t>& handshakes);
  // The machine broke the stream protocol on one of the link's sessions: nothing more of the link
  // is routed, and the controller hears that the link is lost (once).
  void ProtocolViolation(const char* what);
  void DeliverVideo(const std::vector<CutMessage>& video);
  void DeliverMain(const std::vector<CutMessage>& main);
  void DeliverAudio(const std::vector<CutMessage>& audio);
  void DrainVideo();
  void DrainControl();
  // The clipboard lane (ReceiveHandoffs.h): queued from a session I/O thread, drained on the main.
  void QueueClipboard(std::vector<CutMessage>&& clipboard);
  void DrainClipboard();
  void DrainDatagrams();
  // The receive delegate while the link is not closed.
  std::shared_ptr<NetworkClientDelegate> OpenRecvDelegate() const;
  void AddHeadBytes(uint64_t bytes, uint64_t videoBytes);

  BrokerEnvironment env_;
  const std::vector<std::string> rendezvousUrls_;
  std::optional<std::string> stunUrl_;
  const uint32_t connectTimeoutMs_;
  std::shared_ptr<WorkerPool::Lane> videoLane_;
  std::shared_ptr<WorkerPool::Lane> headLane_;

  std::weak_ptr<BrokerClientDelegate> delegate_ QV_GUARDED_BY(handleLock_);
  std::weak_ptr<NetworkClientDelegate> recvDelegate_ QV_GUARDED_BY(handleLock_);

  mutable Platform::Mutex handleLock_;
  std::shared_ptr<ClientHandle> transport_ QV_GUARDED_BY(handleLock_);
  std::shared_ptr<SessionHandle> session_ QV_GUARDED_BY(handleLock_);
  std::map<uint8_t, std::shared_ptr<HeadSession>> heads_ QV_GUARDED_BY(handleLock_);
  // Heads the layout dropped, until the head lane closes them (or teardown does).
  std::vector<std::shared_ptr<HeadSession>> headsClosing_ QV_GUARDED_BY(handleLock_);
  std::shared_ptr<BrokerClient> selfRetain_ QV_GUARDED_BY(handleLock_);
  bool closed_ QV_GUARDED_BY(handleLock_) = false;
  uint16_t advertisedCaps_ QV_GUARDED_BY(handleLock_) = 0;
  uint16_t advertisedCaps2_ QV_GUARDED_BY(handleLock_) = 0;
  std::atomic<bool> established_{false};
  std::atomic<bool> dgramVideoOk_{false};
  // The machine's handshakes on the control session (its I/O thread), and whether the machine
  // broke the protocol on any session of the link: from then on nothing it sends is routed.
  std::atomic<uint32_t> controlHandshakes_{0};
  std::atomic<bool> violated_{false};
  // Failovers and renewals of the control session, counted on its I/O thread as they happen.
  std::atomic<uint64_t> connectionsReplaced_{0};

  mutable Platform::Mutex recvLock_;
  MessageCutter cutter_ QV_GUARDED_BY(recvLock_);
  uint64_t recvBytesTotal_ QV_GUARDED_BY(recvLock_) = 0;
  uint64_t videoBytesTotal_ QV_GUARDED_BY(recvLock_) = 0;

  mutable Platform::Mutex namesLock_;
  std::string pathName_ QV_GUARDED_BY(namesLock_) = "\u2014";
  std::string endpointName_ QV_GUARDED_BY(namesLock_);
  std::string relayName_ QV_GUARDED_BY(namesLock_);

  // Set by the first sound packet handed on, on whichever session I/O thread it came.
  std::atomic<bool> audioTransportReported_{false};
  Platform::Mutex audioLock_; // see the lock list above; guards nothing but the handing over

  Platform::Mutex sessionIdLock_;
  std::function<void()> withdrawSessionId_ QV_GUARDED_BY(sessionIdLock_);

  mutable Platform::Mutex dgLock_;
  DgramReassembler reassembler_ QV_GUARDED_BY(dgLock_); // written on the I/O thread only

  ReceiveHandoffs handoffs_; // each queue locks itself (leaf locks)
  std::atomic<uint64_t> videoDroppedLogged_{0};
  // Clipboard messages refused since the sink was last told, and whether a loss marker waits in
  // the lane; the receive thread counts before it looks at the marker, the drain clears the
  // marker before it takes the count, so every loss is told by some marker.
  std::atomic<uint64_t> clipboardLost_{0};
  std::atomic<bool> clipboardLossQueued_{false};
  std::atomic<uint64_t> clipboardLostLogged_{0};

  std::array<std::atomic<uint64_t>, 6> sendCounts_{};
  mutable Platform::Mutex sendLogLock_;
  double lastSendLogAt_ QV_GUARDED_BY(sendLogLock_) = -1e18;
  uint64_t failuresSinceLog_ QV_GUARDED_BY(sendLogLock_) = 0;
};

} // namespace Quorvane::Stream
