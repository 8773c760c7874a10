/*
 * Runs the client side of a connection: it sets up the QUIC context and rendezvous client, keeps a
 * prewarmed UDP socket's public mapping fresh, and routes messages from the rendezvous service to
 * races and sessions. Peer candidates go to a registered race, else to a session being upgraded,
 * else into a bounded store that RegisterRace hands to the race. Sessions ended by the service
 * pass through a queue to the closer thread. stateMutex_ guards the routing tables, trace ids and
 * last error, and is released before sessions are closed. Close stops the keeper first and the
 * closer last.
 */
#include "transport/core/Transport.h"

#include <chrono>

#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/base/LogLimiter.h"
#include "transport/base/Ulid.h"
#include "transport/trust/TrustRecords.h"

namespace Quorvane::Transport {
namespace {

constexpr const char* kTag = "TransportRace";
constexpr const char* kRdvTag = "TransportRdv";
// The keeper sleeps in steps, so one period is 15000 / 250 = 60 waits.
constexpr uint64_t kKeeperPeriodMs = 15000;
constexpr uint64_t kKeeperStepMs = 250;
// Candidates that come before their race are kept for it, within bounds: a real peer publishes a
// handful per session, and the service may name any session id it likes.
constexpr size_t kMaxEarlySessionIds = 32;
constexpr size_t kMaxEarlyCandidatesPerId = 16;
// This bound bites before the other two together would: 32 ids of 16 candidates make 512, but
// eight full ids already reach 128.
constexpr size_t kMaxEarlyCandidatesTotal = 128;

} // namespace

Result<std::unique_ptr<Transport>> Transport::Create(TransportConfig config) {
  if (config.rendezvousUrls.empty()) {
    return Status(ErrorCode::invalid_arg, "client needs at least one rendezvous endpoint");
  }
  std::unique_ptr<Transport> t(new Transport(std::move(config)));
  // If Init fails, the half-built object is destroyed while rendezvous_ is still null; its
  // destructor runs Close, which therefore tests that pointer.
  Status s = t->quicContext_->Init(QuicSettings{});
  if (!s.IsOk())
    return s;
  Rendezvous::RendezvousConfig rc;
  // `config` has been moved from by now, so the settings are read back from the object's own copy.
  rc.urls = t->config_.rendezvousUrls;
  rc.traceId = t->TraceId();
  rc.requestTimeoutMs = t->config_.requestTimeoutMs;
  rc.clientCertPath = t->config_.clientCertPath;
  rc.clientKeyPath = t->config_.clientKeyPath;
  t->rendezvous_ = std::make_shared<Rendezvous::RendezvousClient>(std::move(rc));
  return t;
}

Transport::Transport(TransportConfig config)
    : config_(std::move(config)), traceId_(Rendezvous::NewUlid()) {}

Transport::~Transport() {
  Close();
}

// keeperMutex_ stays held through the join, so a concurrent Prewarm cannot start a new keeper
// halfway. A second call finds nothing joinable and returns.
void Transport::StopKeeper() {
  MutexLock lock(keeperMutex_);
  WakeKeeper();
  if (keeperThread_.joinable())
    keeperThread_.join();
}

void Transport::Close() {
  StopKeeper();
  {
    MutexLock lock(prewarmMutex_);
    prewarmSocket_.reset();
    mappingKnown_ = false;
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    // The list is swapped out under the lock and closed outside it: closing joins a session's I/O
    // thread, and that thread may need stateMutex_ to finish a renewal. A repeated Close finds an
    // empty list.
    MutexLock lock(stateMutex_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions)
    s->Close();
  if (rendezvous_)
    rendezvous_->Disconnect();
  // No reader is left to queue more; what is queued is still closed and told.
  StopCloser();
}

Status Transport::Prewarm() {
  if (role_ == Role::host)
    return Status(ErrorCode::invalid_arg, "prewarm is the client entry point");
  {
    MutexLock lock(prewarmMutex_);
    if (prewarmSocket_)
      return Status::Ok();
  }
  // The socket is opened and bound as a local first, so a failure leaves prewarmSocket_ empty and
  // a later call can try again.
  Net::UdpSocket socket;
  Status s = socket.OpenDualStack();
  if (s.IsOk())
    s = socket.Bind(0);
  if (!s.IsOk()) {
    SetLastError(s.code, s.detail);
    return s;
  }
  const unsigned localPort = socket.LocalPort();
  {
    MutexLock lock(prewarmMutex_);
    prewarmSocket_.emplace(std::move(socket));
    mappingKnown_ = false;
  }
  Log::Write(kTag, "prewarm socket local=%u", localPort);
  if (StunEndpointText().empty())
    Log::Write(kTag, "prewarm stun=unknown reflexive=deferred");
  // A keeper that returned because its socket was taken is still joinable, and assigning over a
  // joinable std::thread terminates the process, so it is joined first. prewarmMutex_ must be free
  // by now, since the old keeper may need it to finish.
  MutexLock lock(keeperMutex_);
  WakeKeeper();
  if (keeperThread_.joinable())
    keeperThread_.join();
  keeperRunning_.store(true);
  keeperThread_ = std::thread([this] { RunKeeper(); });
  return Status::Ok();
}

void Transport::WakeKeeper() {
  {
    // The flag changes under the mutex the keeper waits with. Otherwise the notify could fall
    // between the keeper's check and its sleep, and the stop would be noticed only after the step
    // ran out.
    MutexLock lock(keeperWaitMutex_);
    keeperRunning_.store(false);
  }
  keeperWake_.NotifyAll();
}

void Transport::RunKeeper() {
  // Starting at a full period makes the first STUN query go out at once instead of after 15
  // seconds.
  uint64_t elapsed = kKeeperPeriodMs;
  while (keeperRunning_.load()) {
    if (elapsed < kKeeperPeriodMs) {
      // A stop request ends the wait at once: connect is waiting to take the socket.
      MutexLock lock(keeperWaitMutex_);
      keeperWake_.WaitFor(lock, std::chrono::milliseconds(kKeeperStepMs),
                          [this] { return !keeperRunning_.load(); });
      elapsed += kKeeperStepMs;
      continue;
    }
    elapsed = 0;
    // Held for the whole STUN exchange, so nobody can take or reset the socket while it is in use;
    // whoever wants it waits for the round to end. GatherConfigOf takes stateMutex_ inside, which
    // is the permitted order.
    MutexLock lock(prewarmMutex_);
    if (!prewarmSocket_)
      return; // connect took the socket
    const Ice::GatherConfig gather = GatherConfigOf();
    if (gather.stunHost.empty())
      continue;
    Ice::GatherResult result = Ice::GatherReflexive(gather, *prewarmSocket_);
    // An unanswered round leaves the last known mapping in place; the next try comes a full period
    // later.
    if (result.candidates.empty())
      continue;
    const Ice::Candidate& c = result.candidates.front();
    if (mappingKnown_ && c.port != mapping_.port)
      Log::Write(kTag, "prewarm mapping moved was=%s:%u now=%s:%u", mapping_.ip.c_str(),
                 static_cast<unsigned>(mapping_.port), c.ip.c_str(), static_cast<unsigned>(c.port));
    mapping_ = Candidate{c.kind, c.ip, c.port, c.prio};
    mappingKnown_ = true;
  }
}

// Can block while the keeper is in a STUN round, because both use prewarmMutex_.
std::optional<Candidate> Transport::PrewarmMapping() {
  MutexLock lock(prewarmMutex_);
  if (!mappingKnown_)
    return std::nullopt;
  return mapping_;
}

std::shared_ptr<Trust::TrustCache> Transport::GetTrustCache() {
  MutexLock lock(trustMutex_);
  // The cache is loaded from disk on the first call only; later callers share the same object. The
  // lock is held during the load, so two first callers cannot build two caches.
  if (!trustCache_) {
    trustCache_ = std::make_shared<Trust::TrustCache>(Trust::DefaultCacheDir(), true);
    for (const std::string& dropped : trustCache_->LoadCache(
             Trust::TrustListSigningKeys(), Trust::AnchorSigningKeys(), SystemNowMicros()))
      Log::Write(kTag, "trust cache dropped %s", dropped.c_str());
  }
  return trustCache_;
}

void Transport::OnPeerCandidates(const Rendezvous::CandidatesMessage& message) {
  // Held to the end because races_ stores raw pointers: UnregisterRace needs the same lock, so a
  // race cannot be taken out while candidates are being added to it.
  MutexLock lock(stateMutex_);
  const uint64_t now = (sessionClock_ != nullptr ? *sessionClock_ : SteadyClock()).NowMs();
  auto race = races_.find(message.sessionId);
  candidatesLog_.Write(now, "peer candidates received count=%zu race=%s", message.cands.size(),
                       race != races_.end() ? "active" : "none");
  for (const Candidate& c : message.cands)
    candidateLog_.Write(now, "peer candidate kind=%d addr=%s:%u", static_cast<int>(c.kind),
                        c.ip.c_str(), static_cast<unsigned>(c.port));
  if (race != races_.end()) {
    for (const Candidate& c : message.cands)
      race->second->AddRemoteCandidate(c);
    return;
  }
  // A running session's upgrade attempt takes them; otherwise they wait for their race.
  bool delivered = false;
  // The walk goes on after a match so that it also clears out sessions that no longer exist;
  // nothing else in this path removes them.
  for (auto it = upgrading_.begin(); it != upgrading_.end();) {
    auto session = it->lock();
    if (!session) {
      it = upgrading_.erase(it);
      continue;
    }
    if (session->SessionId() == message.sessionId) {
      session->AddPeerCandidates(message.cands);
      delivered = true;
    }
    ++it;
  }
  if (delivered)
    return;
  KeepEarlyLocked(message, now);
}

void Transport::KeepEarlyLocked(const Rendezvous::CandidatesMessage& message, uint64_t now) {
  // Only a new id can force an eviction. The map is ordered by id, so begin() is the entry with
  // the smallest id, and its whole list is counted as dropped.
  if (earlyCandidates_.size() >= kMaxEarlySessionIds &&
      earlyCandidates_.count(message.sessionId) == 0) {
    auto oldest = earlyCandidates_.begin();
    earlyCandidateCount_ -= oldest->second.size();
    earlyCandidatesDropped_ += oldest->second.size();
    earlyCandidates_.erase(oldest);
  }
  auto& list = earlyCandidates_[message.sessionId];
  uint64_t dropped = 0;
  for (const Candidate& c : message.cands) {
    // With an empty store, a message of 20 candidates keeps 16 and drops 4. Once 128 are waiting
    // in all, further ones are refused and the lists already kept stay as they are.
    if (list.size() >= kMaxEarlyCandidatesPerId ||
        earlyCandidateCount_ >= kMaxEarlyCandidatesTotal) {
      ++dropped;
      continue;
    }
    list.push_back(c);
    ++earlyCandidateCount_;
  }
  // The lookup above creates an entry even if nothing was kept. Removing it keeps the rule that a
  // stored id has at least one candidate, so empty entries do not use up the id limit.
  if (list.empty())
    earlyCandidates_.erase(message.sessionId);
  if (dropped == 0)
    return;
  earlyCandidatesDropped_ += dropped;
  earlyDroppedLog_.Write(now,
                         "peer candidates dropped: no race yet and over %zu per session or %zu "
                         "in all dropped=%llu total_dropped=%llu",
                         kMaxEarlyCandidatesPerId, kMaxEarlyCandidatesTotal,
                         static_cast<unsigned long long>(dropped),
                         static_cast<unsigned long long>(earlyCandidatesDropped_));
}

// Takes the session out of sessions_ at once, so it is no longer counted, and leaves the closing
// to the closer. An id that is not in the list is ignored.
void Transport::OnSessionClose(const Rendezvous::SessionCloseMessage& message) {
  std::shared_ptr<Session> ended;
  {
    MutexLock lock(stateMutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->SessionId() == message.sessionId) {
        ended = *it;
        sessions_.erase(it);
        break;
      }
    }
  }
  if (!ended)
    return;
  // TraceId locks stateMutex_ itself, so this line has to come after the block above.
  Log::Write(kRdvTag, "session ended by the service session=%s reason=%s tr=%s",
             Rendezvous::SessionIdText(message.sessionId.data()).c_str(),
             message.reason.empty() ? "none" : message.reason.c_str(), TraceId().c_str());
  // Closing joins the session's I/O thread, which may itself be waiting on this reader thread
  // (a renewal reconnects the rendezvous); so the closing happens on the closer thread.
  MutexLock lock(closer_->mutex);
  if (closer_->stopping)
    return;
  closer_->toClose.emplace_back(std::move(ended),
                                message.reason.empty() ? "service_closed" : message.reason);
  // The thread captures the queue and not `this`, which lets it go on after the Transport is gone.
  if (!closerThread_.joinable())
    closerThread_ = std::thread([queue = closer_] { RunCloser(queue); });
  closer_->wake.NotifyAll();
}

void Transport::RunCloser(const std::shared_ptr<CloserQueue>& queue) {
  MutexLock lock(queue->mutex);
  for (;;) {
    queue->wake.Wait(lock, [&] {
      queue->mutex.AssertHeld();
      return queue->stopping || !queue->toClose.empty();
    });
    // An empty queue here means stopping was set. While entries remain they are still worked off,
    // so a stop drains the queue before the thread ends.
    if (queue->toClose.empty())
      return;
    auto [session, reason] = std::move(queue->toClose.front());
    queue->toClose.pop_front();
    lock.Unlock();
    // Closed first: its I/O thread has ended, so the event never overlaps another callback.
    session->Close();
    // A machine that left has already said so on the connection: the app hears it once.
    if (!session->PeerLeft())
      session->EmitEvent("peer_closed", reason.c_str());
    // The reference is dropped before relocking, so that if it is the last one, the session is
    // destroyed without the queue's mutex held.
    session.reset();
    lock.Lock();
  }
}

void Transport::StopCloser() {
  {
    MutexLock lock(closer_->mutex);
    // From here on OnSessionClose queues nothing and starts no thread, so the join below cannot
    // miss a late one.
    closer_->stopping = true;
  }
  closer_->wake.NotifyAll();
  if (!closerThread_.joinable())
    return;
  // Freed from the event the closer delivers: it cannot wait for itself, and it touches nothing
  // of this object any more, so it closes what is still queued and ends by itself.
  if (closerThread_.get_id() == std::this_thread::get_id())
    closerThread_.detach();
  else
    closerThread_.join();
}

void Transport::RegisterRace(const std::array<uint8_t, 16>& id, Ice::PathRace* race) {
  MutexLock lock(stateMutex_);
  // Registering and handing over the early candidates happen under one lock. A candidate arriving
  // meanwhile therefore goes either into the early list before this or straight to the race after
  // it, and none falls between.
  races_[id] = race;
  auto early = earlyCandidates_.find(id);
  if (early != earlyCandidates_.end()) {
    for (const Candidate& c : early->second)
      race->AddRemoteCandidate(c);
    earlyCandidateCount_ -= early->second.size();
    earlyCandidates_.erase(early);
  }
}

void Transport::UnregisterRace(const std::array<uint8_t, 16>& id) {
  MutexLock lock(stateMutex_);
  races_.erase(id);
  // Leftovers for this id go too, as they would otherwise hold places under the bounds. They are
  // not added to the dropped total.
  auto early = earlyCandidates_.find(id);
  if (early != earlyCandidates_.end()) {
    earlyCandidateCount_ -= early->second.size();
    earlyCandidates_.erase(early);
  }
}

size_t Transport::EarlyCandidateIds() const {
  MutexLock lock(stateMutex_);
  return earlyCandidates_.size();
}

size_t Transport::EarlyCandidateTotal() const {
  MutexLock lock(stateMutex_);
  return earlyCandidateCount_;
}

uint64_t Transport::EarlyCandidatesDropped() const {
  MutexLock lock(stateMutex_);
  return earlyCandidatesDropped_;
}

std::vector<Candidate> Transport::EarlyCandidatesFor(const std::array<uint8_t, 16>& id) const {
  MutexLock lock(stateMutex_);
  // Uses find and not operator[], which would insert an empty entry for an unknown id. The caller
  // gets a copy that stays valid after the lock is released.
  auto it = earlyCandidates_.find(id);
  return it == earlyCandidates_.end() ? std::vector<Candidate>{} : it->second;
}

size_t Transport::SessionCount() const {
  MutexLock lock(stateMutex_);
  return sessions_.size();
}

void Transport::EnableDirectUpgrade(const std::shared_ptr<Session>& session,
                                    const std::shared_ptr<Pref::PathPreference>& preference,
                                    const Ice::GatherConfig& gather,
                                    std::shared_ptr<const Bind::SessionBinding> binding) {
  // A null preference does not block the upgrade; only one that disallows it does.
  if (!rendezvous_ || !session || (preference && !preference->AllowsUpgrade()))
    return;
  std::weak_ptr<Rendezvous::RendezvousClient> weakClient = rendezvous_;
  // Holds the rendezvous client weakly: a session that outlives its client sends nothing.
  CandidatesSender sender = [weakClient](const std::array<uint8_t, 16>& id,
                                         const std::vector<Candidate>& candidates) {
    auto client = weakClient.lock();
    // Each candidate goes out in a message of its own, so one failed send does not hold back the
    // rest, and each gets its own ok value in the log.
    for (const Candidate& c : candidates) {
      const bool ok =
          client && client->SendCandidates(Rendezvous::CandidatesMessage{id, {c}}).IsOk();
      Log::Write(kRdvTag, "candidates sent kind=reflexive addr=%s:%u source=upgrade ok=%d",
                 c.ip.c_str(), static_cast<unsigned>(c.port), ok ? 1 : 0);
    }
  };
  UpgradeTimings timings;
  {
    MutexLock lock(stateMutex_);
    // Copied out so that stateMutex_ is not held during the calls into the session.
    timings = upgradeTimings_;
  }
  session->SetPreference(preference);
  session->EnableUpgrade(std::move(binding), gather, std::move(sender), timings);
  MutexLock lock(stateMutex_);
  upgrading_.push_back(session);
}

void Transport::SetUpgradeTimings(UpgradeTimings timings) {
  MutexLock lock(stateMutex_);
  upgradeTimings_ = timings;
}

void Transport::SetSessionThreadStarter(std::function<std::thread(std::function<void()>)> starter) {
  MutexLock lock(stateMutex_);
  sessionThreadStarter_ = std::move(starter);
}

void Transport::SetSessionNetwork(const Clock* clock, SocketOpener openRenewalSocket) {
  MutexLock lock(stateMutex_);
  sessionClock_ = clock;
  renewalSocket_ = std::move(openRenewalSocket);
}

void Transport::SetPathPreference(uint8_t mode) {
  MutexLock lock(stateMutex_);
  config_.pathPreference = static_cast<PathPreferenceMode>(mode);
}

PathPreferenceMode Transport::PathPreference() const {
  MutexLock lock(stateMutex_);
  return config_.pathPreference;
}

Status Transport::SetTraceId(const std::string& text) {
  if (!IsValidTraceId(text)) {
    return Status(ErrorCode::invalid_arg, "traceId must be 16-32 characters of [0-9A-Za-z]");
  }
  MutexLock lock(stateMutex_);
  // A trace id set from outside starts afresh, with no link to the one before it.
  previousTraceId_.clear();
  traceId_ = text;
  rendezvous_->SetTraceId(text);
  return Status::Ok();
}

void Transport::NewTraceId(const std::string& parent) {
  MutexLock lock(stateMutex_);
  // With current id A, an empty parent records A as the previous id, while parent P records P and
  // A is forgotten. This must come before traceId_ is overwritten.
  previousTraceId_ = parent.empty() ? traceId_ : parent;
  traceId_ = Rendezvous::NewUlid();
  rendezvous_->SetTraceId(traceId_);
}

std::string Transport::TraceId() const {
  MutexLock lock(stateMutex_);
  return traceId_;
}

std::string Transport::PreviousTraceId() const {
  MutexLock lock(stateMutex_);
  return previousTraceId_;
}

std::pair<ErrorCode, std::string> Transport::LastError() const {
  MutexLock lock(stateMutex_);
  return {lastErrorCode_, lastErrorDetail_};
}

void Transport::SetLastError(ErrorCode code, std::string detail) {
  MutexLock lock(stateMutex_);
  lastErrorCode_ = code;
  lastErrorDetail_ = std::move(detail);
}

std::string Transport::StunEndpointText() const {
  MutexLock lock(stateMutex_);
  // Without a host the text is empty rather than ":3478", and Prewarm relies on that to tell that
  // no STUN server is known yet.
  if (config_.stunHost.empty())
    return "";
  return config_.stunHost + ":" + std::to_string(config_.stunPort);
}

std::string Transport::RendezvousUrl() const {
  return rendezvous_ && rendezvous_->IsConnected() ? rendezvous_->ConnectedEndpoint() : "";
}

Ice::GatherConfig Transport::GatherConfigOf() const {
  // The host and port are copied under one lock, so the pair is consistent. Callers may hold
  // prewarmMutex_ but not stateMutex_.
  MutexLock lock(stateMutex_);
  return Ice::GatherConfig{config_.stunHost, config_.stunPort, 500};
}

} // namespace Quorvane::Transport
