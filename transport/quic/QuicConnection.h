#pragma once
// The QUIC connection driver over ngtcp2: one QuicContext per transport client, one
// QuicConnection per path that runs QUIC. ngtcp2 owns no sockets, clocks or buffers, so the
// driver keeps stream bytes until acknowledged, buffers what arrives until the app reads it and
// then gives the flow-control credit back, queues DATAGRAMs both ways and counts bytes.

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/base/Clock.h"
#include "transport/base/ErrorCode.h"
#include "transport/base/Mutex.h"
#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"
#include "transport/quic/ConnectionRecords.h"
#include "transport/quic/QuicTls.h"

namespace Quorvane::Transport {
namespace Net {
class CoalescedReceiver;
}

struct QuicSettings {
  uint64_t idleTimeoutMs = 10000;
  uint64_t initialMaxData = 8388608;
  uint64_t initialMaxStreamData = 2097152;
  uint64_t initialMaxStreamsBidi = 8;
  uint64_t initialMaxStreamsUni = 8;
  // ngtcp2 0.12 has no setting for the initial window; kept for the record, not applied.
  uint64_t initialCongestionWindowPackets = 32;
  bool datagramsEnabled = true;
  uint64_t datagramRecvQueueLen = 1024;
  uint64_t datagramSendQueueLen = 1024;
  // Spaces packets as the congestion controller's pacing rate asks: at most one send quantum
  // goes out back to back, and the next waits for the connection's expiry. Off only to measure.
  bool pacing = true;
};

// The configuration every connection of one transport client shares. Immutable after Init
// (and SetServerIdentity, for a host).
//
// Threads: set up once, then read from every connection's thread without a lock.
class QuicContext {
public:
  QuicContext() = default;
  QuicContext(const QuicContext&) = delete;
  QuicContext& operator=(const QuicContext&) = delete;

  Status Init(const QuicSettings& settings);
  // Host role only: the certificate chain and key this side presents.
  Status SetServerIdentity(QuicServerIdentity identity);

  bool Ready() const { return initialised_ && tls_.Ready(); }
  const QuicSettings& Settings() const { return settings_; }
  const QuicTlsConfig& Tls() const { return tls_; }
  // Fills ngtcp2's settings and transport parameters from QuicSettings.
  void FillSettings(ngtcp2_settings& settings, uint64_t nowNs) const;
  void FillParams(ngtcp2_transport_params& params) const;

private:
  QuicSettings settings_;
  QuicTlsConfig tls_;
  bool initialised_ = false;
};

// Seals packets for, and opens datagrams from, a relay: the driver calls it for every packet to
// or from the relay's address, so everything above it is the same on relayed and direct paths.
class QuicPathWrapper {
public:
  enum class Opened { data, control, rejected };
  virtual ~QuicPathWrapper() = default;
  // Frames the packet into out; the framed length, or 0 when it cannot.
  virtual size_t Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                      uint64_t nowMs) = 0;
  // As Seal, but the framing's tag may be left for TagBatch, which the driver calls on every
  // batch of such packets (back to back in data) just before it leaves: a batch's tags computed
  // together cost a fraction of one at a time. By default Seal does it all.
  virtual size_t Frame(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                       uint64_t nowMs) {
    return Seal(packet, length, out, capacity, nowMs);
  }
  virtual void TagBatch(uint8_t* /*data*/, const uint16_t* /*lengths*/, size_t /*count*/) {}
  // The framing tags of count received datagrams, checked together: checked[i] when datagram i's
  // is right. Open may then be told so and leave out that one check. By default none is checked
  // ahead.
  virtual void CheckTags(const uint8_t* const* /*datagrams*/, const size_t* /*lengths*/,
                         size_t count, bool* checked) {
    for (size_t i = 0; i < count; ++i)
      checked[i] = false;
  }
  // For data, payload points into the datagram (or storage of the wrapper valid until the next
  // call). tagChecked: CheckTags passed this very datagram.
  virtual Opened Open(const uint8_t* datagram, size_t length, uint64_t nowMs,
                      const uint8_t*& payload, size_t& payloadLength, bool tagChecked) = 0;
};

// The framing tags of a read's datagrams that came from `relay`, checked together by `wrapper`:
// checked[i] for the read's i-th datagram (its ForEach order), false for one from elsewhere.
// Valid only while the reader holds that read.
void CheckWrappedTags(QuicPathWrapper& wrapper, const Net::Address& relay,
                      const Net::CoalescedReceiver& reader, std::vector<uint8_t>& checked);

struct QuicConnectionParams {
  QuicContext* context = nullptr;
  Net::DatagramSocket* socket = nullptr;
  // The library's time: ngtcp2 wants nanoseconds, finer than the millisecond times the callers
  // pass, for loopback RTTs and pacing. SteadyClock when null; tests pass a simulated one.
  const Clock* clock = nullptr;
  Net::Address peer; // for a relayed path, the relay's address
  std::string serverName;
  std::shared_ptr<QuicVerifyHook> verifier;
  QuicPathWrapper* relay = nullptr;
  uint8_t pathKind = static_cast<uint8_t>(PathKind::direct);
  bool isServer = false;
};

class QuicConnection;

// One direction of one channel. Send streams keep bytes until the peer acknowledges them
// (ngtcp2 refers to them in place for resends); receive streams hold bytes until read.
class QuicStream {
public:
  // Accepts all bytes (they leave at the next Flush) and returns length; -1 without connection.
  int64_t Write(const uint8_t* data, size_t length, bool fin);
  // The same for bytes the caller hands over: a large piece is kept as it is, in its own
  // buffer, rather than copied into the stream's blocks (a small one is copied, so that small
  // messages share blocks). On -1 the bytes are left with the caller.
  int64_t WriteOwned(std::vector<uint8_t>&& bytes, bool fin);
  // Appends everything buffered to out; bytes appended, -1 without connection.
  int64_t Read(std::vector<uint8_t>& out);
  int64_t StreamId() const { return streamId_; }
  bool IsSend() const { return isSend_; }
  // Bytes written but not yet acknowledged (send) or not yet read (receive). The send figure
  // follows the peer's acknowledgements byte for byte, not the 64 KiB blocks the bytes are kept
  // in: a close waits for it to reach 0, and the send limit counts it.
  size_t Buffered() const;
  bool FinReceived() const;
  // Send side: 64 KiB blocks this stream has taken from the allocator so far (tests, diagnostics).
  uint64_t BlocksAllocated() const;

private:
  friend class QuicConnection;
  static constexpr size_t kChunk = 65536;
  // Acknowledged blocks kept for the next writes. A block freed on every acknowledgement and
  // allocated again on the next write went back to the system each time (a 64 KiB free at the top
  // of a thread's heap is trimmed) and came back as fresh pages, which faulted in and were cleared
  // as the write copied into them: in a bulk transfer that copy was a tenth of the process's time.
  static constexpr size_t kSpareChunks = 16;
  // Handed-over pieces at least this large are kept whole.
  static constexpr size_t kKeepWholeFrom = 16384;
  // Either one of the stream's blocks (bytes, kChunk long) or a piece handed over (owned). A
  // chunk is full at capacity; a block is cut short (capacity = used) when a piece follows it,
  // so that the stream's bytes stay in order.
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    std::vector<uint8_t> owned;
    size_t used = 0;
    size_t capacity = kChunk;
    uint8_t* Data() { return bytes ? bytes.get() : owned.data(); }
    bool Full() const { return used == capacity; }
  };
  QuicStream(int64_t id, bool isSend) : streamId_(id), isSend_(isSend) {}
  void Attach(bool attached);
  // A block for the next write, a spare one when there is one.
  Chunk NewChunk() QV_REQUIRES(mutex_);
  // The acknowledged front block, kept as a spare while there is room.
  void RetireFrontChunk() QV_REQUIRES(mutex_);

  mutable Mutex mutex_; // last in the lock order
  bool attached_ QV_GUARDED_BY(mutex_) = false;
  const int64_t streamId_;
  const bool isSend_;
  // Send side: chunks_ hold stream offsets [baseOffset_, writtenOffset_); the peer has
  // acknowledged every byte below ackedOffset_. A chunk is freed once wholly acknowledged and
  // full, so the last one stays while writes may still fill it.
  std::deque<Chunk> chunks_ QV_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<uint8_t[]>> spareChunks_ QV_GUARDED_BY(mutex_);
  uint64_t chunksAllocated_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t baseOffset_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t ackedOffset_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t sentOffset_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t writtenOffset_ QV_GUARDED_BY(mutex_) = 0;
  bool finWanted_ QV_GUARDED_BY(mutex_) = false;
  bool finSent_ QV_GUARDED_BY(mutex_) = false;
  bool blocked_ = false; // this pump only
  // Receive side.
  std::vector<uint8_t> rx_ QV_GUARDED_BY(mutex_);
  bool rxFin_ QV_GUARDED_BY(mutex_) = false;
  uint64_t creditOwed_ QV_GUARDED_BY(mutex_) =
      0; // bytes read whose flow-control credit the next Flush gives back
};

// True for at least a whole envelope head starting with the app's frame magic.
bool IsApplicationFrame(const uint8_t* data, size_t length);

// Threads: one thread at a time, no lock of its own: the race's, then the session's I/O thread
// and readers of its figures, all under the session's stateMutex_. Each QuicStream's mutex_
// is last in the lock order.
class QuicConnection {
public:
  static constexpr size_t kScidLength = 16;
  static constexpr size_t kMaxKnownScids = 16;
  static constexpr size_t kMaxKnownPeers = 16; // source addresses a connection keeps
  static constexpr size_t kMaxFirstFlight = 4;
  static constexpr size_t kBatchMax = 64;
  static constexpr size_t kFramedMax = 1564;
  static constexpr size_t kExportLength = 32;
  static constexpr int64_t kDatagramQueueFull = -2;

  explicit QuicConnection(QuicConnectionParams params);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  Status Start();
  // relayTagChecked: CheckRelayTags passed this datagram during the same read.
  bool Receive(const uint8_t* data, size_t length, const Net::Address& from, uint64_t nowMs,
               bool relayTagChecked = false);
  // CheckWrappedTags with this connection's relay framing and address: a read's relay tags
  // checked together before Receive takes the datagrams one at a time.
  void CheckRelayTags(const Net::CoalescedReceiver& reader, std::vector<uint8_t>& checked);
  Status Flush(uint64_t nowMs, uint64_t* bytesSent = nullptr);
  uint64_t TimeoutMs();
  // The same to the microsecond (rounded up). With pacing the expiry holds when the next send
  // quantum may leave, usually a fraction of a millisecond away: a loop that waits in whole
  // milliseconds sends later than the pacing rate allows. An expiry already past reads as 0
  // while the last pump sent something, or when it came due after the last pump or handling of
  // the timers (the delay the library gives the acknowledgement of a lone packet ran out while
  // the loop handled what it read), and as a millisecond when it was due already then: a loop
  // handles a due timer in the pass it is in, and the library keeps its last pacing time after
  // the last send, so a wait of zero would spin for as long as the connection is idle.
  uint64_t TimeoutUs();
  // How long a loop about to wait for this connection should stay awake first: up to kAwakeUs
  // after the application's last send (an acknowledgement's is none) while a little is in
  // flight (at most kAwakeInFlightMax) and nothing more waits to be sent (a message, not a
  // transfer) to a peer whose smoothed RTT is at most kAwakeRttMaxNs, so that its answer is due
  // sooner than a halted processor wakes; else 0. Also 0 once kAwakeMissesMax sends in a row
  // went unanswered (no application data from the peer within kAwakeAnswerUs: a message the
  // peer does not answer, such as a receipt), until an answer again follows a send that soon.
  uint64_t AwakeUs();
  static constexpr uint64_t kAwakeUs = 200;
  static constexpr uint64_t kAwakeInFlightMax = 16 * 1024;
  static constexpr uint64_t kAwakeRttMaxNs = 250 * 1000;
  static constexpr uint64_t kAwakeAnswerUs = 1000;
  static constexpr uint32_t kAwakeMissesMax = 2;
  void OnTimeout();
  void SendKeepalive(uint64_t nowMs);
  void ResendFirstFlight(uint64_t nowMs);
  bool CloseWithCode(uint64_t code, const std::string& reason, uint64_t nowMs);
  void RepeatClose(uint64_t nowMs);
  void Abort(const char* reason);

  bool IsEstablished();
  bool IsClosed();
  bool IsPeerVerified();
  ErrorCode VerifyError();
  bool IsServer() const { return isServer_; }

  // Streams, datagrams, statistics, key export.
  QuicStream& SendStream(uint8_t channel);
  QuicStream& RecvStream(uint8_t channel);
  std::vector<uint8_t> ReadableChannels();
  int64_t SendDatagram(const uint8_t* data, size_t length);
  size_t ReceiveDatagrams(const std::function<void(const uint8_t*, size_t)>& handler);
  bool PeerError(QuicPeerError* out);
  QuicPathStats PathStats();
  Result<std::vector<uint8_t>> ExportKeyingMaterial();
  std::string NegotiatedAlpn();

  // Paths, connection ids, migration.
  bool AcceptsSource(const Net::Address& from);
  bool OwnsPacket(const uint8_t* data, size_t length);
  void IssueConnectionIds();
  std::vector<QuicPathEvent> TakePathEvents();
  Net::Address CurrentPeer();
  Net::Address RelayAddress() const { return relayAddress_; }
  bool IsOnRelayPath();
  bool CanMigrate();
  bool ProbePath(const Net::Address& to, uint64_t* sequence = nullptr);
  bool IsPathValidated(const Net::Address& to);
  bool MigrateTo(const Net::Address& to);
  std::vector<std::vector<uint8_t>> KnownScids();

  using SendFigures = QuicSendFigures;
  SendFigures Figures();

private:
  friend class QuicCallbacks;
  ngtcp2_tstamp NowNs() const { return clock_->NowNs(); }
  Status CreateLibraryConnection(const ngtcp2_pkt_hd* clientInitial) QV_REQUIRES(mutex_);
  bool LocalFor(const Net::Address& remote, Net::Address& out) const QV_REQUIRES(mutex_);
  Status Pump(uint64_t nowMs, uint64_t* counter) QV_REQUIRES(mutex_);
  // The pump's steps.
  struct PumpRun;
  enum class Placed { placed, dropped, sendFailed };
  void BeginPump(PumpRun& run, uint64_t nowMs, uint64_t* counter) QV_REQUIRES(mutex_);
  Status FinishPump(const PumpRun& run, bool atQuantum) QV_REQUIRES(mutex_);
  void NoteAppSent(ngtcp2_tstamp ts) QV_REQUIRES(mutex_);
  void NoteAppReceived() QV_REQUIRES(mutex_);
  std::optional<ngtcp2_ssize> WritePacket(PumpRun& run, ngtcp2_path_storage& ps);
  std::optional<ngtcp2_ssize> WriteDatagramPacket(PumpRun& run, ngtcp2_path_storage& ps);
  std::optional<ngtcp2_ssize> WriteStreamPacket(PumpRun& run, ngtcp2_path_storage& ps,
                                                QuicStream* stream);
  static uint32_t UnsentStreamData(QuicStream& stream, ngtcp2_vec (&vecs)[16], size_t& nvec);
  Placed PlacePacket(PumpRun& run, const ngtcp2_path_storage& ps, size_t size);
  // Packets one paced pump may send at one instant (under mutex_).
  // One paced pump's share: packets it may send at the pacing rate (bytes per ns; 0 none yet),
  // when they were due (at most kPacingOwedMaxNs ago) and the lateness given up beyond that.
  struct PacedShare {
    size_t packets = 0;
    double bytesPerNs = 0;
    uint64_t dueNs = 0, forfeitNs = 0;
  };
  static constexpr uint64_t kPacingOwedMaxNs = 4000000;
  PacedShare PacedQuantum(uint64_t nowNs) const QV_REQUIRES(mutex_);
  // When the next paced send is due once this pump sent sentBytes.
  static uint64_t PacedDue(const PacedShare& share, uint64_t nowNs, size_t sentBytes,
                           bool atQuantum);
  void PushStreamCredit();
  void OpenChannelStreams();
  QuicStream* StreamForSend();
  bool SendBatch(); // false when sent short
  void SendPackets(const std::vector<std::vector<uint8_t>>& packets, const Net::Address& to,
                   uint64_t nowMs);
  void AfterLibraryError(int rv, uint64_t nowMs);
  void SyncCurrentPath() QV_REQUIRES(mutex_);
  QuicStream* RecvStreamForId(int64_t streamId);
  void ForEachStream(const std::function<void(QuicStream&)>& fn);
  void DetachAll();
  void FreeConnection();

  // Callbacks from ngtcp2 (under mutex_).
  int OnStreamData(uint32_t flags, int64_t streamId, const uint8_t* data, size_t length);
  void OnAcked(int64_t streamId, uint64_t offset, uint64_t length);
  void OnDatagram(const uint8_t* data, size_t length);
  int OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  void OnPathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result res);

  QuicContext* const context_;
  Net::DatagramSocket* const socket_;
  const Clock* const clock_;
  const Net::Address peer_;
  const std::string serverName_;
  QuicPathWrapper* const relay_;
  const uint8_t pathKind_;
  const bool isServer_;

  // Lock order: mutex_, then streamMapMutex_, then a QuicStream's mutex.
  Mutex mutex_;
  Mutex streamMapMutex_;

  QuicVerifyState verifyState_;
  QuicTlsLink tlsLink_;
  Net::Address migratedPeer_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<QuicTlsSession> tls_;
  bool awaitingInitial_ = false; // a started host before the client's first packet
  bool closedByLibrary_ = false;
  bool peerClosed_ = false;
  QuicPeerError peerError_;
  std::vector<uint8_t> scid_;
  std::vector<std::vector<uint8_t>> knownScids_;
  Net::Address relayAddress_;
  // A second local identity for non-relay paths of a relayed connection: ngtcp2 tells paths
  // apart by (local, remote) and needs distinct ones when only the remote changes on one socket.
  bool splitLocal_ = false;
  // Host only, under mutex_: bumped each time the client leaves the relay path. ngtcp2 0.12
  // validates the path a client left (and the client never answers on it), and while that check
  // runs it will not follow the client back; a fresh local identity for the relay path makes the
  // return a new path that the server follows at once.
  uint32_t relayEpoch_ QV_GUARDED_BY(mutex_) = 0;
  bool streamsOpened_ = false;
  bool handshakeConfirmed_ = false;

  QuicStream channel0Send_;
  QuicStream channel0Recv_;
  // Channels 1..7.
  std::map<uint8_t, std::unique_ptr<QuicStream>> sendStreams_ QV_GUARDED_BY(streamMapMutex_);
  std::map<uint8_t, std::unique_ptr<QuicStream>> recvStreams_ QV_GUARDED_BY(streamMapMutex_);

  std::atomic<bool> aborted_{false};
  SendFigures figures_;
  std::vector<uint8_t> batchBuffer_;
  uint16_t batchLengths_[kBatchMax] = {};
  size_t batchCount_ = 0;
  size_t batchUsed_ = 0;
  Net::Address batchDestination_;
  bool batchFramed_ = false; // the batch goes to the relay: its tags are written as it leaves

  uint64_t lastRecvMs_ = 0;
  uint64_t recvBytes_ = 0;
  uint64_t sentBytes_ = 0;
  std::vector<std::vector<uint8_t>> closePackets_;
  std::vector<std::vector<uint8_t>> firstFlight_;
  Net::Address closeDestination_;

  std::deque<std::vector<uint8_t>> datagramsIn_;
  std::deque<std::vector<uint8_t>> datagramsOut_;
  uint64_t datagramsDropped_ = 0;
  uint64_t lostDatagramBytes_ QV_GUARDED_BY(mutex_) = 0; // the library's loss callback
  // When the next paced send is due, 0 not yet.
  uint64_t pacingDueNs_ QV_GUARDED_BY(mutex_) = 0;
  bool lastPumpSent_ QV_GUARDED_BY(mutex_) = false; // the last pump sent a packet
  // When the timers were last handled or packets last written: an expiry due by then that the
  // library still reports has nothing for the loop.
  ngtcp2_tstamp handledNs_ QV_GUARDED_BY(mutex_) = 0;
  // Whether the application's sends are answered soon enough to stay awake for (AwakeUs): when
  // a pump last sent its data (stream bytes or a non-empty datagram), whether the peer's
  // application data arrived within kAwakeAnswerUs of that, and how many sends in a row saw
  // none.
  ngtcp2_tstamp lastAppSentNs_ QV_GUARDED_BY(mutex_) = 0;
  bool lastSendAnswered_ QV_GUARDED_BY(mutex_) = false;
  uint32_t unansweredSends_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<QuicPathEvent> pathEvents_;
  std::vector<Net::Address> validatedPeers_;
  std::vector<Net::Address> knownPeers_;
};

} // namespace Quorvane::Transport
