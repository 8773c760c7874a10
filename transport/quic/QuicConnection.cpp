#include "transport/quic/QuicConnection.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport {
namespace {

constexpr size_t kPacketBuffer = 1500;
constexpr size_t kUdpPayload = 1200;
constexpr size_t kOversizePacket = 1436;
constexpr uint32_t kFrameMagic = 0x07DA7979;
constexpr uint64_t kMaxDatagramFrame = 65535;
// The exporter label both ends key the binding proof with (23 ASCII bytes).
constexpr char kExportLabel[] = "EXPORTER-quorvane-bind1";
static_assert(sizeof(kExportLabel) - 1 == 23);

// Adds the address unless the list holds it already; true when it was new. The lists are a
// handful of paths long, so a scan beats any index.
bool AddOnce(std::vector<Net::Address>& list, const Net::Address& address) {
  if (std::find(list.begin(), list.end(), address) != list.end())
    return false;
  list.push_back(address);
  return true;
}

struct PathHolder {
  Net::Address local, remote;
  ngtcp2_path path{};
  PathHolder(const Net::Address& l, const Net::Address& r) : local(l), remote(r) {
    ngtcp2_addr_init(&path.local, reinterpret_cast<const ngtcp2_sockaddr*>(local.Sockaddr()),
                     local.Length());
    ngtcp2_addr_init(&path.remote, reinterpret_cast<const ngtcp2_sockaddr*>(remote.Sockaddr()),
                     remote.Length());
  }
};

Net::Address FromNgAddr(const ngtcp2_addr& addr) {
  if (addr.addr == nullptr || addr.addrlen == 0)
    return {};
  return Net::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(addr.addr), addr.addrlen);
}

void RandomFill(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
  if (!Crypto::RandomBytes(dest, length))
    std::memset(dest, 0, length);
}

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
    cb.path_validation = PathValidation;
    cb.handshake_confirmed = Confirmed;
    return cb;
  }
};

bool IsApplicationFrame(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 20)
    return false;
  uint32_t magic = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  return magic == kFrameMagic;
}

// ---------------------------------------------------------------------------------------------
// QuicContext

Status QuicContext::Init(const QuicSettings& settings) {
  settings_ = settings;
  Status tls = tls_.Init();
  if (!tls.ok())
    return tls;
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
  p.max_datagram_frame_size = settings_.datagramsEnabled ? kMaxDatagramFrame : 0;
}

// ---------------------------------------------------------------------------------------------
// QuicStream

void QuicStream::Attach(bool attached) {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = attached;
  if (!attached) {
    chunks_.clear();
    baseOffset_ = sentOffset_ = writtenOffset_ = 0;
    finWanted_ = finSent_ = false;
    rx_.clear();
    rxFin_ = false;
    creditOwed_ = 0;
  }
}

int64_t QuicStream::Write(const uint8_t* data, size_t length, bool fin) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_ || !isSend_)
    return -1;
  if (finWanted_)
    return -1; // nothing may follow the end of the stream
  size_t done = 0;
  while (done < length) {
    if (chunks_.empty() || chunks_.back().used == kChunk)
      chunks_.emplace_back();
    Chunk& chunk = chunks_.back();
    size_t take = std::min(length - done, kChunk - chunk.used);
    std::memcpy(chunk.bytes.get() + chunk.used, data + done, take);
    chunk.used += take;
    done += take;
  }
  writtenOffset_ += length;
  if (fin)
    finWanted_ = true;
  return static_cast<int64_t>(length);
}

int64_t QuicStream::Read(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_)
    return -1;
  size_t n = rx_.size();
  if (out.empty()) {
    out.swap(rx_); // hands the bytes over without copying them
  } else {
    out.insert(out.end(), rx_.begin(), rx_.end());
  }
  rx_.clear();
  creditOwed_ += n;
  return static_cast<int64_t>(n);
}

size_t QuicStream::Buffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isSend_ ? static_cast<size_t>(writtenOffset_ - baseOffset_) : rx_.size();
}

bool QuicStream::FinReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rxFin_;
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
  Abort("destroyed");
}

bool QuicConnection::LocalFor(const Net::Address& remote, Net::Address& out) const {
  if (socket_ == nullptr || !socket_->LocalAddress(remote, out))
    return false;
  // Identities only: every packet leaves from the socket's real address. Direct paths flip the
  // top bit of the port; relay epochs after the first flip bit 14 and a counter below it.
  uint16_t flip = 0;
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
  std::lock_guard<std::mutex> lock(mutex_);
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
  closedByLibrary_ = peerClosed_ = false;
  lastRecvMs_ = 0;
  firstFlight_.clear();
  if (isServer_) {
    // ngtcp2 builds a host's connection from the client's first Initial; Receive does that.
    awaitingInitial_ = true;
  } else {
    Status created = CreateLibraryConnection(nullptr);
    if (!created.ok())
      return created;
  }
  aborted_ = false;
  Log::Write("TransportRace", "quic start path=%s peer=%s relay=%s", PathKindName(pathKind_),
             peer_.ToString().c_str(), relay_ != nullptr ? "yes" : "no");
  return Status::Ok();
}

Status QuicConnection::CreateLibraryConnection(const ngtcp2_pkt_hd* clientInitial) {
  auto tls = QuicTlsSession::Create(context_->Tls(), isServer_, serverName_, &tlsLink_);
  if (!tls.ok())
    return tls.status();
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
    params.original_dcid = clientInitial->dcid;
    rv = ngtcp2_conn_server_new(&conn, &clientInitial->scid, &scid, &path.path,
                                clientInitial->version, &callbacks, &settings, &params, nullptr,
                                this);
  } else {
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
  tls_ = std::move(tls.value());
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->NativeHandle());
  knownPeers_ = {peer_};
  channel0Send_.Attach(true);
  channel0Recv_.Attach(true);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  for (auto& [channel, stream] : sendStreams_)
    stream->Attach(true);
  for (auto& [channel, stream] : recvStreams_)
    stream->Attach(true);
  return Status::Ok();
}

void QuicConnection::DetachAll() {
  channel0Send_.Attach(false);
  channel0Recv_.Attach(false);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  for (auto& [channel, stream] : sendStreams_)
    stream->Attach(false);
  for (auto& [channel, stream] : recvStreams_)
    stream->Attach(false);
}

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
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr && !awaitingInitial_)
    return;
  (void)reason; // ngtcp2 closes by dropping; nothing goes on the wire
  FreeConnection();
  aborted_ = true;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void QuicConnection::AfterLibraryError(int rv, uint64_t nowMs) {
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
  if (rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE ||
      rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    closedByLibrary_ = true;
    return;
  }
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
    Net::Address to = FromNgAddr(ps.path.remote);
    if (to.Empty())
      to = peer_;
    SendPackets({std::vector<uint8_t>(buf, buf + n)}, to, nowMs);
  }
}

bool QuicConnection::Receive(const uint8_t* data, size_t length, const Net::Address& from,
                             uint64_t nowMs) {
  if (data == nullptr || length == 0)
    return false;
  const uint8_t* payload = data;
  size_t payloadLength = length;
  if (relay_ != nullptr && !relayAddress_.Empty() && from == relayAddress_) {
    auto opened = relay_->Open(data, length, nowMs, payload, payloadLength);
    if (opened == QuicPathWrapper::Opened::rejected)
      return false;
    if (opened == QuicPathWrapper::Opened::control || payloadLength == 0)
      return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr && awaitingInitial_) {
    ngtcp2_pkt_hd hd;
    if (from != peer_ || ngtcp2_accept(&hd, payload, payloadLength) != 0)
      return false;
    if (!CreateLibraryConnection(&hd).ok())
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
    if (rv != NGTCP2_ERR_DRAINING)
      return false;
  }
  if (AddOnce(knownPeers_, from)) {
    pathEvents_.push_back({QuicPathEvent::newPath, from});
  }
  lastRecvMs_ = nowMs == 0 ? 1 : nowMs;
  recvBytes_ += payloadLength;
  firstFlight_.clear();
  SyncCurrentPath();
  return true;
}

void QuicConnection::SyncCurrentPath() {
  Net::Address current = FromNgAddr(ngtcp2_conn_get_path(conn_)->remote);
  if (current.Empty())
    return;
  Net::Address was = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (current == was)
    return;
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
  std::lock_guard<std::mutex> lock(stream->mutex_);
  stream->rx_.insert(stream->rx_.end(), data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    stream->rxFin_ = true;
  return 0;
}

QuicStream* QuicConnection::RecvStreamForId(int64_t streamId) {
  if (streamId < 0 || (streamId & 2) != 0)
    return nullptr; // unidirectional
  int64_t peerBit = isServer_ ? 0 : 1;
  if ((streamId & 1) != peerBit)
    return nullptr;
  int64_t channel = (streamId - peerBit) / 4;
  if (channel > 7)
    return nullptr;
  if (channel == 0)
    return &channel0Recv_;
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  auto& slot = recvStreams_[static_cast<uint8_t>(channel)];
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
    std::lock_guard<std::mutex> mapLock(streamMapMutex_);
    for (auto& [channel, s] : sendStreams_) {
      if (s->streamId_ == streamId)
        stream = s.get();
    }
  }
  if (stream == nullptr)
    return;
  std::lock_guard<std::mutex> lock(stream->mutex_);
  uint64_t acked = offset + length;
  // Whole chunks below the acknowledged offset are no longer referenced by ngtcp2.
  while (!stream->chunks_.empty() && stream->chunks_.front().used == QuicStream::kChunk &&
         stream->baseOffset_ + QuicStream::kChunk <= acked) {
    stream->chunks_.pop_front();
    stream->baseOffset_ += QuicStream::kChunk;
  }
}

void QuicConnection::OnDatagram(const uint8_t* data, size_t length) {
  if (length == 0)
    return; // keep-alive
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
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ngtcp2_cid_init(cid, id.data(), id.size());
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
    pathEvents_.push_back({QuicPathEvent::validationFailed, remote});
  }
}

// ---------------------------------------------------------------------------------------------
// Sending

void QuicConnection::ForEachStream(const std::function<void(QuicStream&)>& fn) {
  fn(channel0Send_);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  for (auto& [channel, stream] : sendStreams_)
    fn(*stream);
}

void QuicConnection::PushStreamCredit() {
  auto give = [this](QuicStream& stream) {
    uint64_t owed;
    {
      std::lock_guard<std::mutex> lock(stream.mutex_);
      owed = stream.creditOwed_;
      stream.creditOwed_ = 0;
    }
    if (owed == 0)
      return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.streamId_, owed);
    ngtcp2_conn_extend_max_offset(conn_, owed);
  };
  give(channel0Recv_);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  for (auto& [channel, stream] : recvStreams_)
    give(*stream);
}

void QuicConnection::OpenChannelStreams() {
  if (streamsOpened_ || !ngtcp2_conn_get_handshake_completed(conn_))
    return;
  // ngtcp2 numbers new streams itself, in order; opening all eight at once makes channel c land
  // on stream 4c (client) or 4c + 1 (host) as the peer expects.
  for (int channel = 0; channel < 8; ++channel) {
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0)
      return;
    if (id != 4 * channel + (isServer_ ? 1 : 0))
      return;
  }
  streamsOpened_ = true;
}

QuicStream* QuicConnection::StreamForSend() {
  QuicStream* found = nullptr;
  ForEachStream([&found](QuicStream& s) {
    if (found != nullptr)
      return;
    std::lock_guard<std::mutex> lock(s.mutex_);
    bool hasData = s.sentOffset_ < s.writtenOffset_ || (s.finWanted_ && !s.finSent_);
    if (hasData && !s.blocked_)
      found = &s;
  });
  return found;
}

bool QuicConnection::SendBatch() {
  if (batchCount_ == 0)
    return true;
  size_t sent = socket_->SendBatchSegmented(batchBuffer_.data(), batchLengths_, batchCount_,
                                            batchDestination_);
  figures_.packets += sent;
  figures_.bytes += batchUsed_;
  figures_.batches += 1;
  figures_.largestBatch = std::max<uint64_t>(figures_.largestBatch, batchCount_);
  bool whole = sent == batchCount_;
  batchCount_ = 0;
  batchUsed_ = 0;
  return whole;
}

Status QuicConnection::Pump(uint64_t nowMs, uint64_t* counter) {
  if (batchBuffer_.size() < kBatchMax * kFramedMax)
    batchBuffer_.resize(kBatchMax * kFramedMax);
  batchCount_ = 0;
  batchUsed_ = 0;
  ForEachStream([](QuicStream& s) {
    std::lock_guard<std::mutex> lock(s.mutex_);
    s.blocked_ = false;
  });
  uint8_t packet[kPacketBuffer];
  bool datagramsBlocked = false;
  ngtcp2_tstamp ts = NowNs();
  // With pacing, one pump sends at most a send quantum (one GSO batch at most), then tells the
  // library when it sent, so that the next quantum waits for the expiry that includes the pacing
  // time. Without it, whatever the window allows goes out in batches of kBatchMax.
  const bool paced = context_->Settings().pacing;
  const size_t quantum =
      paced ? std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / kUdpPayload, 1, kBatchMax)
            : SIZE_MAX;
  size_t produced = 0;
  auto finish = [&]() {
    const bool whole = SendBatch();
    if (paced)
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    return whole ? Status::Ok() : Status(ErrorCode::network, "udp send failed");
  };
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = 0;
    bool established = ngtcp2_conn_get_handshake_completed(conn_) != 0;
    if (established && !datagramsBlocked && !datagramsOut_.empty()) {
      int accepted = 0;
      ngtcp2_vec vec{datagramsOut_.front().data(), datagramsOut_.front().size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet, kUdpPayload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, vec.len ? 1 : 0,
                                      ts);
      if (accepted)
        datagramsOut_.pop_front();
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagramsOut_.pop_front(); // too large for the peer, or the peer takes none
        continue;
      }
      if (n == 0)
        datagramsBlocked = true;
      if (n == 0)
        continue;
    } else {
      QuicStream* stream = established ? StreamForSend() : nullptr;
      ngtcp2_vec vecs[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      int64_t streamId = -1;
      if (stream != nullptr) {
        std::lock_guard<std::mutex> lock(stream->mutex_);
        streamId = stream->streamId_;
        uint64_t offset = stream->sentOffset_;
        // Walk the chunks from the first unsent byte.
        uint64_t start = stream->baseOffset_;
        for (size_t i = 0; i < stream->chunks_.size() && nvec < 16; ++i) {
          auto& chunk = stream->chunks_[i];
          uint64_t end = start + chunk.used;
          if (end > offset) {
            size_t skip = static_cast<size_t>(offset > start ? offset - start : 0);
            vecs[nvec++] = {chunk.bytes.get() + skip, chunk.used - skip};
          }
          start = end;
        }
        bool allData = start == stream->writtenOffset_;
        if (stream->finWanted_ && allData)
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      }
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, kUdpPayload, &written, flags,
                                    streamId, vecs, nvec, ts);
      if (stream != nullptr) {
        std::lock_guard<std::mutex> lock(stream->mutex_);
        if (written >= 0) {
          stream->sentOffset_ += static_cast<uint64_t>(written);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
              stream->sentOffset_ == stream->writtenOffset_)
            stream->finSent_ = true;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          stream->blocked_ = true;
        }
      }
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
          n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        continue;
      }
    }
    if (n < 0) {
      SendBatch();
      AfterLibraryError(static_cast<int>(n), nowMs);
      return Status(ErrorCode::network, std::string("QUIC packet production failed: ") +
                                            ngtcp2_strerror(static_cast<int>(n)));
    }
    if (n == 0)
      return finish();
    size_t size = static_cast<size_t>(n);
    Net::Address dest = FromNgAddr(ps.path.remote);
    if (dest.Empty())
      dest = peer_;
    if (!isServer_ && lastRecvMs_ == 0 && firstFlight_.size() < kMaxFirstFlight) {
      firstFlight_.emplace_back(packet, packet + size);
    }
    if (batchCount_ > 0 &&
        (batchBuffer_.size() - batchUsed_ < size + 64 || dest != batchDestination_)) {
      if (!SendBatch())
        return Status(ErrorCode::network, "udp send failed");
    }
    uint8_t* place = batchBuffer_.data() + batchUsed_;
    size_t placed = size;
    if (relay_ != nullptr && !relayAddress_.Empty() && dest == relayAddress_) {
      placed = relay_->Seal(packet, size, place, batchBuffer_.size() - batchUsed_, nowMs);
      if (placed == 0)
        continue; // dropped; loss recovery resends its contents
    } else {
      std::memcpy(place, packet, size);
    }
    batchDestination_ = dest;
    if (size >= kOversizePacket)
      ++figures_.fullSizePackets;
    batchLengths_[batchCount_++] = static_cast<uint16_t>(placed);
    batchUsed_ += placed;
    sentBytes_ += size;
    if (counter != nullptr)
      *counter += size;
    if (++produced >= quantum)
      return finish();
    if (batchCount_ == kBatchMax && !SendBatch()) {
      return Status(ErrorCode::network, "udp send failed");
    }
  }
}

Status QuicConnection::Flush(uint64_t nowMs, uint64_t* bytesSent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr) {
    if (awaitingInitial_)
      return Status::Ok();
    return Status(ErrorCode::closed, "connection closed");
  }
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    return Status::Ok();
  }
  OpenChannelStreams();
  PushStreamCredit();
  return Pump(nowMs, bytesSent);
}

uint64_t QuicConnection::TimeoutMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr)
    return 0;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_tstamp now = NowNs();
  if (expiry <= now)
    return 0;
  uint64_t ms = (expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
  return ms;
}

void QuicConnection::OnTimeout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr)
    return;
  int rv = ngtcp2_conn_handle_expiry(conn_, NowNs());
  if (rv != 0)
    AfterLibraryError(rv, 0);
}

void QuicConnection::SendKeepalive(uint64_t nowMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (conn_ == nullptr || aborted_ || closedByLibrary_ ||
        !ngtcp2_conn_get_handshake_completed(conn_)) {
      return;
    }
    // ngtcp2 0.12 has no call that queues a bare PING; an empty DATAGRAM is just as
    // ack-eliciting, and receivers drop empty ones.
    if (context_->Settings().datagramsEnabled)
      datagramsOut_.emplace_front();
  }
  (void)Flush(nowMs);
}

void QuicConnection::SendPackets(const std::vector<std::vector<uint8_t>>& packets,
                                 const Net::Address& to, uint64_t nowMs) {
  if (socket_ == nullptr)
    return;
  bool wrap = relay_ != nullptr && !relayAddress_.Empty() && to == relayAddress_;
  uint8_t framed[kFramedMax];
  for (const auto& p : packets) {
    if (wrap) {
      size_t n = relay_->Seal(p.data(), p.size(), framed, sizeof(framed), nowMs);
      if (n > 0)
        socket_->SendTo(framed, n, to);
    } else {
      socket_->SendTo(p.data(), p.size(), to);
    }
  }
}

void QuicConnection::ResendFirstFlight(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastRecvMs_ != 0 || firstFlight_.empty())
    return;
  SendPackets(firstFlight_, peer_, nowMs);
}

bool QuicConnection::CloseWithCode(uint64_t code, const std::string& reason, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr || socket_ == nullptr || closedByLibrary_ ||
      ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    return false;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  closePackets_.clear();
  closeDestination_ = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  uint8_t buf[kPacketBuffer];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, kUdpPayload, &ccerr, NowNs());
  if (n > 0) {
    Net::Address to = FromNgAddr(ps.path.remote);
    if (!to.Empty())
      closeDestination_ = to;
    closePackets_.emplace_back(buf, buf + n);
  }
  SendPackets(closePackets_, closeDestination_, nowMs);
  Log::Write("TransportRace", "quic close sent path=%s code=%s packets=%zu to=%s",
             PathKindName(pathKind_), CloseReasonName(code), closePackets_.size(),
             closeDestination_.ToString().c_str());
  return !closePackets_.empty();
}

void QuicConnection::RepeatClose(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  SendPackets(closePackets_, closeDestination_, nowMs);
}

// ---------------------------------------------------------------------------------------------
// State queries

bool QuicConnection::IsEstablished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

bool QuicConnection::IsClosed() {
  if (aborted_)
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr)
    return false;
  return closedByLibrary_ || ngtcp2_conn_is_in_closing_period(conn_) ||
         ngtcp2_conn_is_in_draining_period(conn_);
}

bool QuicConnection::IsPeerVerified() {
  if (isServer_)
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return verifyState_.peerVerified && verifyState_.verifyError == ErrorCode::ok;
}

ErrorCode QuicConnection::VerifyError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return verifyState_.verifyError;
}

QuicConnection::SendFigures QuicConnection::Figures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

// ---------------------------------------------------------------------------------------------
// Streams, datagrams, statistics, key export

QuicStream& QuicConnection::SendStream(uint8_t channel) {
  if (channel == 0 || channel > 7)
    return channel0Send_;
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  auto& slot = sendStreams_[channel];
  if (!slot) {
    slot.reset(new QuicStream(4 * channel + (isServer_ ? 1 : 0), true));
    slot->Attach(conn_ != nullptr);
  }
  return *slot;
}

QuicStream& QuicConnection::RecvStream(uint8_t channel) {
  if (channel == 0 || channel > 7)
    return channel0Recv_;
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  auto& slot = recvStreams_[channel];
  if (!slot) {
    slot.reset(new QuicStream(4 * channel + (isServer_ ? 0 : 1), false));
    slot->Attach(conn_ != nullptr);
  }
  return *slot;
}

std::vector<uint8_t> QuicConnection::ReadableChannels() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> mapLock(streamMapMutex_);
  // Every stream with data already has its record: the receive callback makes it.
  std::vector<uint8_t> channels{0};
  for (auto& [channel, stream] : recvStreams_)
    channels.push_back(channel);
  return channels;
}

int64_t QuicConnection::SendDatagram(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    std::vector<uint8_t> payload;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr || !peerClosed_)
    return false;
  if (out != nullptr)
    *out = peerError_;
  return true;
}

QuicPathStats QuicConnection::PathStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  QuicPathStats stats;
  if (conn_ == nullptr)
    return stats;
  stats.sentBytes = sentBytes_;
  stats.recvBytes = recvBytes_;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  stats.rttMs = static_cast<uint32_t>(cs.smoothed_rtt / NGTCP2_MILLISECONDS);
  stats.minRttMs =
      cs.min_rtt == UINT64_MAX ? 0 : static_cast<uint32_t>(cs.min_rtt / NGTCP2_MILLISECONDS);
  stats.deliveryRateBps = cs.delivery_rate_sec * 8;
  // ngtcp2 0.12 exposes no bandwidth estimate of its own; the pacing rate (bytes per ns)
  // follows BBR's estimate most closely.
  stats.maxBandwidthBps = static_cast<uint64_t>(cs.pacing_rate * 1e9 * 8);
  stats.cwndBytes = cs.cwnd;
  return stats;
}

Result<std::vector<uint8_t>> QuicConnection::ExportKeyingMaterial() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr || !tls_) {
    return Status(ErrorCode::closed, "no live connection to export from");
  }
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
  std::lock_guard<std::mutex> lock(mutex_);
  return tls_ ? tls_->NegotiatedAlpn() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Paths, connection ids, migration

bool QuicConnection::AcceptsSource(const Net::Address& from) {
  if (relay_ != nullptr && !relayAddress_.Empty() && from == relayAddress_)
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  Net::Address current = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (from == current)
    return true;
  if (conn_ == nullptr)
    return false;
  return std::find(knownPeers_.begin(), knownPeers_.end(), from) != knownPeers_.end();
}

bool QuicConnection::OwnsPacket(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr || scid_.empty())
    return false;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, scid_.size()) != 0)
    return false;
  for (const auto& id : knownScids_) {
    if (id.size() == vc.dcidlen && Crypto::ConstantTimeEqual(id.data(), vc.dcid, id.size())) {
      return true;
    }
  }
  return false;
}

void QuicConnection::IssueConnectionIds() {
  // ngtcp2 asks for new ids itself (the get_new_connection_id callback) whenever the peer has
  // room, so there is nothing to push here; the callback keeps knownScids in step.
}

std::vector<std::vector<uint8_t>> QuicConnection::KnownScids() {
  std::lock_guard<std::mutex> lock(mutex_);
  return knownScids_;
}

std::vector<QuicPathEvent> QuicConnection::TakePathEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QuicPathEvent> out;
  out.swap(pathEvents_);
  return out;
}

Net::Address QuicConnection::CurrentPeer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return migratedPeer_.Empty() ? peer_ : migratedPeer_;
}

bool QuicConnection::IsOnRelayPath() {
  if (relay_ == nullptr || relayAddress_.Empty())
    return false;
  return CurrentPeer() == relayAddress_;
}

bool QuicConnection::CanMigrate() {
  if (isServer_)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // ngtcp2 0.12 does not count the peer's spare ids; the host hands them out together with
  // HANDSHAKE_DONE, and a probe or migration without one fails with CONN_ID_BLOCKED anyway.
  return conn_ != nullptr && handshakeConfirmed_;
}

bool QuicConnection::ProbePath(const Net::Address& to, uint64_t* sequence) {
  if (isServer_)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr)
    return false;
  if (!handshakeConfirmed_)
    return false;
  Net::Address local;
  if (!LocalFor(to, local))
    return false;
  // ngtcp2 0.12 cannot check a path without moving the connection onto it as soon as the check
  // passes, which would put the media on the new path before its probation. The caller reaches
  // this only after an authenticated punch round trip on exactly this address pair, which proves
  // what PATH_CHALLENGE would; QUIC validates the path again when MigrateTo moves onto it.
  AddOnce(knownPeers_, to);
  AddOnce(validatedPeers_, to);
  pathEvents_.push_back({QuicPathEvent::validated, to});
  if (sequence != nullptr)
    *sequence = 0;
  return true;
}

bool QuicConnection::IsPathValidated(const Net::Address& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(validatedPeers_.begin(), validatedPeers_.end(), to) != validatedPeers_.end();
}

bool QuicConnection::MigrateTo(const Net::Address& to) {
  if (isServer_)
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn_ == nullptr)
    return false;
  Net::Address current = migratedPeer_.Empty() ? peer_ : migratedPeer_;
  if (to == current)
    return true;
  Net::Address local;
  if (!LocalFor(to, local))
    return false;
  PathHolder path(local, to);
  if (ngtcp2_conn_initiate_immediate_migration(conn_, &path.path, NowNs()) != 0)
    return false;
  AddOnce(knownPeers_, to);
  migratedPeer_ = to;
  return true;
}

} // namespace Quorvane::Transport
