// Shipping the ring: cutting batches, posting them gzipped with the bearer token, and fetching
// the remote configuration that sets the categories' levels.
#include "app/logging/RemoteLog.h"

#include "app/logging/Gzip.h"
#include "app/logging/RemoteLogDetail.h"

#include <algorithm>

namespace Quorvane::Logging {

using namespace RemoteLogFormat;
using namespace RemoteLogDetail;

namespace {
constexpr const char* kStoppedBySignOut =
    "[RemoteLog] signed out — upload stopped; the unsent lines wait for the next sign-in";
} // namespace

RemoteLogEntry RemoteLogDetail::LossEntry(double now, int64_t count, const char* tail) {
  RemoteLogEntry e;
  e.at = now;
  e.level = CSLevel::warning;
  e.component = "RemoteLog";
  e.category = "Client";
  e.message = "dropped " + std::to_string(count) + " log line(s) " + tail;
  return e;
}

// ---- Batches and upload ----

Batch RemoteLog::NextBatch() {
  std::string installId = env_.update->InstallId();
  std::string deviceName = env_.deviceName();
  std::vector<RemoteLogEntry> ring;
  int64_t dropped;
  {
    Platform::MutexLock lock(mutex_);
    // Only as many entries as a batch can take are copied.
    size_t take = std::min(ring_.size(), kBatchLines);
    ring.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(take));
    dropped = dropped_;
  }
  Batch batch;
  if (dropped > 0) {
    batch.body = GelfLine(LossEntry(Now(), dropped, kRingLossTail), installId, deviceName, dropped);
    batch.reportedLoss = dropped;
  }
  for (const auto& entry : ring) {
    std::string line = GelfLine(entry, installId, deviceName, 0);
    if (batch.entries > 0 && batch.body.size() + line.size() > kBatchBytes)
      break;
    batch.body += line;
    ++batch.entries;
    batch.lastSeq = entry.seq;
  }
  return batch;
}

void RemoteLog::RemoveSentLocked(const Batch& batch) {
  // Entries spooled at quit meanwhile are no longer in the ring; remove only what is left of the
  // batch, never lines that arrived after it.
  while (!ring_.empty() && batch.entries > 0 && ring_.front().seq <= batch.lastSeq)
    ring_.pop_front();
}

bool RemoteLog::SendRing(const std::string& endpoint, const BearerGrant& bearer) {
  for (;;) {
    Batch batch = NextBatch();
    if (batch.entries == 0 && batch.reportedLoss <= 0)
      return true;
    PostResult result = Post(batch.body, endpoint, bearer);
    switch (result.kind) {
    case PostResult::sent: {
      Platform::MutexLock lock(mutex_);
      RemoveSentLocked(batch);
      dropped_ = std::max<int64_t>(0, dropped_ - batch.reportedLoss);
      break;
    }
    case PostResult::rejected: {
      env_.debugLocal("[RemoteLog] the ingest refused a batch of " + std::to_string(batch.entries) +
                      " line(s) outright — discarded");
      Platform::MutexLock lock(mutex_);
      RemoveSentLocked(batch);
      dropped_ =
          static_cast<int64_t>(batch.entries) + std::max<int64_t>(0, dropped_ - batch.reportedLoss);
      break;
    }
    case PostResult::overBudget:
      return true;
    case PostResult::failed: {
      Platform::MutexLock lock(mutex_);
      retryAfterHint_ = result.retryAfter;
      return false;
    }
    case PostResult::signedOut:
      return false;
    }
  }
}

PostResult RemoteLog::Post(const std::string& body, const std::string& endpoint,
                           const BearerGrant& bearer) {
  if (body.empty())
    return {PostResult::sent, std::nullopt};
  if (!IsHttps(endpoint))
    return {PostResult::failed, std::nullopt}; // never a token in the clear
  // Asked before every request, not once a batch: a batch that began before a sign-out must not
  // go on sending that person's lines, nor send them with the next person's token.
  if (!StillSignedIn(bearer)) {
    env_.debugLocal(kStoppedBySignOut);
    return {PostResult::signedOut, std::nullopt};
  }
  std::optional<std::string> gz = GzipFrame(body);
  const std::string& wire = gz ? *gz : body;
  {
    Platform::MutexLock lock(mutex_);
    double now = Now();
    if (!budget_.Take(static_cast<int64_t>(wire.size()), now)) {
      budgetWait_ = budget_.WaitTime(static_cast<int64_t>(wire.size()), now);
      return {PostResult::overBudget, std::nullopt};
    }
  }
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.idleTimeoutSeconds = 10;
  request.totalTimeoutSeconds = 20;
  request.headers.emplace_back("Content-Type", "application/x-ndjson");
  if (gz)
    request.headers.emplace_back("Content-Encoding", "gzip");
  request.headers.emplace_back("Authorization", Platform::BearerAuthorization(bearer.token.View()));
  request.body = wire;
  request.cancellation = bearer.stretch;
  // Each request the uploader begins is in the local log: what reached the ingest can be held
  // against the moment of a sign-out.
  env_.debugLocal("[RemoteLog] sending " +
                  std::to_string(std::count(body.begin(), body.end(), '\n')) + " line(s)");
  Platform::HttpResponse response = env_.http->Send(request);
  Platform::WipeRequestSecrets(request);
  if (!response.answered && bearer.stretch->IsCancelled()) {
    env_.debugLocal(kStoppedBySignOut);
    return {PostResult::signedOut, std::nullopt};
  }
  if (!response.answered)
    return {PostResult::failed, std::nullopt};
  if (response.status >= 200 && response.status <= 299)
    return {PostResult::sent, std::nullopt};
  if (response.status == 400 || response.status == 413)
    return {PostResult::rejected, std::nullopt};
  return {PostResult::failed, ParseRetryAfter(response.Header("Retry-After"))};
}

// ---- Remote configuration ----

void RemoteLog::FetchConfig(std::string_view token,
                            std::shared_ptr<Platform::HttpCancellation> stretch) {
  std::string address =
      (configBase_ ? *configBase_ : env_.update->ServiceBase()) + "/api/v1/log-config";
  auto retryLater = [this] {
    Platform::MutexLock lock(mutex_);
    nextConfigDue_ = Now() + 300;
  };
  // The user's token goes only to an https address, whatever the update setting says.
  if (!IsHttps(address) || address.find_first_of(" \t\r\n") != std::string::npos) {
    retryLater();
    return;
  }
  Platform::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.idleTimeoutSeconds = 10;
  request.totalTimeoutSeconds = 20;
  // The answer is parsed whole and every category it names is kept: a few lines are all a real
  // one holds, and a broken or hostile service must not make the program parse (and hold)
  // megabytes of names. A longer answer fails like any other.
  request.maxBodyBytes = kMaxConfigAnswerBytes;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Authorization", Platform::BearerAuthorization(token));
  request.cancellation = std::move(stretch);
  Platform::HttpResponse response = env_.http->Send(request);
  Platform::WipeRequestSecrets(request);
  std::optional<LogConfig> config;
  if (response.answered && response.status >= 200 && response.status <= 299 &&
      !response.body.empty())
    config = ParseLogConfig(response.body);
  if (!config) {
    retryLater();
    return;
  }
  Platform::MutexLock lock(mutex_);
  categories_ = std::move(config->categories);
  categoriesExpireAt_ = config->expiresAt;
  shipping_ = config->enabled;
  nextConfigDue_ = Now() + config->retryAfter;
}

} // namespace Quorvane::Logging
