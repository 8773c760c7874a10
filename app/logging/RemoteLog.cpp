// The remote log's intake and schedule: starting, taking lines into the ring, the send budget,
// the ticker and the decisions when to ship. Upload is in RemoteLogUpload.cpp, the spool in
// RemoteLogSpool.cpp.
#include "app/logging/RemoteLog.h"

#include "app/logging/RemoteLogDetail.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace Quorvane::Logging {

using namespace RemoteLogFormat;

namespace {
// These mark "not scheduled" and "due at once": nextDue_ starts in the far future so nothing ships
// before Start sets a time, while the first tick already finds the configuration due.
constexpr double kDistantFuture = 1e300;
constexpr double kDistantPast = -1e300;

// The address as it may be logged: without a user name or password in it.
std::string WithoutUserInfo(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start)
    return url;
  return url.substr(0, start) + url.substr(at + 1);
}
} // namespace

// Checks the scheme, in upper or lower case, and that something follows it; the rest of the
// address isn't looked at.
bool RemoteLogDetail::IsHttps(const std::string& url) {
  if (url.size() < 8)
    return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://" && url.size() > 8;
}

using RemoteLogDetail::IsHttps;

// ---- Budget ----

void RemoteLogBudget::Refill(double now) {
  // The first call only notes the time, and a clock that went backwards earns nothing.
  if (at && now > *at)
    tokens = std::min(kCapacity, tokens + (now - *at) * kRatePerSecond);
  at = now;
}

// All or nothing: when the tokens don't cover the whole size, none are spent.
bool RemoteLogBudget::Take(int64_t bytes, double now) {
  Refill(now);
  if (tokens >= static_cast<double>(bytes)) {
    tokens -= static_cast<double>(bytes);
    return true;
  }
  return false;
}

// Seconds until the missing tokens have been earned, 0 if they are there already. Nothing is
// reserved, so Take must still be asked afterwards.
double RemoteLogBudget::WaitTime(int64_t bytes, double now) {
  Refill(now);
  if (tokens >= static_cast<double>(bytes))
    return 0;
  return (static_cast<double>(bytes) - tokens) / kRatePerSecond;
}

// ---- Object, start and intake ----

RemoteLog::RemoteLog(Environment environment)
    : env_(std::move(environment)), categories_(DefaultCategories()), nextDue_(kDistantFuture),
      nextConfigDue_(kDistantPast), budgetUntil_(kDistantPast) {
  if (!env_.processId)
    env_.processId = static_cast<int>(getpid());
}

std::optional<std::string> RemoteLog::ConfiguredEndpoint(std::string_view fallback) const {
  std::string text(fallback);
  // A setting replaces the fallback even when it isn't https; the result is then no endpoint, not
  // the fallback.
  if (auto set = env_.settings->GetString("quorvane.logIngestUrl"))
    text = *set;
  if (!IsHttps(text))
    return std::nullopt;
  return text;
}

void RemoteLog::Start(std::optional<std::string> endpoint, BearerProvider bearer,
                      Platform::HttpClient* http, std::optional<std::string> configBase) {
  // The bearer token is sent to this address: only ever over https.
  if (endpoint && !IsHttps(*endpoint))
    endpoint.reset();
  // Must be noted before bearer is moved from below. Clearing the endpoint as well makes Enqueue
  // drop lines at once instead of filling a ring that would not be sent.
  const bool noBearer = !bearer;
  if (noBearer)
    endpoint.reset();
  {
    Platform::MutexLock lock(mutex_);
    // Only the first Start counts, which also keeps a second ticker chain from starting.
    if (started_)
      return;
    started_ = true;
    endpoint_ = endpoint;
    bearer_ = std::move(bearer);
    // Read on the queue only, which has run nothing that sends yet.
    if (http)
      env_.http = http;
    configBase_ = std::move(configBase);
    if (env_.settings->GetBool("quorvane.remoteLogVerbose").value_or(false))
      for (auto& [name, level] : categories_)
        level = std::max(level, 2);
  }
  // A crash mid-write leaves a temporary file behind, which nothing else would ever remove.
  env_.queue->Post([this] { RemoveStaleTempFiles(); });
  if (noBearer) {
    env_.debugLocal("[RemoteLog] started without a way to ask for the user's token — lines stay "
                    "on this machine");
    return;
  }
  if (!endpoint) {
    env_.debugLocal("[RemoteLog] no ingest endpoint configured — lines stay on this machine");
    return;
  }
  env_.debugLocal("[RemoteLog] shipping to " + WithoutUserInfo(*endpoint) + " in 5-minute batches");
  {
    Platform::MutexLock lock(mutex_);
    // The first batch falls at a random point within five minutes, so that many installations
    // starting together don't all send at once.
    nextDue_ = Now() + env_.uniform(0, 300);
  }
  env_.queue->Post([this] { RecoverInFlightFiles(); });
  StartTicker();
}

void RemoteLog::StartTicker() {
  // Each tick posts the next one after it has finished, so ticks don't pile up, and due times are
  // noticed in steps of about 30 s. The task holds a bare this, so the object must outlive what
  // the queue still runs.
  env_.queue->PostAfter(std::chrono::seconds(30), [this] {
    Tick();
    StartTicker();
  });
}

void RemoteLog::Enqueue(std::string_view message, CSLevel level, bool verbose, double at) {
  Platform::MutexLock lock(mutex_);
  if (!started_ || !shipping_ || !endpoint_)
    return;
  auto [component, rest] = SplitComponent(message);
  std::string category = CategoryFor(component);
  ExpireOverridesIfDueLocked(Now());
  auto it = categories_.find(category);
  // Level 0 silences a category, 1 keeps its ordinary lines and 2 its verbose ones too. A category
  // missing from the map is treated like level 1.
  bool keep = it != categories_.end() ? it->second >= (verbose ? 2 : 1) : !verbose;
  if (!keep)
    return;
  RemoteLogEntry entry;
  entry.at = at;
  entry.level = level;
  entry.component = std::move(component);
  entry.category = std::move(category);
  entry.message = std::move(rest);
  entry.sessionId = sessionId_;
  entry.sessionMachine = sessionMachine_;
  entry.site = sessionSite_;
  entry.seq = nextSeq_++;
  ring_.push_back(std::move(entry));
  if (ring_.size() > kRingLimit) {
    // A full ring gives up its oldest debug line, or its oldest line when there is no debug one.
    // Sequence numbers are already assigned, so the loss leaves a gap in them.
    auto victim = std::find_if(ring_.begin(), ring_.end(),
                               [](const RemoteLogEntry& e) { return e.level == CSLevel::debug; });
    ring_.erase(victim != ring_.end() ? victim : ring_.begin());
    ++dropped_;
  }
  if (ring_.size() >= kPressureAt && !pressureScheduled_) {
    // The flag keeps one pressure task outstanding at a time, however many lines arrive before
    // OnPressure clears it. The lock is released before posting, so the queue is not entered with
    // it held.
    pressureScheduled_ = true;
    lock.Unlock();
    env_.queue->Post([this] { OnPressure(); });
  }
}

void RemoteLog::SetSession(const std::string& machine, const std::string& site) {
  Platform::MutexLock lock(mutex_);
  sessionMachine_ = machine;
  sessionSite_ = site;
}

uint64_t RemoteLog::PublishSessionId(const std::string& sessionId) {
  Platform::MutexLock lock(mutex_);
  sessionId_ = sessionId;
  return ++sessionIdToken_;
}

// Only the latest publisher can withdraw: if one session got token 1 and the next got 2, a late
// withdrawal with 1 leaves the newer id in place.
void RemoteLog::WithdrawSessionId(uint64_t token) {
  Platform::MutexLock lock(mutex_);
  if (token == sessionIdToken_)
    sessionId_.clear();
}

void RemoteLog::ClearSession() {
  Platform::MutexLock lock(mutex_);
  sessionMachine_.clear();
  sessionSite_.clear();
  sessionId_.clear();
}

// Needs the lock. Enqueue calls it before looking up the level, so an expired override doesn't
// decide even one more line.
void RemoteLog::ExpireOverridesIfDueLocked(double now) {
  if (categoriesExpireAt_ && now >= *categoriesExpireAt_) {
    categoriesExpireAt_.reset();
    categories_ = DefaultCategories();
    env_.debugLocal("[RemoteLog] log-level override expired — back to the compiled default set");
  }
}

// An empty token counts as nobody signed in, so callers need only test for nullopt.
std::optional<BearerGrant> RemoteLog::Bearer() {
  auto bearer = bearer_ ? bearer_() : std::nullopt;
  if (bearer && bearer->token.empty())
    return std::nullopt;
  return bearer;
}

// The provider must still hand out the very token the work began with; a different one counts as
// the end of that sign-in.
bool RemoteLog::StillSignedIn(const BearerGrant& bearer) {
  if (bearer.stretch->IsCancelled())
    return false;
  auto now = Bearer();
  return now && now->token == bearer.token.View();
}

RemoteLog::State RemoteLog::Snapshot() const {
  // Copying it all under one lock keeps the fields consistent with each other.
  Platform::MutexLock lock(mutex_);
  State s;
  s.ringSize = ring_.size();
  s.dropped = dropped_;
  s.started = started_;
  s.shipping = shipping_;
  s.pressureScheduled = pressureScheduled_;
  s.pathSatisfied = pathSatisfied_;
  s.endpoint = endpoint_;
  s.categories = categories_;
  s.categoriesExpireAt = categoriesExpireAt_;
  s.nextDue = nextDue_;
  s.nextConfigDue = nextConfigDue_;
  s.budgetUntil = budgetUntil_;
  s.failures = failures_;
  s.retryAfterHint = retryAfterHint_;
  s.budgetWait = budgetWait_;
  s.budget = budget_;
  s.ring.assign(ring_.begin(), ring_.end());
  return s;
}

// ---- Schedule ----

void RemoteLog::Tick() {
  bool shipDue, configDue;
  {
    // Only the due times are read under the lock, since Ship below takes it again itself.
    Platform::MutexLock lock(mutex_);
    double now = Now();
    shipDue = now >= nextDue_;
    configDue = now >= nextConfigDue_;
  }
  auto token = Bearer();
  // Once a turn finds nobody signed in, nothing goes out until someone is: said once a stretch.
  if (!token && !saidNobodySignedIn_)
    env_.debugLocal("[RemoteLog] nobody is signed in — nothing is sent until someone is");
  saidNobodySignedIn_ = !token;
  if (configDue && token)
    FetchConfig(token->token.View(), token->stretch);
  // Ship asks for a grant of its own, so this copy of the token isn't kept while it runs.
  token.reset();
  if (shipDue)
    Ship();
}

void RemoteLog::Ship() {
  std::optional<std::string> endpoint;
  {
    Platform::MutexLock lock(mutex_);
    endpoint = endpoint_;
  }
  if (!endpoint)
    return;
  auto token = Bearer();
  if (!token) {
    Platform::MutexLock lock(mutex_);
    // Without a user, look again in five minutes; failures_ stays untouched, so this doesn't
    // lengthen the back-off.
    nextDue_ = Now() + 300;
    return;
  }
  bool success;
  // The spool goes first. Results 1 and 3 count as failure and 2 as success, and in these cases
  // the ring waits for a later turn; with any other result the ring is sent now.
  int spool = DrainSpool(*endpoint, *token);
  if (spool == 1 || spool == 3)
    success = false;
  else if (spool == 2)
    success = true;
  else
    success = SendRing(*endpoint, *token);

  // Stopped by a sign-out: no failure of the service, so no back-off; the next signed-in run
  // takes the lines up.
  if (!success && !StillSignedIn(*token)) {
    Platform::MutexLock lock(mutex_);
    nextDue_ = Now() + 300;
    return;
  }
  if (success)
    ScheduleAfterSent();
  else
    ScheduleRetry();
}

// The next batch in four to six minutes, or once the send budget has room again.
void RemoteLog::ScheduleAfterSent() {
  Platform::MutexLock lock(mutex_);
  std::optional<double> wait = budgetWait_;
  // Taken out here so that one wait delays only one batch.
  budgetWait_.reset();
  failures_ = 0;
  double now = Now();
  if (!wait) {
    retryAfterHint_.reset();
    nextDue_ = now + env_.uniform(240, 360);
  } else {
    // A wait of 100 s gives 101 to 131 s, and one of 10 s gives 30 to 41 s because of the floor.
    // budgetUntil_ makes OnPressure spool the ring meanwhile instead of shipping early.
    double d = std::max(*wait + 1 + env_.uniform(0, 30), 30.0);
    budgetUntil_ = now + d;
    nextDue_ = now + d;
  }
}

// Backs off exponentially with jitter, but never sooner than the service's Retry-After.
void RemoteLog::ScheduleRetry() {
  int n;
  double hint;
  {
    Platform::MutexLock lock(mutex_);
    // Stops counting at 16, long after the delay has reached its ceiling.
    if (failures_ <= 15)
      ++failures_;
    n = failures_;
    hint = retryAfterHint_.value_or(0);
  }
  // The upper bound runs 30, 60, 120 s and so on, reaching 1800 s at the seventh failure. The
  // delay is drawn from below that bound plus 5 s, then raised to the hint if that is longer.
  double m = std::min(30.0 * std::pow(2.0, n - 1), 1800.0);
  double delay = std::max(env_.uniform(0, m) + 5, hint);
  Platform::MutexLock lock(mutex_);
  nextDue_ = Now() + delay;
}

void RemoteLog::ScheduleSoon(double within) {
  double t = Now() + env_.uniform(0, within);
  Platform::MutexLock lock(mutex_);
  // Can only bring the next batch forward, never push it back.
  if (t < nextDue_)
    nextDue_ = t;
}

void RemoteLog::OnPressure() {
  bool mayShipSoon = false;
  {
    Platform::MutexLock lock(mutex_);
    // Cleared first, so lines arriving from here on can schedule another pressure task.
    pressureScheduled_ = false;
    if (failures_ <= 0 && pathSatisfied_)
      mayShipSoon = !(Now() < budgetUntil_);
  }
  // Shipping soon makes sense only with no failures pending, a usable path, budget left and a user
  // signed in; otherwise the ring goes to the spool. Bearer runs outside the lock because it calls
  // the provider.
  if (mayShipSoon && Bearer()) {
    ScheduleSoon(30);
    return;
  }
  SpoolRing();
}

void RemoteLog::OnPathUpdate(bool satisfied) {
  bool becameUsable;
  {
    Platform::MutexLock lock(mutex_);
    // Only the change from unusable to usable counts. Repeated "satisfied" reports must not wipe
    // the back-off built up against a failing service.
    becameUsable = satisfied && !pathSatisfied_;
    pathSatisfied_ = satisfied;
    if (becameUsable) {
      failures_ = 0;
      retryAfterHint_.reset();
    }
  }
  if (becameUsable)
    ScheduleSoon(30);
}

// Nothing is sent at quit; the lines go to the spool, which Ship drains ahead of the ring.
void RemoteLog::FlushOnQuit() {
  SpoolRing();
}

} // namespace Quorvane::Logging
