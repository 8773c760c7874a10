/*
 * Runs one QUIC connection over a datagram socket with ngtcp2. Start draws the connection id and
 * then either creates the library's connection (client) or waits for the peer's first Initial
 * (host). Receive unwraps relay traffic and feeds packets to the library, which calls back through
 * a static table into the On methods; these fill stream buffers, a datagram queue and a list of
 * path events. mutex_ guards the library connection and is taken before streamMapMutex_, which
 * guards the channel maps, and before a stream's own mutex, which guards its buffers. The context
 * must be initialised before a connection can start.
 */
#include "transport/quic/QuicConnection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "transport/net/UdpSocket.h"
#include "transport/quic/QuicDetail.h"
#include "wireformat/Envelope.h"

namespace Quorvane::Transport {
using namespace QuicDetail;
namespace {

// The exporter label both ends key the binding proof with (23 ASCII bytes).
constexpr char kExportLabel[] = "EXPORTER-quorvane-bind1";
// Minus one drops the terminating zero, which is not part of the label. Both ends must export with
// the same bytes, or their keys differ.
static_assert(sizeof(kExportLabel) - 1 == 23);

void RandomFill(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  if (!Crypto::RandomBytes(dest, length))
    std::memset(dest, 0, length);
}

// user_data holds the address of conn_, not the connection itself, so the TLS glue finds whatever
// connection is current, even after an Abort and a new Start.
ngtcp2_conn* ConnFromRef(ngtcp2_crypto_conn_ref* ref) {
  return *static_cast<ngtcp2_conn**>(ref->user_data);
}

} // namespace

// The ngtcp2 callback table; every callback runs inside a library call made under mutex_.
class QuicCallbacks {
public:
  static QuicConnection* Self(void* userData) { return static_cast<QuicConnection*>(userData); }

  static int StreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t,
                        const uint8_t* data, size_t length, void* user, void*) {
    return Self(user)->OnStreamData(flags, streamId, data, length);
  }
  static int Acked(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t length, void* user,
                   void*) {
    Self(user)->OnAcked(streamId, offset, length);
    return 0;
  }
  static int Datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t length, void* user) {
    Self(user)->OnDatagram(data, length);
    return 0;
  }
  // The datagram's id is its length (see Pump), so a loss counts its bytes. The library calls
  // back only inside a call the connection makes under its mutex.
  static int LostDatagram(ngtcp2_conn*, uint64_t length, void* user) {
    Self(user)->mutex_.AssertHeld();
    Self(user)->lostDatagramBytes_ += length;
    return 0;
  }
  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    return Self(user)->OnNewConnectionId(cid, token, cidlen);
  }
  static int PathValidation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path,
                            ngtcp2_path_validation_result res, void* user) {
    Self(user)->OnPathValidation(path, res);
    return 0;
  }

  static int Confirmed(ngtcp2_conn*, void* user) {
    Self(user)->handshakeConfirmed_ = true;
    return 0;
  }

  static ngtcp2_callbacks Table(bool server) {
    ngtcp2_callbacks cb{};
    // A client makes the first Initial itself and may be sent a Retry; a host derives its first
    // keys from the client's Initial. The rest of the table is common to both.
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = RandomFill;
    cb.get_new_connection_id = NewCid;
    cb.recv_stream_data = StreamData;
    cb.acked_stream_data_offset = Acked;
    cb.recv_datagram = Datagram;
    cb.lost_datagram = LostDatagram;
    cb.path_validation = PathValidation;
    cb.handshake_confirmed = Confirmed;
    return cb;
  }
};

bool IsApplicationFrame(const uint8_t* data, size_t length) {
  return WireFormat::StartsWithEnvelope(data, length);
}

// ---------------------------------------------------------------------------------------------
// QuicContext

Status QuicContext::Init(const QuicSettings& settings) {
  settings_ = settings;
  Status tls = tls_.Init();
  if (!tls.IsOk())
    return tls;
  // Set only once TLS is up; Start refuses a context that is not ready.
  initialised_ = true;
  // What really runs; the 32-packet initial window is not settable in this ngtcp2.
  Log::Write("TransportRecovery", "congestion control = %s", "ngtcp2-bbr2");
  return Status::Ok();
}

Status QuicContext::SetServerIdentity(QuicServerIdentity identity) {
  return tls_.SetServerIdentity(std::move(identity));
}

void QuicContext::FillSettings(ngtcp2_settings& s, uint64_t nowNs) const {
  ngtcp2_settings_default(&s);
  // ngtcp2 reads no clock of its own: this start time and the times passed to later calls must
  // come from one clock, in nanoseconds.
  s.initial_ts = nowNs;
  s.cc_algo = NGTCP2_CC_ALGO_BBR2;
  s.max_tx_udp_payload_size = kUdpPayload;
  // Path MTU discovery stays on: ngtcp2 0.12 asserts that it is on after a path validation.
  // With 1200 on both sides it has nothing to probe.
  s.handshake_timeout = settings_.idleTimeoutMs * NGTCP2_MILLISECONDS;
}

void QuicContext::FillParams(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.max_idle_timeout = settings_.idleTimeoutMs * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = kUdpPayload;
  p.initial_max_data = settings_.initialMaxData;
  p.initial_max_stream_data_bidi_local = settings_.initialMaxStreamData;
  p.initial_max_stream_data_bidi_remote = settings_.initialMaxStreamData;
  p.initial_max_stream_data_uni = settings_.initialMaxStreamData;
  p.initial_max_streams_bidi = settings_.initialMaxStreamsBidi;
  p.initial_max_streams_uni = settings_.initialMaxStreamsUni;
  p.disable_active_migration = 0;
  p.active_connection_id_limit = 4;
  // Zero tells the peer that no DATAGRAM frames are accepted, which is how the setting is turned
  // off on the wire.
  p.max_datagram_frame_size = settings_.datagramsEnabled ? kMaxDatagramFrame : 0;
}

// ---------------------------------------------------------------------------------------------
// QuicConnection: life cycle

QuicConnection::QuicConnection(QuicConnectionParams params)
    : context_(params.context), socket_(params.socket),
      clock_(params.clock != nullptr ? params.clock : &SteadyClock()), peer_(params.peer),
      serverName_(std::move(params.serverName)), relay_(params.relay), pathKind_(params.pathKind),
      isServer_(params.isServer), channel0Send_(params.isServer ? 1 : 0, true),
      channel0Recv_(params.isServer ? 0 : 1, false) {
  verifyState_.verifier = std::move(params.verifier);
  tlsLink_.ref.get_conn = ConnFromRef;
  tlsLink_.ref.user_data = &conn_;
  tlsLink_.verify = &verifyState_;
}

QuicConnection::~QuicConnection() {
  // Frees the library connection under mutex_; does nothing when Start never ran or Abort already
  // did.
  Abort("destroyed");
}

bool QuicConnection::LocalFor(const Net::Address& remote, Net::Address& out) const {
  if (socket_ == nullptr || !socket_->LocalAddress(remote, out))
    return false;
  // Identities only: every packet leaves from the socket's real address. Direct paths flip the
  // top bit of the port; relay epochs after the first flip bit 14 and a counter below it.
  uint16_t flip = 0;
  // ngtcp2 tells paths apart by their address pair, so a changed port makes a separate path. With
  // real port 5000 (0x1388) a direct path shows as 0x9388 = 37768, the relay at first as 5000
  // itself and in epoch 1 as 0x5389 = 21385. While splitLocal_ is false the port stays as it is.
  if (splitLocal_ && remote != relayAddress_)
    flip = 0x8000;
  else if (splitLocal_ && relayEpoch_ != 0)
    flip = static_cast<uint16_t>(0x4000 | (relayEpoch_ & 0x3fff));
  if (flip != 0) {
    Net::Address alt;
    alt.Parse(out.IpText(), static_cast<uint16_t>(out.Port() ^ flip));
    out = alt;
  }
  return true;
}

Status QuicConnection::Start() {
  MutexLock lock(mutex_);
  // Already started, or a host still waiting for its client: a second Start changes nothing and
  // succeeds. Abort clears both conditions, so the connection can be started again.
  if (conn_ != nullptr || awaitingInitial_)
    return Status::Ok();
  if (context_ == nullptr || !context_->Ready()) {
    return Status(ErrorCode::invalid_arg, "QUIC context not initialised");
  }
  if (socket_ == nullptr || !socket_->IsOpen()) {
    return Status(ErrorCode::invalid_arg, "media socket not open");
  }
  if (peer_.Empty())
    return Status(ErrorCode::invalid_arg, "peer address invalid");
  std::vector<uint8_t> scid(kScidLength);
  if (!Crypto::RandomBytes(scid.data(), scid.size())) {
    return Status(ErrorCode::internal, "no entropy for connection id");
  }
  if (relay_ != nullptr) {
    // With a relay, the peer address given at the start is the relay's own. It must be recorded
    // before LocalFor runs, which would otherwise take the relay for a direct path and flip its
    // port.
    relayAddress_ = peer_;
    splitLocal_ = true;
  }
  Net::Address local;
  if (!LocalFor(peer_, local)) {
    return Status(ErrorCode::network, "cannot read local socket address");
  }
  scid_ = scid;
  knownScids_ = {scid};
  Log::Write("TransportRace", "quic start entering server=%d peer=%s local=%s scid=%zu",
             isServer_ ? 1 : 0, peer_.ToString().c_str(), local.ToString().c_str(), scid_.size());
  // A start after an Abort must not report the close, or the last receive time, of the connection
  // before it.
  closedByLibrary_ = peerClosed_ = false;
  lastRecvMs_ = 0;
  firstFlight_.clear();
  if (isServer_) {
    // ngtcp2 builds a host's connection from the client's first Initial; Receive does that.
    awaitingInitial_ = true;
  } else {
    Status created = CreateLibraryConnection(nullptr);
    if (!created.IsOk())
      return created;
  }
  // Cleared only after everything above succeeded, so a failed restart leaves IsClosed answering
  // true.
  aborted_ = false;
  Log::Write("TransportRace", "quic start path=%s peer=%s relay=%s", PathKindName(pathKind_),
             peer_.ToString().c_str(), relay_ != nullptr ? "yes" : "no");
  return Status::Ok();
}

// Called under mutex_, by Start for a client (clientInitial is null) and by Receive for a host
// (the parsed header of the client's first Initial). conn_ and tls_ are set only after ngtcp2 has
// accepted all the parameters, so a failure leaves neither behind.
Status QuicConnection::CreateLibraryConnection(const ngtcp2_pkt_hd* clientInitial) {
  auto tls = QuicTlsSession::Create(context_->Tls(), isServer_, serverName_, &tlsLink_);
  if (!tls.Ok())
    return tls.GetStatus();
  Log::Write("TransportRace", "quic start ssl ready, creating connection");
  Net::Address local;
  if (!LocalFor(peer_, local))
    return Status(ErrorCode::network, "cannot read local socket address");
  PathHolder path(local, peer_);
  uint64_t now = NowNs();
  ngtcp2_settings settings;
  context_->FillSettings(settings, now);
  ngtcp2_transport_params params;
  context_->FillParams(params);
  ngtcp2_callbacks callbacks = QuicCallbacks::Table(isServer_);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_.data(), scid_.size());
  ngtcp2_conn* conn = nullptr;
  int rv;
  if (isServer_) {
    // The client checks that the host repeats the destination id of its first Initial and gives up
    // the handshake when it does not match.
    params.original_dcid = clientInitial->dcid;
    rv = ngtcp2_conn_server_new(&conn, &clientInitial->scid, &scid, &path.path,
                                clientInitial->version, &callbacks, &settings, &params, nullptr,
                                this);
  } else {
    // The client does not know the host's id yet, so it addresses its first Initial to a random
    // one; the keys of the Initial packets are derived from it.
    uint8_t dcidBytes[kScidLength];
    if (!Crypto::RandomBytes(dcidBytes, sizeof(dcidBytes))) {
      return Status(ErrorCode::internal, "no entropy for connection id");
    }
    ngtcp2_cid dcid;
    ngtcp2_cid_init(&dcid, dcidBytes, sizeof(dcidBytes));
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                &settings, &params, nullptr, this);
  }
  if (rv != 0) {
    return Status(ErrorCode::internal,
                  std::string("QUIC connection creation with TLS failed: ") + ngtcp2_strerror(rv));
  }
  conn_ = conn;
  tls_ = std::move(tls.Value());
  // The crypto callbacks take the TLS session from the connection, so this must come before the
  // first packet is read or written; on a host, Receive reads one right after this returns.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->NativeHandle());
  knownPeers_ = {peer_};
  channel0Send_.Attach(true);
  channel0Recv_.Attach(true);
  MutexLock mapLock(streamMapMutex_);
  // Callers may have asked for streams before the connection existed; those are attached now.
  // Streams made later are attached as they are created.
  for (auto& [channel, stream] : sendStreams_)
    stream->Attach(true);
  for (auto& [channel, stream] : recvStreams_)
    stream->Attach(true);
  return Status::Ok();
}

// The streams are detached, not erased: callers hold references from SendStream and RecvStream,
// which must stay valid after the connection is gone.
void QuicConnection::DetachAll() {
  channel0Send_.Attach(false);
  channel0Recv_.Attach(false);
  MutexLock mapLock(streamMapMutex_);
  for (auto& [channel, stream] : sendStreams_)
    stream->Attach(false);
  for (auto& [channel, stream] : recvStreams_)
    stream->Attach(false);
}

// Needs mutex_. The streams are detached first, while the library connection still exists, and
// that connection is deleted before tls_, whose native handle it was given.
void QuicConnection::FreeConnection() {
  DetachAll();
  if (conn_ != nullptr)
    ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  tls_.reset();
  streamsOpened_ = false;
  handshakeConfirmed_ = false;
  awaitingInitial_ = false;
  datagramsIn_.clear();
  datagramsOut_.clear();
}

void QuicConnection::Abort(const char* reason) {
  MutexLock lock(mutex_);
  // Nothing was started, so aborted_ stays as it is and IsClosed does not turn true because of
  // this call. A host that still waits for its first Initial does count as started.
  if (conn_ == nullptr && !awaitingInitial_)
    return;
  (void)reason; // ngtcp2 closes by dropping; nothing goes on the wire
  FreeConnection();
  aborted_ = true;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void QuicConnection::AfterLibraryError(int rv, uint64_t nowMs) {
  // Draining means that the peer closed the connection. Its error is copied out the first time
  // only, and the reason text is copied because its bytes belong to the library.
  if (rv == NGTCP2_ERR_DRAINING) {
    if (!peerClosed_) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      peerClosed_ = true;
      peerError_.isApplication = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      peerError_.code = ccerr.error_code;
      peerError_.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    }
    closedByLibrary_ = true;
    return;
  }
  // These ends are silent: a close is already under way, or the connection timed out or is to be
  // dropped, so no close packet is written.
  if (rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE ||
      rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    closedByLibrary_ = true;
    return;
  }
  // ngtcp2 does not class a TLS failure as fatal, so NGTCP2_ERR_CRYPTO is named here; without it a
  // refused certificate would pass for one bad packet and the peer would never be told.
  if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CRYPTO && rv != NGTCP2_ERR_CALLBACK_FAILURE) {
    return; // one bad packet; the connection lives on
  }
  // A fatal error (a refused certificate among them): tell the peer at once, then stop.
  closedByLibrary_ = true;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
    return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    // The TLS alert becomes the QUIC error code 0x100 plus the alert, so bad_certificate (42)
    // reaches the peer as 0x12a.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  uint8_t buf[kPacketBuffer];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr, NowNs());
  if (n > 0) {
    // The library names the path it wrote the packet for; the address dialled is the fallback when
    // it gives none.
    Net::Address to = FromNgAddr(ps.path.remote);
    if (to.Empty())
      to = peer_;
    SendPackets({std::vector<uint8_t>(buf, buf + n)}, to, nowMs);
  }
}

bool QuicConnection::Receive(const uint8_t* data, size_t length, const Net::Address& from,
                             uint64_t nowMs, bool relayTagChecked) {
  // The result is true when the datagram belonged to this connection and was dealt with, which
  // includes relay control messages and the peer's close. It is false for empty input, a rejected
  // relay tag, a missing connection or a packet the library refused.
  if (data == nullptr || length == 0)
    return false;
  const uint8_t* payload = data;
  size_t payloadLength = length;
  // Only traffic from the relay's address is wrapped. Open points payload at the inner packet; a
  // control message, or a wrapper with nothing inside, ends here and never reaches ngtcp2.
  if (relay_ != nullptr && !relayAddress_.Empty() && from == relayAddress_) {
    auto opened = relay_->Open(data, length, nowMs, payload, payloadLength, relayTagChecked);
    if (opened == QuicPathWrapper::Opened::rejected)
      return false;
    if (opened == QuicPathWrapper::Opened::control || payloadLength == 0)
      return true;
  }
  MutexLock lock(mutex_);
  // A host takes its first packet only from the expected peer and only if it parses as a client
  // Initial. When creation fails awaitingInitial_ stays set, so a later Initial can try again;
  // when it succeeds the same packet goes on to be read below.
  if (conn_ == nullptr && awaitingInitial_) {
    ngtcp2_pkt_hd hd;
    if (from != peer_ || ngtcp2_accept(&hd, payload, payloadLength) != 0)
      return false;
    if (!CreateLibraryConnection(&hd).IsOk())
      return false;
    awaitingInitial_ = false;
  }
  if (conn_ == nullptr)
    return false;
  Net::Address local;
  if (!LocalFor(from, local))
    return false;
  PathHolder path(local, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path.path, &pi, payload, payloadLength, NowNs());
  if (rv != 0) {
    AfterLibraryError(rv, nowMs);
    // A close from the peer is a valid packet, so it goes on to be counted as received; every
    // other error ends here with false.
    if (rv != NGTCP2_ERR_DRAINING)
      return false;
  }
  if (std::find(knownPeers_.begin(), knownPeers_.end(), from) == knownPeers_.end()) {
    // A packet the connection accepted may still come from anywhere (a replay from a forged
    // source): the addresses kept are bounded; the first, the peer dialled, always stays.
    if (knownPeers_.size() >= kMaxKnownPeers)
      knownPeers_.erase(knownPeers_.begin() + 1);
    knownPeers_.push_back(from);
    pathEvents_.push_back({QuicPathEvent::newPath, from});
  }
  // Start sets this to 0 for nothing received yet, so a packet at time 0 is stored as 1.
  lastRecvMs_ = nowMs == 0 ? 1 : nowMs;
  // Counts the QUIC packet alone, without the relay's wrapping.
  recvBytes_ += payloadLength;
  firstFlight_.clear();
  SyncCurrentPath();
  return true;
}

void CheckWrappedTags(QuicPathWrapper& wrapper, const Net::Address& relay,
                      const Net::CoalescedReceiver& reader, std::vector<uint8_t>& checked) {
  // Leaves one entry per datagram in the reader's order: 1 when the relay tag is good, 0 when it
  // is bad or the datagram came from another source. For three datagrams with the middle one from
  // elsewhere, held is 2 and index is {0, 2}, so the two verdicts land in entries 0 and 2 and
  // entry 1 stays 0.
  checked.clear();
  constexpr size_t kChunk = 64;
  const uint8_t* data[kChunk];
  size_t lengths[kChunk];
  size_t index[kChunk];
  bool ok[kChunk];
  size_t held = 0;
  auto check = [&] {
    wrapper.CheckTags(data, lengths, held, ok);
    for (size_t i = 0; i < held; ++i)
      checked[index[i]] = ok[i] ? 1 : 0;
    held = 0;
  };
  reader.ForEach([&](const uint8_t* datagram, size_t length, const Net::Address& from) {
    checked.push_back(0);
    if (from != relay)
      return;
    data[held] = datagram;
    lengths[held] = length;
    index[held++] = checked.size() - 1;
    // The arrays hold 64, so a full group is checked at once: 130 datagrams from the relay are
    // checked as 64, 64 and 2.
    if (held == kChunk)
      check();
  });
  if (held > 0)
    check();
}

void QuicConnection::CheckRelayTags(const Net::CoalescedReceiver& reader,
                                    std::vector<uint8_t>& checked) {
  if (relay_ == nullptr || relayAddress_.Empty()) {
    checked.clear();
    return;
  }
  CheckWrappedTags(*relay_, relayAddress_, reader, checked);
}

void QuicConnection::SyncCurrentPath() {
  Net::Address current = FromNgAddr(ngtcp2_conn_get_path(conn_)->remote);
  if (current.Empty())
    return;
  // The address last announced: the one dialled until the first move, then the latest move. An
  // event is added only when the library's current path differs from it.
  Net::Address was = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (current == was)
    return;
  // The host is leaving the relay. With the epoch raised, a later return to the relay shows ngtcp2
  // another local port (see LocalFor) and so a new path instead of the one it left.
  if (isServer_ && !relayAddress_.Empty() && was == relayAddress_)
    ++relayEpoch_;
  migratedPeer_ = current;
  pathEvents_.push_back({QuicPathEvent::migrated, current});
}

int QuicConnection::OnStreamData(uint32_t flags, int64_t streamId, const uint8_t* data,
                                 size_t length) {
  QuicStream* stream = RecvStreamForId(streamId);
  if (stream == nullptr) {
    // Not a channel: drop the bytes but give the credit back so the connection keeps flowing.
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
    return 0;
  }
  mutex_.AssertHeld(); // the library calls back from Receive, under it
  // The stream's end may arrive in a call without bytes; that sets rxFin_ but does not count as
  // application data.
  if (length > 0)
    NoteAppReceived();
  MutexLock lock(stream->mutex_);
  stream->rx_.insert(stream->rx_.end(), data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    stream->rxFin_ = true;
  return 0;
}

QuicStream* QuicConnection::RecvStreamForId(int64_t streamId) {
  if (streamId < 0 || (streamId & 2) != 0)
    return nullptr; // unidirectional
  // In a QUIC stream id bit 0 names the side that opened it and bit 1 marks it as one-way; the
  // rest is the channel here. Each side sends on streams it opened, so the client's channel 3
  // arrives at the host as id 12, and the host's arrives at the client as 13, (13 - 1) / 4 = 3. Id
  // 32 would be channel 8 and is refused.
  int64_t peerBit = isServer_ ? 0 : 1;
  if ((streamId & 1) != peerBit)
    return nullptr;
  int64_t channel = (streamId - peerBit) / 4;
  if (channel > 7)
    return nullptr;
  if (channel == 0)
    return &channel0Recv_;
  MutexLock mapLock(streamMapMutex_);
  auto& slot = recvStreams_[static_cast<uint8_t>(channel)];
  // The first bytes on a channel create its record, unless RecvStream already did.
  if (!slot) {
    slot.reset(new QuicStream(streamId, false));
    slot->Attach(conn_ != nullptr);
  }
  return slot.get();
}

void QuicConnection::OnAcked(int64_t streamId, uint64_t offset, uint64_t length) {
  QuicStream* stream = nullptr;
  if (streamId == channel0Send_.streamId_) {
    stream = &channel0Send_;
  } else {
    MutexLock mapLock(streamMapMutex_);
    for (auto& [channel, s] : sendStreams_) {
      if (s->streamId_ == streamId)
        stream = s.get();
    }
  }
  if (stream == nullptr)
    return;
  MutexLock lock(stream->mutex_);
  // ngtcp2 reports each stream's acknowledged ranges in order and without overlap, so their end
  // is the acknowledged prefix.
  const uint64_t acked = std::min(offset + length, stream->writtenOffset_);
  // Never moves backwards. With two chunks of 4096 bytes from offset 0, both full, an acknowledged
  // offset of 5000 retires the first and keeps the second, which ends at 8192. A chunk that is not
  // full stays even when all its bytes are acknowledged, as more may be appended.
  stream->ackedOffset_ = std::max(stream->ackedOffset_, acked);
  // Whole chunks below the acknowledged offset are no longer referenced by ngtcp2.
  while (!stream->chunks_.empty() && stream->chunks_.front().Full() &&
         stream->baseOffset_ + stream->chunks_.front().used <= acked)
    stream->RetireFrontChunk();
}

void QuicConnection::OnDatagram(const uint8_t* data, size_t length) {
  if (length == 0)
    return;            // keep-alive
  mutex_.AssertHeld(); // the library calls back from Receive, under it
  NoteAppReceived();
  // When the queue is full the new datagram is dropped and counted, and those already waiting are
  // kept. It still counted as application data above.
  if (datagramsIn_.size() >= context_->Settings().datagramRecvQueueLen) {
    ++datagramsDropped_;
    return;
  }
  datagramsIn_.emplace_back(data, data + length);
}

int QuicConnection::OnNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  std::vector<uint8_t> id(cidlen);
  if (!Crypto::RandomBytes(id.data(), id.size()) ||
      !Crypto::RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    // ngtcp2 returns this from the read or write under way, and AfterLibraryError treats it as
    // fatal.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_cid_init(cid, id.data(), id.size());
  // The id drawn by Start stays at the front; the oldest of the later ones makes room.
  if (knownScids_.size() >= kMaxKnownScids)
    knownScids_.erase(knownScids_.begin() + 1);
  knownScids_.push_back(std::move(id));
  return 0;
}

void QuicConnection::OnPathValidation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  Net::Address remote = FromNgAddr(path->remote);
  if (remote.Empty())
    return;
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
    AddOnce(validatedPeers_, remote);
    pathEvents_.push_back({QuicPathEvent::validated, remote});
  } else {
    // An address that validated earlier loses that standing when a later check of it fails.
    validatedPeers_.erase(std::remove(validatedPeers_.begin(), validatedPeers_.end(), remote),
                          validatedPeers_.end());
    pathEvents_.push_back({QuicPathEvent::validationFailed, remote});
  }
}

// ---------------------------------------------------------------------------------------------
// State queries

bool QuicConnection::IsEstablished() {
  MutexLock lock(mutex_);
  return conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

bool QuicConnection::IsClosed() {
  // Abort leaves conn_ null, which below means not started or still waiting for a client, so an
  // aborted connection has to be recognised first.
  if (aborted_)
    return true;
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return false;
  return closedByLibrary_ || ngtcp2_conn_is_in_closing_period(conn_) ||
         ngtcp2_conn_is_in_draining_period(conn_);
}

bool QuicConnection::IsPeerVerified() {
  if (isServer_)
    return true;
  MutexLock lock(mutex_);
  // Both are needed: the verifier has run, and it found no error.
  return verifyState_.peerVerified && verifyState_.verifyError == ErrorCode::ok;
}

ErrorCode QuicConnection::VerifyError() {
  MutexLock lock(mutex_);
  return verifyState_.verifyError;
}

QuicConnection::SendFigures QuicConnection::Figures() {
  MutexLock lock(mutex_);
  return figures_;
}

// ---------------------------------------------------------------------------------------------
// Streams, datagrams, statistics, key export

QuicStream& QuicConnection::SendStream(uint8_t channel) {
  // A channel outside 1..7 gets channel 0, so the reference returned is always valid. Channel 0 is
  // a member and needs no lock to look up.
  if (channel == 0 || channel > 7)
    return channel0Send_;
  MutexLock lock(mutex_);
  MutexLock mapLock(streamMapMutex_);
  auto& slot = sendStreams_[channel];
  if (!slot) {
    // Ids follow QUIC's numbering: channel 3 is 12 on a client and 13 on a host. Here mutex_ keeps
    // conn_ steady while the new stream is attached or not.
    slot.reset(new QuicStream(4 * channel + (isServer_ ? 1 : 0), true));
    slot->Attach(conn_ != nullptr);
  }
  return *slot;
}

QuicStream& QuicConnection::RecvStream(uint8_t channel) {
  if (channel == 0 || channel > 7)
    return channel0Recv_;
  MutexLock lock(mutex_);
  MutexLock mapLock(streamMapMutex_);
  auto& slot = recvStreams_[channel];
  if (!slot) {
    // The id the peer's SendStream uses for this channel, hence the opposite low bit.
    // RecvStreamForId stores under the same key, so either may come first and the other finds the
    // record.
    slot.reset(new QuicStream(4 * channel + (isServer_ ? 0 : 1), false));
    slot->Attach(conn_ != nullptr);
  }
  return *slot;
}

std::vector<uint8_t> QuicConnection::ReadableChannels() {
  MutexLock lock(mutex_);
  MutexLock mapLock(streamMapMutex_);
  // Every stream with data already has its record: the receive callback makes it.
  std::vector<uint8_t> channels{0};
  // A channel listed here may have nothing to read: RecvStream also makes a record when a caller
  // merely asks for the stream.
  for (auto& [channel, stream] : recvStreams_)
    channels.push_back(channel);
  return channels;
}

// Only queues a copy; a positive result is the length taken, not proof that it was sent. Without a
// connection the result is -1, and a bad length or a full queue each has its own code.
int64_t QuicConnection::SendDatagram(const uint8_t* data, size_t length) {
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return -1;
  if (length == 0 || length > kUdpPayload)
    return NGTCP2_ERR_INVALID_ARGUMENT;
  if (datagramsOut_.size() >= context_->Settings().datagramSendQueueLen)
    return kDatagramQueueFull;
  datagramsOut_.emplace_back(data, data + length);
  return static_cast<int64_t>(length);
}

size_t
QuicConnection::ReceiveDatagrams(const std::function<void(const uint8_t*, size_t)>& handler) {
  size_t count = 0;
  for (;;) {
    // Each payload is moved out under the lock and handled outside it, so the handler may call
    // back into this connection. Because conn_ is checked again every round, an Abort from the
    // handler ends the loop. Without a handler the payloads are discarded but still counted.
    std::vector<uint8_t> payload;
    {
      MutexLock lock(mutex_);
      if (conn_ == nullptr || datagramsIn_.empty())
        break;
      payload = std::move(datagramsIn_.front());
      datagramsIn_.pop_front();
    }
    if (handler)
      handler(payload.data(), payload.size());
    ++count;
  }
  return count;
}

bool QuicConnection::PeerError(QuicPeerError* out) {
  MutexLock lock(mutex_);
  // The error can be read only while the connection exists; after Abort the answer is false even
  // if the peer had closed it.
  if (conn_ == nullptr || !peerClosed_)
    return false;
  if (out != nullptr)
    *out = peerError_;
  return true;
}

QuicPathStats QuicConnection::PathStats() {
  MutexLock lock(mutex_);
  QuicPathStats stats;
  if (conn_ == nullptr)
    return stats;
  stats.sentBytes = sentBytes_;
  stats.recvBytes = recvBytes_;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  stats.rttMs = static_cast<uint32_t>(cs.smoothed_rtt / NGTCP2_MILLISECONDS);
  // UINT64_MAX means no round trip has been measured yet; it is shown as 0 instead of a huge time.
  stats.minRttMs =
      cs.min_rtt == UINT64_MAX ? 0 : static_cast<uint32_t>(cs.min_rtt / NGTCP2_MILLISECONDS);
  stats.rttUs = cs.smoothed_rtt / NGTCP2_MICROSECONDS;
  stats.minRttUs = cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt / NGTCP2_MICROSECONDS;
  // Bytes per second become bits. Below, a pacing rate of 0.00125 bytes per nanosecond becomes
  // 10,000,000 bits per second.
  stats.deliveryRateBps = cs.delivery_rate_sec * 8;
  // ngtcp2 0.12 exposes no bandwidth estimate of its own; the pacing rate (bytes per ns)
  // follows BBR's estimate most closely.
  stats.maxBandwidthBps = static_cast<uint64_t>(cs.pacing_rate * 1e9 * 8);
  stats.cwndBytes = cs.cwnd;
  // ngtcp2 0.12 counts no lost bytes; it names lost packets per stream (spurious losses
  // included) and each lost datagram. A lost stream packet counts as a full one: bulk data fills
  // its packets, so this is close for bulk and an upper bound for small writes; a packet that
  // carried frames of two channels counts once for each.
  uint64_t lostStreamPackets = 0;
  for (int64_t channel = 0; channel < 8; ++channel)
    lostStreamPackets +=
        ngtcp2_conn_get_stream_loss_count(conn_, 4 * channel + (isServer_ ? 1 : 0));
  // With a payload of 1200, three lost stream packets and 500 bytes of lost datagrams give 500 + 3
  // * 1200 = 4100.
  stats.lostBytes = lostDatagramBytes_ + lostStreamPackets * kUdpPayload;
  return stats;
}

Result<std::vector<uint8_t>> QuicConnection::ExportKeyingMaterial() {
  MutexLock lock(mutex_);
  if (conn_ == nullptr || !tls_) {
    return Status(ErrorCode::closed, "no live connection to export from");
  }
  // Both ends must export from the same finished handshake, or the values would not match.
  if (!ngtcp2_conn_get_handshake_completed(conn_)) {
    return Status(ErrorCode::internal, "handshake not complete");
  }
  std::vector<uint8_t> out(kExportLength);
  if (!tls_->ExportKeyingMaterial(kExportLabel, sizeof(kExportLabel) - 1, out.data(), out.size())) {
    return Status(ErrorCode::internal, "keying material export failed");
  }
  return out;
}

std::string QuicConnection::NegotiatedAlpn() {
  MutexLock lock(mutex_);
  return tls_ ? tls_->NegotiatedAlpn() : std::string();
}

} // namespace Quorvane::Transport
