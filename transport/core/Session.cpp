#include "transport/core/Session.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FailoverMarker.h"

namespace Quorvane::Transport {

namespace {

uint64_t ThreadCpuMicros() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
    return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace

Session::Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, PathKind pathKind)
    : Session(
          sessionId, std::move(traceId),
          [pathKind] {
            SessionPaths p;
            p.pathKind = pathKind;
            return p;
          }(),
          SessionOptions{}) {}

Session::Session(const std::array<uint8_t, 16>& sessionId, std::string traceId, SessionPaths paths,
                 SessionOptions options)
    : sessionId_(sessionId), traceId_(std::move(traceId)),
      clock_(options.clock != nullptr ? options.clock : &SteadyClock()),
      pathKind_(static_cast<uint32_t>(paths.pathKind)), sendQueue_(options.sendQueueLimit) {
  role_ = options.role;
  coordinated_ = options.coordinated;
  startThread_ = std::move(options.startThread);
  socket_ = std::move(paths.socket);
  quic_ = std::move(paths.quic);
  relay_ = std::move(paths.relay);
  mainRecv_.Assign(std::move(paths.leftover));
  if (quic_)
    lastProgress_ = quic_->PathStats().recvBytes;
  ReplaceStandbyLocked(std::move(paths.standbyRelay), std::move(paths.standbyQuic), Now());
  CoalesceReadsLocked();
}

Session::~Session() {
  Close();
  if (thread_.joinable())
    thread_.detach(); // only when the last owner let go on the I/O thread
}
Status Session::Start(std::vector<uint8_t> leftover) {
  if (started_.exchange(true))
    return Status(ErrorCode::internal, "session already started");
  uint64_t unacked = 0;
  {
    MutexLock lock(stateMutex_);
    if (!leftover.empty())
      mainRecv_.Assign(std::move(leftover));
    liveness_.Reset(Now());
    recovery_.SetHandler([this](const Recovery::RecoveryEvent& e) {
      std::string detail = e.reason;
      // A connection was replaced: say how many stream frames may not have arrived whole.
      if (e.kind == Recovery::RecoveryEventKind::failover ||
          e.kind == Recovery::RecoveryEventKind::restored) {
        uint64_t lost;
        {
          MutexLock l(stateMutex_);
          lost = pendingLostFrames_;
          pendingLostFrames_ = 0;
        }
        if (lost > 0)
          detail += " lost_frames=" + std::to_string(lost);
      }
      EmitEvent(Recovery::RecoveryEventKindName(static_cast<uint8_t>(e.kind)), detail.c_str());
    });
    // What the race wrote and the peer has not acknowledged yet (the binding proof) is held for
    // the peer as well: counted before the app can send, not from the first drain on.
    unacked = UnackedLocked();
  }
  sendQueue_.SetUnacked(unacked);
  running_.store(true);
  // A session owned through a shared_ptr is kept alive by its own I/O thread, so that a callback
  // may let go of the last outside owner: the loop notices, finishes the close itself, and the
  // session is destroyed on this thread once nothing of it runs any more.
  std::shared_ptr<Session> self = weak_from_this().lock();
  try {
    std::function<void()> body = [this, self = std::move(self)]() mutable {
      // Named apart from the thread that made it, so a per-thread profile tells the loop's cost.
      pthread_setname_np(pthread_self(), "qv-session-io");
      ioThreadId_.store(std::this_thread::get_id());
      RunIoLoop(self.get() != nullptr ? &self : nullptr);
      self.reset(); // may run ~Session here; `this` is not touched after it
    };
    thread_ = startThread_ ? startThread_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error& e) {
    running_.store(false);
    return Status(ErrorCode::internal, std::string("thread: ") + e.what());
  }
  return Status::Ok();
}

std::array<uint8_t, 16> Session::SessionId() const {
  MutexLock lock(stateMutex_);
  return sessionId_;
}

void Session::SetRole(Role role, bool coordinated) {
  MutexLock lock(stateMutex_);
  role_ = role;
  coordinated_ = coordinated;
  if (standby_)
    standby_->SetCoordinated(coordinated);
}

void Session::SetRenewal(RenewalHandler renewal, RenewalCanceller cancel) {
  MutexLock lock(stateMutex_);
  renewal_ = std::move(renewal);
  renewalCancel_ = std::move(cancel);
}

void Session::EnableUpgrade(std::shared_ptr<const Bind::SessionBinding> binding,
                            Ice::GatherConfig gather, CandidatesSender sender,
                            UpgradeTimings timings) {
  MutexLock lock(stateMutex_);
  if (!binding || gather.stunHost.empty())
    return;
  binding_ = std::move(binding);
  sendCandidates_ = std::move(sender);
  upgrade_ = std::make_unique<DirectUpgrade>(role_, traceId_, std::move(gather), timings);
  upgrade_->Start(*binding_, Now());
  wake_.Wake(); // the loop may be in a long wait; the upgrade's steps are its to drive
}

// One message's addresses go in under one hold of the lock: the upgrade's tick, let in between
// two of them, would start punching at the first and find the rest not due, neither kept nor
// counted past the bound.
void Session::AddPeerCandidates(const std::vector<Candidate>& candidates) {
  MutexLock lock(stateMutex_);
  if (upgrade_)
    for (const Candidate& candidate : candidates)
      upgrade_->AddPeerCandidate(candidate, socket_ && socket_->IsV6(), Now());
  wake_.Wake();
}

void Session::SetPreference(std::shared_ptr<Pref::PathPreference> preference) {
  MutexLock lock(stateMutex_);
  preference_ = std::move(preference);
}

uint8_t Session::UpgradeStage() const {
  MutexLock lock(stateMutex_);
  return upgrade_ ? upgrade_->CurrentStage() : 0;
}

void Session::TickUpgrade(uint64_t now) {
  UpgradeResult result;
  {
    MutexLock lock(stateMutex_);
    if (!upgrade_ || !quic_ || !socket_ || quic_->IsClosed())
      return;
    result = upgrade_->Tick(*socket_, *quic_, liveness_, now);
  }
  ApplyUpgradeResult(std::move(result));
}

void Session::ApplyUpgradeResult(UpgradeResult result) {
  if (!result.candidates.empty()) {
    CandidatesSender sender;
    std::array<uint8_t, 16> id;
    {
      MutexLock lock(stateMutex_);
      sender = sendCandidates_;
      id = sessionId_;
    }
    if (sender)
      sender(id, result.candidates);
  }
  if (result.outcome == UpgradeResult::nothing)
    return;
  const PathKind from = ActivePathKind();
  const bool up = result.outcome == UpgradeResult::upgraded;
  const PathKind to = up ? PathKind::direct : PathKind::relay_udp;
  pathKind_.store(static_cast<uint32_t>(to));
  silentReported_ = false;
  if (up) {
    recovery_.RepunchSucceeded(0);
    EmitEvent("path_upgraded", "direct");
  } else {
    recovery_.MigratedBack(to, 0);
    EmitEvent("path_fallback", result.reason);
  }
  std::shared_ptr<Pref::PathPreference> preference;
  {
    MutexLock lock(stateMutex_);
    preference = preference_;
  }
  if (preference) {
    preference->SetActual(to, up ? "upgraded" : result.reason);
    preference->LogSummary(traceId_);
  }
  Log::Write("TransportRecovery", "path moved from=%s to=%s peer=%s reason=%s lossless=1 tr=%s",
             PathKindName(from), PathKindName(to), result.peer.ToString().c_str(), result.reason,
             traceId_.c_str());
}

bool Session::RenewalStopped() const {
  MutexLock lock(stateMutex_);
  return hostLeft_;
}

std::string Session::EndpointText() const {
  MutexLock lock(stateMutex_);
  if (!quic_)
    return "";
  if (relay_ && !relay_->Host().empty() && quic_->IsOnRelayPath()) {
    return relay_->Host() + ":" + std::to_string(relay_->Port());
  }
  return quic_->CurrentPeer().ToString();
}

std::string Session::RelayNameText() const {
  MutexLock lock(stateMutex_);
  if (!quic_ || !relay_ || !quic_->IsOnRelayPath())
    return "";
  std::string name = relay_->DisplayName();
  if (name.empty())
    return "";
  if (!relay_->Site().empty())
    name += " (" + relay_->Site() + ")";
  return name;
}

Status Session::SendOn(uint8_t channel, bool datagram, const uint8_t* bytes, size_t length) {
  if (!running_.load())
    return Status(ErrorCode::closed, "session stopped");
  if (peerLeft_.load())
    return Status(ErrorCode::closed, "peer left");
  bool wasEmpty = false;
  Status s = sendQueue_.Push(channel, datagram, bytes, length, wasEmpty);
  if (s.IsOk() && wasEmpty)
    wake_.Wake();
  return s;
}

Status Session::SendFirst(uint8_t channel, const uint8_t* bytes, size_t length) {
  if (length > kMaxFirstBytes)
    return Status(ErrorCode::invalid_arg, "a first message is at most 4096 bytes");
  if (!running_.load())
    return Status(ErrorCode::closed, "session stopped");
  if (peerLeft_.load())
    return Status(ErrorCode::closed, "peer left");
  bool wasEmpty = false;
  sendQueue_.PushFirst(channel, bytes, length, wasEmpty);
  if (wasEmpty)
    wake_.Wake();
  return Status::Ok();
}

void Session::Wake() {
  wake_.Wake();
}

// What arrived before a handler was there waits in the session: the loop hands it over on its
// next pass, which may otherwise be a long wait away.
void Session::SetRecvHandler(BytesHandler handler) {
  {
    MutexLock lock(stateMutex_);
    recvHandler_ = std::move(handler);
  }
  wake_.Wake();
}

void Session::SetDatagramHandler(BytesHandler handler) {
  {
    MutexLock lock(stateMutex_);
    datagramHandler_ = std::move(handler);
  }
  wake_.Wake();
}

void Session::SetEventHandler(EventHandler handler) {
  MutexLock lock(stateMutex_);
  eventHandler_ = std::move(handler);
}

void Session::EmitEvent(const char* name, const char* detail) {
  EventHandler copy;
  {
    MutexLock lock(stateMutex_);
    copy = eventHandler_;
  }
  if (copy)
    copy(name, detail);
}

SessionStats Session::Stats() const {
  SessionStats st;
  {
    MutexLock lock(stateMutex_);
    if (quic_)
      st.path = quic_->PathStats();
    st.path.sentBytes += carriedSent_;
    st.path.recvBytes += carriedRecv_;
    st.lostFrames = lostFrames_;
    st.peerCandidatesDropped =
        carriedCandidatesDropped_ + (upgrade_ ? upgrade_->PeerCandidatesDropped() : 0);
  }
  const bool silent = liveness_.IsSilent(Now());
  auto counters = recovery_.Counters();
  st.failovers = counters.failovers;
  st.silentRenewals = counters.silentRenewals;
  st.pathSilent = silent ? 1 : 0;
  st.statsIntervalMs = silent ? 1000 : 5000;
  return st;
}

// ---- the I/O loop ---------------------------------------------------------------------------

void Session::RunIoLoop(const std::shared_ptr<Session>* self) {
  Net::KeepTimedWaitsExact();
  while (running_.load()) {
    if (self != nullptr && self->use_count() == 1) {
      // Every outside owner let go without a close: finish it here, lingering as a close does.
      running_.store(false);
      finishOnLoopExit_.store(true);
      break;
    }
    // Only this thread replaces the socket (a renewal runs here), so it stays valid unlocked.
    Net::DatagramSocket* socket = nullptr;
    uint64_t waitUs = kPollMs * 1000u;
    uint64_t awakeUs = 0;
    {
      MutexLock lock(stateMutex_);
      if (socket_ && socket_->IsOpen())
        socket = socket_.get();
      // The connection's expiry holds its timers and, with pacing, when the next send quantum
      // may go, mostly a fraction of a millisecond away: wait exactly that long, since a wait
      // rounded up to whole milliseconds held every paced send back past its time and the
      // pacing rate was never reached. At least kMinWaitUs, as a due expiry is handled in this
      // very pass and a wait of zero would only spin. At most until the session's own next
      // timer: what arrives or is sent meanwhile wakes the loop anyway.
      if (quic_ && !quic_->IsClosed()) {
        const uint64_t dueUs = quic_->TimeoutUs();
        waitUs =
            std::clamp<uint64_t>(dueUs, kMinWaitUs, std::max(kMinWaitUs, OwnTimerUsLocked(Now())));
        // A message's answer from a near peer is awaited awake (see AwakeUs), and so is the
        // shortest wait, for an expiry due by then: halting the processor for it cost a wake-up
        // per acknowledgement (one for its delay running out, one for the pacing time it left).
        awakeUs = quic_->AwakeUs();
        if (dueUs <= kMinWaitUs)
          awakeUs = std::max(awakeUs, waitUs);
      }
    }
    const int bits = socket != nullptr
                         ? socket->WaitReadableAwakeUs(&wake_, waitUs, awakeUs)
                         : Net::PollReadableUs(&wake_, -1, static_cast<int64_t>(waitUs));
    const uint64_t now = Now();
    ++loops_;
    if (bits & Net::kPipeWoken)
      ++wakes_;

    DrainSendQueue();
    if (bits & Net::kSocketReadable)
      ReadSocket(now);
    TickConnection(now);
    TickUpgrade(now);

    int signal = 0;
    Role role;
    bool coordinated;
    {
      MutexLock lock(stateMutex_);
      role = role_;
      coordinated = coordinated_;
      if (standby_)
        signal = standby_->Tick(socket_.get(), now, role_);
    }
    if (signal == 2 && coordinated && role == Role::client) {
      hostRequestLog_.Write(now, "failover requested by the host path=%s tr=%s",
                            PathKindName(ActivePathKind()), traceId_.c_str());
      FailoverToStandby(now, "host_request");
    } else if (signal == 1 && coordinated && role == Role::host) {
      SwitchToStandby(now, "client_failover");
    }

    PumpStreams(now);
    PumpDatagrams(now);

    if (CheckPeerClosed())
      break;

    if (liveness_.IsSilent(now)) {
      if (!silentReported_) {
        silentReported_ = true;
        recovery_.PathSuspect(ActivePathKind(), liveness_.SilenceMs(now));
        OnPathSilent(now);
      }
    } else {
      silentReported_ = false;
    }

    bool needRenewal;
    {
      MutexLock lock(stateMutex_);
      needRenewal = (!quic_ || quic_->IsClosed()) && !hostLeft_;
    }
    if (needRenewal && running_.load())
      Renew("resume_ticket");
    RunDueRenewal(Now());

    LogMediaStats(now);
    // A flood that stopped is told once its window is over, not when (if ever) the next one comes.
    for (Log::LogLimiter* limiter :
         {&droppedLog_, &migratedLog_, &hostRequestLog_, &peerClosedLog_})
      limiter->Flush(now);
  }
  loopEnded_.store(true);
  if (finishOnLoopExit_.load() && !closeDone_.exchange(true))
    CloseConnections();
}

uint64_t Session::OwnTimerUsLocked(uint64_t now) const {
  // A renewal or an upgrade attempt under way moves in steps of its own that only the loop's
  // passes drive: looked at as often as before.
  const bool stepping =
      renewalDueMs_ != 0 || (upgrade_ && upgrade_->CurrentStage() != DirectUpgrade::waiting &&
                             upgrade_->CurrentStage() != DirectUpgrade::direct);
  if (stepping)
    return kPollMs * 1000u;
  // The keepalive is the shortest of the loop's own timers and is kept to its time; the rest
  // (silence, connection ids, the media line, a relay's hello, an upgrade's next attempt) run to
  // seconds, for which a pass every kHousekeepingMs is on time. A standby's connection keeps
  // timers of its own, which only the loop's passes serve.
  const uint64_t quietSince = std::max(lastKeepAliveMs_, liveness_.LastHeard());
  const uint64_t keepaliveAt = quietSince + kKeepaliveAfterMs + 1;
  const uint64_t untilKeepalive = keepaliveAt > now ? keepaliveAt - now : 0;
  const uint64_t ownUs = std::min<uint64_t>(untilKeepalive, kHousekeepingMs) * 1000u;
  return standby_ ? std::min(ownUs, standby_->WaitUs(kPollMs * 1000u)) : ownUs;
}

void Session::ReadSocket(uint64_t now) {
  // One lock for the whole batch: nothing else contends for it while the I/O thread reads, and
  // taking it per datagram cost more than the work under it.
  MutexLock lock(stateMutex_);
  if (!socket_)
    return;
  // Up to kReadBudget datagrams a pass. A coalescing socket's slots are few and large, so plain
  // datagrams may take several reads to fill the budget; a coalesced run may overshoot it.
  size_t taken = 0;
  bool full = false;
  while (taken < kReadBudget) {
    const int n = reader_.Receive(*socket_);
    if (n < 1)
      break;
    // The relay tags of the whole read first, side by side: one by one they were a fifth of this
    // thread's time on a relayed path.
    if (quic_)
      quic_->CheckRelayTags(reader_, tagsChecked_);
    else
      tagsChecked_.clear();
    size_t index = 0;
    reader_.ForEach([&](const uint8_t* data, size_t length, const Net::Address& from) {
      stateMutex_.AssertHeld(); // run in place, under the batch's lock
      ++rxPackets_;
      rxBytes_ += length;
      const bool checked = index < tagsChecked_.size() && tagsChecked_[index] != 0;
      ++index;
      HandleDatagramLocked(data, length, from, now, checked);
    });
    taken += static_cast<size_t>(n);
    full = reader_.Full();
    if (!full)
      break;
  }
  // A full budget means more may be queued: the loop's next pass reads on without waiting.
  if (full && taken >= kReadBudget)
    ++fullReads_;
}

void Session::CoalesceReadsLocked() {
  // From here on only this session reads the socket, and every batch read goes through reader_,
  // which cuts coalesced runs apart again. A kernel that refuses leaves plain batch reads.
  if (socket_ && socket_->IsOpen())
    socket_->EnableReceiveCoalescing();
}

void Session::HandleDatagramLocked(const uint8_t* data, size_t length, const Net::Address& from,
                                   uint64_t now, bool relayTagChecked) {
  if (upgrade_ && socket_ && upgrade_->OnPacket(*socket_, from, data, length, now))
    return;
  if (quic_ && quic_->AcceptsSource(from) &&
      (relayTagChecked ? quic_->ReceiveTagChecked(data, length, from, now)
                       : quic_->Receive(data, length, from, now))) {
    liveness_.NoteHeard(now);
    return;
  }
  if (standby_ && standby_->Matches(from))
    standby_->Receive(data, length, from, now);
  if (quic_ && quic_->OwnsPacket(data, length) && quic_->Receive(data, length, from, now)) {
    liveness_.NoteHeard(now);
  }
}

uint64_t Session::UnackedLocked() {
  if (!quic_)
    return 0;
  uint64_t total = 0;
  for (uint8_t ch = 0; ch <= 7; ++ch) {
    const uint64_t unacked = quic_->UnackedBytes(ch);
    ledger_.Settle(ch, unacked);
    total += unacked;
  }
  return total;
}

// What is queued now, once a pass. Taking again until the queue stayed empty kept the loop here
// for as long as the application pushed faster than this copied: nothing was sent, read or
// acknowledged until the backlog limit stopped the application, and a bulk transfer began
// hundreds of milliseconds late on a busy machine. What comes meanwhile wakes the loop again.
void Session::DrainSendQueue() {
  std::deque<SendEntry> entries;
  if (!sendQueue_.TakeAll(entries))
    return;
  MutexLock lock(stateMutex_);
  if (!quic_ || quic_->IsClosed()) {
    // Failing over or renewing: keep them whole for the next connection.
    lock.Unlock();
    sendQueue_.PutBack(std::move(entries));
    return;
  }
  for (SendEntry& e : entries) {
    if (e.IsDatagram()) {
      quic_->SendDatagram(e.bytes.data(), e.bytes.size());
    } else {
      // The entry's bytes move into the stream as they are: a frame is copied once on its way
      // out, when the application hands it over, not again here.
      const uint8_t ch = StreamChannel(e.Channel());
      const size_t length = e.bytes.size();
      quic_->WriteStreamOwned(ch, std::move(e.bytes));
      ledger_.NoteWritten(ch, length);
    }
  }
  const uint64_t unacked = UnackedLocked();
  lock.Unlock();
  sendQueue_.SettleDrain(unacked);
}

void Session::TickConnection(uint64_t now) {
  MutexLock lock(stateMutex_);
  if (!quic_)
    return;
  if (quic_->TimeoutMs() == 0)
    quic_->OnTimeout();
  uint64_t sent = 0;
  if (quic_->Flush(now, &sent).IsOk() && sent > 0)
    liveness_.NoteSent(now);
  const ConnectionStats stats = quic_->PathStats();
  if (stats.recvBytes > lastProgress_) {
    lastProgress_ = stats.recvBytes;
    liveness_.NoteHeard(now);
  }
  if (now - lastKeepAliveMs_ > kKeepaliveAfterMs &&
      now - liveness_.LastHeard() > kKeepaliveAfterMs) {
    lastKeepAliveMs_ = now;
    quic_->SendKeepalive(now);
    // A keepalive asks the peer for an answer as much as any other packet: one that goes
    // unanswered is what makes a quiet path silent.
    liveness_.NoteSent(now);
  }
  liveness_.SetRtt(stats.rttMs);
  if (now - lastPathSampleMs_ >= 30000) {
    lastPathSampleMs_ = now;
    std::string endpoint = relay_ && !relay_->Host().empty() && quic_->IsOnRelayPath()
                               ? relay_->Host()
                               : quic_->CurrentPeer().ToString();
    Log::Write("TransportRecovery", "path sample path=%s endpoint=%s rtt=%ums minRtt=%ums tr=%s",
               PathKindName(ActivePathKind()), endpoint.c_str(), stats.rttMs, stats.minRttMs,
               traceId_.c_str());
  }
  for (const ConnectionPathEvent& e : quic_->TakePathEvents()) {
    if (upgrade_ && (e.kind == ConnectionPathEvent::validated ||
                     e.kind == ConnectionPathEvent::validationFailed))
      upgrade_->OnPathEvent(e);
    if (e.kind != ConnectionPathEvent::migrated)
      continue;
    const Net::Address relayAddress = quic_->RelayAddress();
    if (!relayAddress.Empty()) {
      pathKind_.store(
          static_cast<uint32_t>(e.peer == relayAddress ? PathKind::relay_udp : PathKind::direct));
    }
    migratedLog_.Write(now, "peer migrated peer=%s path=%s tr=%s", e.peer.ToString().c_str(),
                       PathKindName(ActivePathKind()), traceId_.c_str());
  }
  if (now - lastCidRefreshMs_ > 999) {
    lastCidRefreshMs_ = now;
    quic_->IssueConnectionIds();
  }
  if (relay_ && socket_ && !quic_->IsOnRelayPath() && relay_->KeepaliveDue(now)) {
    std::vector<uint8_t> hello;
    if (relay_->SealHello(hello, now)) {
      socket_->SendTo(hello.data(), hello.size(), quic_->RelayAddress());
    }
  }
  // What the peer has not acknowledged yet counts against the send limit.
  const uint64_t unacked = UnackedLocked();
  sendQueue_.SetUnacked(unacked);
}

void Session::PumpStreams(uint64_t now) {
  // Kept between passes: cut frames reach 64 KiB, and growing a fresh vector to that size on
  // every pass reallocated and copied it several times over.
  std::vector<uint8_t>& out = recvOut_;
  out.clear();
  BytesHandler handler;
  {
    MutexLock lock(stateMutex_);
    if (quic_) {
      uint64_t total = 0;
      if (mainRecv_.WantsMore()) {
        int64_t n = quic_->ReadStream(0, mainRecv_.Buffer());
        if (n > 0)
          total += static_cast<uint64_t>(n);
      }
      if (stripFailoverRequests_)
        stripFailoverRequests_ = mainRecv_.StripMarkers(kFailoverRequest);
      for (uint8_t ch : quic_->ReadableChannels()) {
        if (ch == 0)
          continue;
        auto it = channelRecv_.try_emplace(ch).first;
        if (!it->second.WantsMore())
          continue;
        int64_t n = quic_->ReadStream(ch, it->second.Buffer());
        if (n > 0)
          total += static_cast<uint64_t>(n);
      }
      if (total > 0)
        liveness_.NoteHeard(now);
    }
    handler = recvHandler_;
    if (!handler)
      return;
    const auto take = [&out](std::span<const uint8_t> frame) {
      out.insert(out.end(), frame.begin(), frame.end());
    };
    if (!stripFailoverRequests_)
      mainRecv_.CutBuffered(take);
    for (auto& [ch, cutter] : channelRecv_)
      cutter.CutBuffered(take);
    uint64_t discarded = mainRecv_.SkippedBytes();
    for (auto& [ch, cutter] : channelRecv_)
      discarded += cutter.SkippedBytes();
    // The line says how much was dropped since the last one written, held-back ones included.
    if (discarded > discardedReported_) {
      if (droppedLog_.WouldWrite(now)) {
        droppedLog_.Write(
            now, "stream bytes dropped: not a frame or over %llu bytes len=%llu tr=%s",
            static_cast<unsigned long long>(WireFormat::kMaxEnvelopeBody),
            static_cast<unsigned long long>(discarded - discardedReported_), traceId_.c_str());
        discardedReported_ = discarded;
      } else if (discarded > discardedSeen_) {
        // One held line per drop, as one written line was: not one per pass of the loop while
        // the bytes wait to be told.
        droppedLog_.Held();
      }
    }
    discardedSeen_ = discarded;
  }
  if (!out.empty())
    handler(out.data(), out.size());
  // A burst may have grown it far past a usual pass; that much is not kept for later.
  if (out.capacity() > kKeptRecvBytes)
    std::vector<uint8_t>().swap(out);
}

void Session::PumpDatagrams(uint64_t now) {
  BytesHandler handler;
  std::vector<std::vector<uint8_t>> payloads;
  {
    MutexLock lock(stateMutex_);
    handler = datagramHandler_;
    if (!handler || !quic_)
      return;
    quic_->ReceiveDatagrams(
        [&payloads](const uint8_t* d, size_t n) { payloads.emplace_back(d, d + n); });
    if (payloads.empty())
      return;
    liveness_.NoteHeard(now);
  }
  for (const auto& p : payloads)
    handler(p.data(), p.size());
}

bool Session::CheckPeerClosed() {
  ConnectionPeerError err;
  bool left = false;
  std::string codeText;
  {
    MutexLock lock(stateMutex_);
    if (peerCloseSeen_ || !quic_ || !quic_->PeerError(&err))
      return false;
    peerCloseSeen_ = true;
    codeText = err.isApplication ? CloseCodeName(err.code) : "transport_error";
    left = role_ == Role::host && err.isApplication && err.code == kCloseClientLeft;
    // The machine is gone for good: rebuilding the path would only be refused again and again,
    // and whatever the app sends from now on can go nowhere.
    if (role_ == Role::client && err.isApplication && err.code == kCloseHostLeft) {
      hostLeft_ = true;
      left = true;
    }
  }
  peerClosedLog_.Write(
      Now(), "peer closed the connection code=%s (0x%llx) reason=%s path=%s left=%d tr=%s",
      codeText.c_str(), static_cast<unsigned long long>(err.code), err.reason.c_str(),
      PathKindName(ActivePathKind()), left ? 1 : 0, traceId_.c_str());
  if (left)
    peerLeft_.store(true);
  EmitEvent("peer_closed", codeText.c_str());
  return left;
}
// ---- media line -----------------------------------------------------------------------------

void Session::LogMediaStats(uint64_t now) {
  if (lastMediaLineMs_ == 0) {
    lastMediaLineMs_ = now == 0 ? 1 : now;
    cpuBaselineUs_ = ThreadCpuMicros();
    return;
  }
  if (now - lastMediaLineMs_ < 5000)
    return;
  ConnectionSendFigures f;
  ConnectionStats ps;
  {
    MutexLock lock(stateMutex_);
    if (quic_) {
      f = quic_->SendFigures();
      ps = quic_->PathStats();
    }
  }
  const uint64_t queued = sendQueue_.Queued();
  const uint64_t peak = sendQueue_.TakePeak();
  const uint64_t cpu = ThreadCpuMicros();
  const uint64_t elapsedMs = now - lastMediaLineMs_;
  const double dt = static_cast<double>(elapsedMs) / 1000.0;
  auto delta = [](uint64_t a, uint64_t b) { return a >= b ? a - b : a; };
  const uint64_t pk = delta(f.packets, mediaBaseline_.packets);
  const uint64_t by = delta(f.bytes, mediaBaseline_.bytes);
  const uint64_t ba = delta(f.batches, mediaBaseline_.batches);
  const uint64_t full = delta(f.fullSizePackets, mediaBaseline_.fullSizePackets);
  Log::Write(
      "Transport",
      "media tx=%.0fpkt/s %.1fMbps avg=%luB full=%u%% batches=%.0f/s perBatch=%.1f max=%llu "
      "| rx=%.0fpkt/s %.1fMbps fullReads=%llu | loops=%.0f/s wakes=%.0f/s queued=%lluB "
      "peak=%lluB | cpu=%.0f%% | cwnd=%llu rtt=%ums/%ums lost=%lluB tr=%s",
      pk / dt, by * 8.0 / dt / 1e6, static_cast<unsigned long>(pk ? by / pk : 0),
      static_cast<unsigned>(pk ? full * 100 / pk : 0), ba / dt,
      ba ? static_cast<double>(pk) / static_cast<double>(ba) : 0.0,
      static_cast<unsigned long long>(f.largestBatch), rxPackets_ / dt, rxBytes_ * 8.0 / dt / 1e6,
      static_cast<unsigned long long>(fullReads_), loops_ / dt, wakes_ / dt,
      static_cast<unsigned long long>(queued), static_cast<unsigned long long>(peak),
      static_cast<double>(delta(cpu, cpuBaselineUs_)) / (10.0 * static_cast<double>(elapsedMs)),
      static_cast<unsigned long long>(ps.cwndBytes), ps.rttMs, ps.minRttMs,
      static_cast<unsigned long long>(ps.lostBytes), traceId_.c_str());
  lastMediaLineMs_ = now;
  cpuBaselineUs_ = cpu;
  mediaBaseline_ = f;
  loops_ = wakes_ = rxPackets_ = rxBytes_ = fullReads_ = 0;
}

const char* Session::CloseCodeName(uint64_t code) {
  if (code == Session::kCloseClientLeft)
    return "client_left";
  if (code == Session::kCloseHostLeft)
    return "host_left";
  return "other";
}

} // namespace Quorvane::Transport
