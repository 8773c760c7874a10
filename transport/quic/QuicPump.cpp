// The QUIC driver's packet pump: stream and datagram data into packets, batched (and paced)
// onto the socket; time-outs, keep-alives and the close.
#include "transport/quic/QuicConnection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "transport/base/Log.h"
#include "transport/quic/QuicDetail.h"

namespace Quorvane::Transport {
using namespace QuicDetail;

// ---------------------------------------------------------------------------------------------
// Sending

void QuicConnection::ForEachStream(const std::function<void(QuicStream&)>& fn) {
  fn(channel0Send_);
  MutexLock mapLock(streamMapMutex_);
  for (auto& [channel, stream] : sendStreams_)
    fn(*stream);
}

void QuicConnection::PushStreamCredit() {
  auto give = [this](QuicStream& stream) {
    uint64_t owed;
    {
      MutexLock lock(stream.mutex_);
      owed = stream.creditOwed_;
      stream.creditOwed_ = 0;
    }
    if (owed == 0)
      return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.streamId_, owed);
    ngtcp2_conn_extend_max_offset(conn_, owed);
  };
  give(channel0Recv_);
  MutexLock mapLock(streamMapMutex_);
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
    MutexLock lock(s.mutex_);
    bool hasData = s.sentOffset_ < s.writtenOffset_ || (s.finWanted_ && !s.finSent_);
    if (hasData && !s.blocked_)
      found = &s;
  });
  return found;
}

bool QuicConnection::SendBatch() {
  if (batchCount_ == 0)
    return true;
  if (batchFramed_)
    relay_->TagBatch(batchBuffer_.data(), batchLengths_, batchCount_);
  batchFramed_ = false;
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

QuicConnection::PacedShare QuicConnection::PacedQuantum(uint64_t nowNs) const {
  // What may leave at one instant: the send quantum as BBR defines it (the library's quantum, but
  // no more than a millisecond at the pacing rate, two packets at least, and one batch; the
  // library's own figure reached its 64 KiB cap at rates where a millisecond is a few packets,
  // and each paced burst overran a small bottleneck queue), and on top of it up to a millisecond
  // of the time the pump is late for. A loop wakes late whenever its thread waits for a
  // processor, on a busy machine often by milliseconds: with that time lost a paced sender ran
  // well below its pacing rate, and BBR, measuring what was delivered, lowered the rate further.
  // Lateness beyond kPacingOwedMaxNs is given up. A loop woken early by arrivals sends a quantum
  // as before.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  size_t bytes = ngtcp2_conn_get_send_quantum(conn_);
  PacedShare share;
  if (stat.pacing_rate <= 0) { // no rate yet
    share.packets = std::clamp<size_t>(bytes / kUdpPayload, 1, kBatchMax);
    return share;
  }
  share.bytesPerNs = stat.pacing_rate;
  bytes = std::min(bytes,
                   std::max<size_t>(2 * kUdpPayload, static_cast<size_t>(share.bytesPerNs * 1e6)));
  const size_t quantum = std::clamp<size_t>(bytes / kUdpPayload, 1, kBatchMax);
  uint64_t late = pacingDueNs_ != 0 && nowNs > pacingDueNs_ ? nowNs - pacingDueNs_ : 0;
  if (late > kPacingOwedMaxNs) {
    share.forfeitNs = late - kPacingOwedMaxNs;
    late = kPacingOwedMaxNs;
  }
  share.dueNs = nowNs - late;
  const uint64_t catchUp = std::min<uint64_t>(late, NGTCP2_MILLISECONDS);
  share.packets =
      quantum + static_cast<size_t>(share.bytesPerNs * static_cast<double>(catchUp)) / kUdpPayload;
  return share;
}

uint64_t QuicConnection::PacedDue(const PacedShare& share, uint64_t nowNs, size_t sentBytes,
                                  bool atQuantum) {
  if (share.bytesPerNs <= 0)
    return nowNs;
  const auto interval = static_cast<uint64_t>(static_cast<double>(sentBytes) / share.bytesPerNs);
  // Made up at no more than twice the pacing rate, as a kernel pacer makes up a late timer; a
  // pump that ran out of data or window was not held back by pacing and owes nothing.
  if (!atQuantum)
    return std::max(share.dueNs + interval, nowNs);
  return std::max(share.dueNs + interval, nowNs + interval / 2);
}

// One pump's settings and running counts. With pacing, one pump sends at most a send quantum (in
// batches of kBatchMax), then tells the library when it sent, so that the next quantum waits for
// the expiry that includes the pacing time. Without it, whatever the window allows goes out in
// batches of kBatchMax.
struct QuicConnection::PumpRun {
  uint64_t nowMs = 0;
  uint64_t* counter = nullptr;
  ngtcp2_tstamp ts = 0;
  bool paced = false;
  PacedShare share;
  size_t quantum = SIZE_MAX;
  size_t produced = 0;
  uint64_t sentBefore = 0;
  bool datagramsBlocked = false;
  bool carriedAppData = false; // a packet held stream bytes or a non-empty datagram
  uint8_t packet[kPacketBuffer];
};

// Packets until the library has nothing more to send, the quantum is spent or a step fails.
Status QuicConnection::Pump(uint64_t nowMs, uint64_t* counter) {
  PumpRun run;
  BeginPump(run, nowMs, counter);
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const std::optional<ngtcp2_ssize> n = WritePacket(run, ps);
    if (!n)
      continue;
    if (*n < 0) {
      SendBatch();
      AfterLibraryError(static_cast<int>(*n), nowMs);
      return Status(ErrorCode::network, std::string("QUIC packet production failed: ") +
                                            ngtcp2_strerror(static_cast<int>(*n)));
    }
    if (*n == 0)
      return FinishPump(run, false);
    const Placed placed = PlacePacket(run, ps, static_cast<size_t>(*n));
    if (placed == Placed::dropped)
      continue; // loss recovery resends its contents
    if (placed == Placed::sendFailed)
      return Status(ErrorCode::network, "udp send failed");
    if (++run.produced >= run.quantum)
      return FinishPump(run, true);
    if (batchCount_ == kBatchMax && !SendBatch())
      return Status(ErrorCode::network, "udp send failed");
  }
}

void QuicConnection::BeginPump(PumpRun& run, uint64_t nowMs, uint64_t* counter) {
  if (batchBuffer_.size() < kBatchMax * kFramedMax)
    batchBuffer_.resize(kBatchMax * kFramedMax);
  batchCount_ = 0;
  batchUsed_ = 0;
  batchFramed_ = false;
  ForEachStream([](QuicStream& s) {
    MutexLock lock(s.mutex_);
    s.blocked_ = false;
  });
  run.nowMs = nowMs;
  run.counter = counter;
  run.ts = NowNs();
  run.paced = context_->Settings().pacing;
  if (run.paced) {
    run.share = PacedQuantum(run.ts);
    run.quantum = run.share.packets;
  }
  run.sentBefore = sentBytes_;
}

// The library is told when this pump's bytes were due rather than when they left, so that its
// next expiry is when the next quantum is due.
Status QuicConnection::FinishPump(const PumpRun& run, bool atQuantum) {
  const bool whole = SendBatch();
  lastPumpSent_ = run.produced > 0;
  handledNs_ = run.ts;
  if (lastPumpSent_ && run.carriedAppData)
    NoteAppSent(run.ts);
  if (run.paced) {
    const PacedShare& share = run.share;
    const size_t sent = static_cast<size_t>(sentBytes_ - run.sentBefore);
    pacingDueNs_ = PacedDue(share, run.ts, sent, atQuantum);
    const uint64_t interval =
        share.bytesPerNs > 0 ? static_cast<uint64_t>(static_cast<double>(sent) / share.bytesPerNs)
                             : 0;
    ngtcp2_conn_update_pkt_tx_time(conn_, std::min(run.ts, pacingDueNs_ - interval));
    if (atQuantum) {
      ++figures_.quantumStops;
      figures_.pacingForfeitNs += share.forfeitNs;
    }
  }
  return whole ? Status::Ok() : Status(ErrorCode::network, "udp send failed");
}

// The next packet into run.packet: its size, 0 when there is nothing to send, a library error, or
// none when the library wants to be asked again.
std::optional<ngtcp2_ssize> QuicConnection::WritePacket(PumpRun& run, ngtcp2_path_storage& ps) {
  const bool established = ngtcp2_conn_get_handshake_completed(conn_) != 0;
  if (established && !run.datagramsBlocked && !datagramsOut_.empty())
    return WriteDatagramPacket(run, ps);
  return WriteStreamPacket(run, ps, established ? StreamForSend() : nullptr);
}

std::optional<ngtcp2_ssize> QuicConnection::WriteDatagramPacket(PumpRun& run,
                                                                ngtcp2_path_storage& ps) {
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  ngtcp2_vec vec{datagramsOut_.front().data(), datagramsOut_.front().size()};
  // The id is the length: the library hands it back when the datagram is lost.
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, run.packet, kUdpPayload,
                                                     &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                                     vec.len, &vec, vec.len ? 1 : 0, run.ts);
  if (accepted) {
    run.carriedAppData = run.carriedAppData || vec.len > 0;
    datagramsOut_.pop_front();
  }
  if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
    datagramsOut_.pop_front(); // too large for the peer, or the peer takes none
    return std::nullopt;
  }
  if (n == 0) {
    run.datagramsBlocked = true;
    return std::nullopt;
  }
  return n;
}

std::optional<ngtcp2_ssize> QuicConnection::WriteStreamPacket(PumpRun& run, ngtcp2_path_storage& ps,
                                                              QuicStream* stream) {
  ngtcp2_vec vecs[16];
  size_t nvec = 0;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  const int64_t streamId = stream != nullptr ? stream->streamId_ : -1;
  if (stream != nullptr)
    flags = UnsentStreamData(*stream, vecs, nvec);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize written = -1;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, run.packet, kUdpPayload,
                                                   &written, flags, streamId, vecs, nvec, run.ts);
  const bool blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                       n == NGTCP2_ERR_STREAM_NOT_FOUND;
  if (stream != nullptr) {
    MutexLock lock(stream->mutex_);
    if (written >= 0) {
      run.carriedAppData = run.carriedAppData || written > 0;
      stream->sentOffset_ += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sentOffset_ == stream->writtenOffset_)
        stream->finSent_ = true;
    }
    if (blocked)
      stream->blocked_ = true;
  }
  if (n == NGTCP2_ERR_WRITE_MORE || blocked)
    return std::nullopt;
  return n;
}

// The stream's bytes from the first unsent one (up to 16 chunks) and the write's flags.
uint32_t QuicConnection::UnsentStreamData(QuicStream& stream, ngtcp2_vec (&vecs)[16],
                                          size_t& nvec) {
  MutexLock lock(stream.mutex_);
  const uint64_t offset = stream.sentOffset_;
  uint64_t start = stream.baseOffset_;
  for (size_t i = 0; i < stream.chunks_.size() && nvec < 16; ++i) {
    auto& chunk = stream.chunks_[i];
    const uint64_t end = start + chunk.used;
    if (end > offset) {
      const size_t skip = static_cast<size_t>(offset > start ? offset - start : 0);
      vecs[nvec++] = {chunk.Data() + skip, chunk.used - skip};
    }
    start = end;
  }
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (stream.finWanted_ && start == stream.writtenOffset_)
    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return flags;
}

// Into the batch (sealed for the relay when it goes there), sending the batch first when the
// packet does not fit or goes elsewhere.
QuicConnection::Placed QuicConnection::PlacePacket(PumpRun& run, const ngtcp2_path_storage& ps,
                                                   size_t size) {
  Net::Address dest = FromNgAddr(ps.path.remote);
  if (dest.Empty())
    dest = peer_;
  if (!isServer_ && lastRecvMs_ == 0 && firstFlight_.size() < kMaxFirstFlight)
    firstFlight_.emplace_back(run.packet, run.packet + size);
  if (batchCount_ > 0 &&
      (batchBuffer_.size() - batchUsed_ < size + 64 || dest != batchDestination_)) {
    if (!SendBatch())
      return Placed::sendFailed;
  }
  uint8_t* place = batchBuffer_.data() + batchUsed_;
  size_t placed = size;
  if (relay_ != nullptr && !relayAddress_.Empty() && dest == relayAddress_) {
    placed = relay_->Frame(run.packet, size, place, batchBuffer_.size() - batchUsed_, run.nowMs);
    if (placed == 0)
      return Placed::dropped;
    batchFramed_ = true;
  } else {
    std::memcpy(place, run.packet, size);
  }
  batchDestination_ = dest;
  if (size >= kOversizePacket)
    ++figures_.fullSizePackets;
  batchLengths_[batchCount_++] = static_cast<uint16_t>(placed);
  batchUsed_ += placed;
  sentBytes_ += size;
  if (run.counter != nullptr)
    *run.counter += size;
  return Placed::placed;
}

Status QuicConnection::Flush(uint64_t nowMs, uint64_t* bytesSent) {
  MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return 0;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_tstamp now = NowNs();
  if (expiry <= now)
    return 0;
  uint64_t ms = (expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
  return ms;
}

uint64_t QuicConnection::TimeoutUs() {
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return 0;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp now = NowNs();
  if (expiry <= now)
    return lastPumpSent_ || expiry > handledNs_ ? 0 : NGTCP2_MILLISECONDS / NGTCP2_MICROSECONDS;
  return (expiry - now + NGTCP2_MICROSECONDS - 1) / NGTCP2_MICROSECONDS;
}

// A send after the last one's answer time is over settles whether that one was answered in
// it; a send within it (the rest of a message, or the next request of an exchange) continues it.
// The answer time is longer than the awake time, so that an answer a busy machine delayed
// still counts as one.
void QuicConnection::NoteAppSent(ngtcp2_tstamp ts) {
  if (lastAppSentNs_ != 0 && ts - lastAppSentNs_ > kAwakeAnswerUs * NGTCP2_MICROSECONDS) {
    unansweredSends_ = lastSendAnswered_ ? 0 : std::min(unansweredSends_ + 1, kAwakeMissesMax);
    lastSendAnswered_ = false;
  }
  lastAppSentNs_ = ts;
}

void QuicConnection::NoteAppReceived() {
  if (lastAppSentNs_ != 0 && NowNs() - lastAppSentNs_ <= kAwakeAnswerUs * NGTCP2_MICROSECONDS)
    lastSendAnswered_ = true;
}

uint64_t QuicConnection::AwakeUs() {
  MutexLock lock(mutex_);
  if (conn_ == nullptr || !ngtcp2_conn_get_handshake_completed(conn_))
    return 0;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  const bool answerDue = stat.bytes_in_flight > 0 && stat.bytes_in_flight <= kAwakeInFlightMax;
  if (!answerDue || stat.smoothed_rtt > kAwakeRttMaxNs || unansweredSends_ >= kAwakeMissesMax)
    return 0;
  // More to send: the loop waits for its pacing or window, as a transfer does, not for an answer.
  if (!datagramsOut_.empty() || StreamForSend() != nullptr)
    return 0;
  // Awake until kAwakeUs after the application's last send: an answer not in by then is late,
  // and a peer that went away (its data in flight until the idle time-out) keeps nobody
  // spinning. A packet that only acknowledges (with the library's occasional PING, which keeps
  // something in flight) awaits no answer: a receiver of a stream that spun after each of them
  // stayed awake for as long as the stream ran.
  const ngtcp2_tstamp until = lastAppSentNs_ + kAwakeUs * NGTCP2_MICROSECONDS;
  const ngtcp2_tstamp now = NowNs();
  return until > now ? (until - now) / NGTCP2_MICROSECONDS : 0;
}

void QuicConnection::OnTimeout() {
  MutexLock lock(mutex_);
  if (conn_ == nullptr)
    return;
  handledNs_ = NowNs();
  const int rv = ngtcp2_conn_handle_expiry(conn_, handledNs_);
  if (rv != 0)
    AfterLibraryError(rv, 0);
}

void QuicConnection::SendKeepalive(uint64_t nowMs) {
  {
    MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  if (lastRecvMs_ != 0 || firstFlight_.empty())
    return;
  SendPackets(firstFlight_, peer_, nowMs);
}

bool QuicConnection::CloseWithCode(uint64_t code, const std::string& reason, uint64_t nowMs) {
  MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  SendPackets(closePackets_, closeDestination_, nowMs);
}

} // namespace Quorvane::Transport
