#include "app/logging/RemoteLog.h"

#include "app/logging/Gzip.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace Quorvane::Logging {

using namespace RemoteLogFormat;

namespace {
constexpr double kDistantFuture = 1e300;
constexpr double kDistantPast = -1e300;

bool IsHttps(const std::string& url) {
  if (url.size() < 8)
    return false;
  std::string scheme = url.substr(0, 8);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "https://" && url.size() > 8;
}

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

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return s.str();
}

constexpr std::string_view kTempPrefix = ".spool-";

// A temporary spool file, locked for as long as its writer works on it, so that the start-up
// clean-up (RemoveStaleTempFiles) never takes one from a live writer.
int OpenLockedTemp(std::string& tmp, const std::filesystem::path& folder) {
  tmp = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd >= 0)
    flock(fd, LOCK_EX);
  return fd;
}

// Writes beside the target, then links it into place without replacing anything there.
bool WriteNewFileAtomically(const std::filesystem::path& target, const std::string& body) {
  std::string tmp;
  int fd = OpenLockedTemp(tmp, target.parent_path());
  if (fd < 0)
    return false;
  size_t done = 0;
  bool ok = true;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  if (ok)
    ok = link(tmp.c_str(), target.c_str()) == 0;
  unlink(tmp.c_str());
  ok = (close(fd) == 0) && ok; // the lock goes only once the temporary name is gone
  return ok;
}

// Replaces a file's content through a temporary file and a rename, keeping its modification time
// so that a partly sent file keeps its place in the sending order.
bool ReplaceKeepingTime(const std::filesystem::path& target, std::string_view body,
                        const struct timespec& mtime) {
  std::string tmp;
  int fd = OpenLockedTemp(tmp, target.parent_path());
  if (fd < 0)
    return false;
  size_t done = 0;
  bool ok = true;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ok = ok && fsync(fd) == 0 && futimens(fd, times) == 0;
  if (ok)
    ok = rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok)
    unlink(tmp.c_str());
  ok = (close(fd) == 0) && ok; // the lock goes only once the temporary name is gone
  return ok;
}

RemoteLogEntry LossEntry(double now, int64_t count, const char* tail) {
  RemoteLogEntry e;
  e.at = now;
  e.level = CSLevel::warning;
  e.component = "RemoteLog";
  e.category = "Client";
  e.message = "dropped " + std::to_string(count) + " log line(s) " + tail;
  return e;
}
constexpr const char* kRingLossTail = "— the ring filled faster than they could be shipped";
constexpr const char* kSpoolLossTail = "before they could be spooled";
} // namespace

// ---- Budget ----

void RemoteLogBudget::Refill(double now) {
  if (at && now > *at)
    tokens = std::min(kCapacity, tokens + (now - *at) * kRatePerSecond);
  at = now;
}

bool RemoteLogBudget::Take(int64_t bytes, double now) {
  Refill(now);
  if (tokens >= static_cast<double>(bytes)) {
    tokens -= static_cast<double>(bytes);
    return true;
  }
  return false;
}

double RemoteLogBudget::WaitTime(int64_t bytes, double now) {
  Refill(now);
  if (tokens >= static_cast<double>(bytes))
    return 0;
  return (static_cast<double>(bytes) - tokens) / kRatePerSecond;
}

// ---- Object, start and intake ----

RemoteLog::RemoteLog(Environment environment)
    : env_(std::move(environment)), bearer_(DefaultBearerToken), categories_(DefaultCategories()),
      nextDue_(kDistantFuture), nextConfigDue_(kDistantPast), budgetUntil_(kDistantPast) {
  if (!env_.debugLocal)
    env_.debugLocal = [](std::string_view) {};
  if (!env_.deviceName)
    env_.deviceName = [] { return std::string(); };
  if (!env_.processId)
    env_.processId = static_cast<int>(getpid());
}

std::optional<std::string> RemoteLog::ConfiguredEndpoint() const {
  std::string text = kBuiltInEndpoint;
  if (auto set = env_.settings->GetString("quorvane.logIngestUrl"))
    text = *set;
  if (!IsHttps(text))
    return std::nullopt;
  return text;
}

void RemoteLog::Start(std::optional<std::string> endpoint, BearerProvider bearer) {
  // The bearer token is sent to this address: only ever over https.
  if (endpoint && !IsHttps(*endpoint))
    endpoint.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_)
      return;
    started_ = true;
    endpoint_ = endpoint;
    if (bearer)
      bearer_ = std::move(bearer);
    if (env_.settings->GetBool("quorvane.remoteLogVerbose").value_or(false))
      for (auto& [name, level] : categories_)
        level = std::max(level, 2);
  }
  // A crash mid-write leaves a temporary file behind, which nothing else would ever remove.
  env_.queue->Post([this] { RemoveStaleTempFiles(); });
  if (!endpoint) {
    env_.debugLocal("[RemoteLog] no ingest endpoint configured — lines stay on this machine");
    return;
  }
  env_.debugLocal("[RemoteLog] shipping to " + WithoutUserInfo(*endpoint) + " in 5-minute batches");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextDue_ = Now() + env_.uniform(0, 300);
  }
  env_.queue->Post([this] { RecoverInFlightFiles(); });
  StartTicker();
}

void RemoteLog::RemoveStaleTempFiles() {
  std::error_code ec;
  const time_t now = time(nullptr);
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    if (!path.filename().string().starts_with(kTempPrefix))
      continue;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      continue;
    // A live writer holds the lock; a file made this instant may not be locked yet.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > kStaleTempSeconds &&
        flock(fd, LOCK_EX | LOCK_NB) == 0)
      unlink(path.c_str());
    close(fd);
  }
}

void RemoteLog::StartTicker() {
  env_.queue->PostAfter(std::chrono::seconds(30), [this] {
    Tick();
    StartTicker();
  });
}

void RemoteLog::Enqueue(std::string_view message, CSLevel level, bool verbose, double at) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_ || !shipping_ || !endpoint_)
    return;
  auto [component, rest] = SplitComponent(message);
  std::string category = CategoryFor(component);
  ExpireOverridesIfDueLocked(Now());
  auto it = categories_.find(category);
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
    auto victim = std::find_if(ring_.begin(), ring_.end(),
                               [](const RemoteLogEntry& e) { return e.level == CSLevel::debug; });
    ring_.erase(victim != ring_.end() ? victim : ring_.begin());
    ++dropped_;
  }
  if (ring_.size() >= kPressureAt && !pressureScheduled_) {
    pressureScheduled_ = true;
    lock.unlock();
    env_.queue->Post([this] { OnPressure(); });
  }
}

void RemoteLog::SetSession(const std::string& machine, const std::string& site) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessionMachine_ = machine;
  sessionSite_ = site;
}

void RemoteLog::SetSessionId(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessionId_ = sessionId;
}

void RemoteLog::ClearSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  sessionMachine_.clear();
  sessionSite_.clear();
  sessionId_.clear();
}

void RemoteLog::ExpireOverridesIfDueLocked(double now) {
  if (categoriesExpireAt_ && now >= *categoriesExpireAt_) {
    categoriesExpireAt_.reset();
    categories_ = DefaultCategories();
    env_.debugLocal("[RemoteLog] log-level override expired — back to the compiled default set");
  }
}

std::optional<std::string> RemoteLog::Bearer() {
  auto token = bearer_ ? bearer_() : std::nullopt;
  if (token && token->empty())
    return std::nullopt;
  return token;
}

RemoteLog::State RemoteLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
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
    std::lock_guard<std::mutex> lock(mutex_);
    double now = Now();
    shipDue = now >= nextDue_;
    configDue = now >= nextConfigDue_;
  }
  if (configDue) {
    if (auto token = Bearer())
      FetchConfig(*token);
  }
  if (shipDue)
    Ship();
}

void RemoteLog::Ship() {
  std::optional<std::string> endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint = endpoint_;
  }
  if (!endpoint)
    return;
  auto token = Bearer();
  if (!token) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextDue_ = Now() + 300;
    return;
  }
  bool success;
  int spool = DrainSpool(*endpoint, *token);
  if (spool == 1)
    success = false;
  else if (spool == 2)
    success = true;
  else
    success = SendRing(*endpoint, *token);

  if (success) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<double> wait = budgetWait_;
    budgetWait_.reset();
    failures_ = 0;
    double now = Now();
    if (!wait) {
      retryAfterHint_.reset();
      nextDue_ = now + env_.uniform(240, 360);
    } else {
      double d = std::max(*wait + 1 + env_.uniform(0, 30), 30.0);
      budgetUntil_ = now + d;
      nextDue_ = now + d;
    }
    return;
  }
  int n;
  double hint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failures_ <= 15)
      ++failures_;
    n = failures_;
    hint = retryAfterHint_.value_or(0);
  }
  double m = std::min(30.0 * std::pow(2.0, n - 1), 1800.0);
  double delay = std::max(env_.uniform(0, m) + 5, hint);
  std::lock_guard<std::mutex> lock(mutex_);
  nextDue_ = Now() + delay;
}

void RemoteLog::ScheduleSoon(double within) {
  double t = Now() + env_.uniform(0, within);
  std::lock_guard<std::mutex> lock(mutex_);
  if (t < nextDue_)
    nextDue_ = t;
}

void RemoteLog::OnPressure() {
  bool mayShipSoon = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pressureScheduled_ = false;
    if (failures_ <= 0 && pathSatisfied_)
      mayShipSoon = !(Now() < budgetUntil_);
  }
  if (mayShipSoon && Bearer()) {
    ScheduleSoon(30);
    return;
  }
  SpoolRing();
}

void RemoteLog::OnPathUpdate(bool satisfied) {
  bool becameUsable;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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

void RemoteLog::FlushOnQuit() {
  SpoolRing();
}

// ---- Batches and upload ----

Batch RemoteLog::NextBatch() {
  std::string installId = env_.update->InstallId();
  std::string deviceName = env_.deviceName();
  std::vector<RemoteLogEntry> ring;
  int64_t dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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

bool RemoteLog::SendRing(const std::string& endpoint, const std::string& token) {
  for (;;) {
    Batch batch = NextBatch();
    if (batch.entries == 0 && batch.reportedLoss <= 0)
      return true;
    PostResult result = Post(batch.body, endpoint, token);
    switch (result.kind) {
    case PostResult::sent: {
      std::lock_guard<std::mutex> lock(mutex_);
      RemoveSentLocked(batch);
      dropped_ = std::max<int64_t>(0, dropped_ - batch.reportedLoss);
      break;
    }
    case PostResult::rejected: {
      env_.debugLocal("[RemoteLog] the ingest refused a batch of " + std::to_string(batch.entries) +
                      " line(s) outright — discarded");
      std::lock_guard<std::mutex> lock(mutex_);
      RemoveSentLocked(batch);
      dropped_ =
          static_cast<int64_t>(batch.entries) + std::max<int64_t>(0, dropped_ - batch.reportedLoss);
      break;
    }
    case PostResult::overBudget:
      return true;
    case PostResult::failed: {
      std::lock_guard<std::mutex> lock(mutex_);
      retryAfterHint_ = result.retryAfter;
      return false;
    }
    }
  }
}

PostResult RemoteLog::Post(const std::string& body, const std::string& endpoint,
                           const std::string& token) {
  if (body.empty())
    return {PostResult::sent, std::nullopt};
  if (!IsHttps(endpoint))
    return {PostResult::failed, std::nullopt}; // never a token in the clear
  std::optional<std::string> gz = GzipFrame(body);
  const std::string& wire = gz ? *gz : body;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.body = wire;
  Platform::HttpResponse response = env_.http->Send(request);
  if (!response.answered)
    return {PostResult::failed, std::nullopt};
  if (response.status >= 200 && response.status <= 299)
    return {PostResult::sent, std::nullopt};
  if (response.status == 400 || response.status == 413)
    return {PostResult::rejected, std::nullopt};
  return {PostResult::failed, ParseRetryAfter(response.Header("Retry-After"))};
}

// ---- Remote configuration ----

void RemoteLog::FetchConfig(const std::string& token) {
  std::string address = env_.update->ServiceBase() + "/api/v1/log-config";
  auto retryLater = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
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
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  Platform::HttpResponse response = env_.http->Send(request);
  std::optional<LogConfig> config;
  if (response.answered && response.status >= 200 && response.status <= 299 &&
      !response.body.empty())
    config = ParseLogConfig(response.body);
  if (!config) {
    retryLater();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  categories_ = std::move(config->categories);
  categoriesExpireAt_ = config->expiresAt;
  shipping_ = config->enabled;
  nextConfigDue_ = Now() + config->retryAfter;
}

// ---- Spool ----

std::vector<std::filesystem::path> RemoteLog::SpoolFiles() const {
  struct Item {
    std::filesystem::path path;
    bool dated;
    struct timespec mtime;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".gelf")
      continue;
    struct stat st {};
    bool dated = stat(it->path().c_str(), &st) == 0;
    items.push_back({it->path(), dated, st.st_mtim});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dated != b.dated)
      return !a.dated; // an unreadable date sorts as the oldest
    if (a.mtime.tv_sec != b.mtime.tv_sec)
      return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec)
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.path.filename() < b.path.filename();
  });
  std::vector<std::filesystem::path> out;
  for (auto& item : items)
    out.push_back(std::move(item.path));
  return out;
}

bool RemoteLog::SpoolHasRoom(uint64_t bytes) const {
  auto files = SpoolFiles();
  if (files.size() >= kSpoolMaxFiles)
    return false;
  uint64_t total = bytes;
  for (const auto& f : files) {
    std::error_code ec;
    auto size = std::filesystem::file_size(f, ec);
    if (!ec)
      total += size;
  }
  return total <= kSpoolMaxBytes;
}

bool RemoteLog::WriteSpoolFile(const std::string& body) {
  std::error_code ec;
  std::filesystem::create_directories(env_.spoolDirectory, ec);
  auto ms = static_cast<int64_t>(std::floor(Now() * 1000));
  // Two spools in one millisecond (the quit flush beside the queue) get distinct names.
  for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
    auto target =
        env_.spoolDirectory / (std::to_string(env_.processId) + "_" + std::to_string(ms) + ".gelf");
    if (std::filesystem::exists(target, ec) ||
        std::filesystem::exists(target.string() + ".sending", ec))
      continue;
    if (WriteNewFileAtomically(target, body))
      return true;
    if (errno != EEXIST)
      return false;
  }
  return false;
}

void RemoteLog::SpoolRing() {
  std::string installId = env_.update->InstallId();
  std::string deviceName = env_.deviceName();
  std::vector<RemoteLogEntry> copy;
  int64_t lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy.assign(ring_.begin(), ring_.end());
    ring_.clear();
    lost = dropped_;
    dropped_ = 0;
  }
  if (copy.empty() && lost == 0)
    return;
  std::string full, withoutDebug;
  if (lost > 0) {
    full = GelfLine(LossEntry(Now(), lost, kSpoolLossTail), installId, deviceName, lost);
    withoutDebug = full;
  }
  int64_t debugLines = 0;
  for (const auto& entry : copy) {
    std::string line = GelfLine(entry, installId, deviceName, 0);
    full += line;
    if (entry.level == CSLevel::debug)
      ++debugLines;
    else
      withoutDebug += line;
  }
  auto count = static_cast<int64_t>(copy.size());
  if (SpoolHasRoom(full.size())) {
    if (WriteSpoolFile(full))
      return;
  } else if (debugLines > 0 && SpoolHasRoom(withoutDebug.size())) {
    if (WriteSpoolFile(withoutDebug)) {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped_ += debugLines;
      return;
    }
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped_ += lost + count;
    }
    env_.debugLocal("[RemoteLog] spool is full — " + std::to_string(count) + " line(s) dropped");
    return;
  }
  // The write failed: the lines are gone, and counted so the service hears of them.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += lost + count;
  }
  env_.debugLocal("[RemoteLog] could not write a spool file — " + std::to_string(count) +
                  " line(s) dropped");
}

void RemoteLog::RecoverInFlightFiles() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(env_.spoolDirectory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    constexpr std::string_view kSuffix = ".gelf.sending";
    if (name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    // A live sender holds the lock for as long as it sends; a crashed one holds nothing.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string back = path.string().substr(0, path.string().size() - 8); // drop ".sending"
      if (!std::filesystem::exists(back, ec))
        rename(path.c_str(), back.c_str());
    }
    close(fd);
  }
}

int RemoteLog::DrainSpool(const std::string& endpoint, const std::string& token) {
  RecoverInFlightFiles();
  for (const auto& file : SpoolFiles()) {
    std::filesystem::path sending = file.string() + ".sending";
    if (rename(file.c_str(), sending.c_str()) != 0)
      continue;
    int fd = open(sending.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat opened {
    }, named{};
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &opened) != 0 ||
        stat(sending.c_str(), &named) != 0 || opened.st_ino != named.st_ino) {
      if (fd >= 0)
        close(fd); // another sender has it
      continue;
    }
    auto bytes = ReadFile(sending);
    if (!bytes) {
      unlink(sending.c_str());
      close(fd);
      continue;
    }
    auto result = SendSpoolBytes(*bytes, [&](const std::string& chunk, size_t lines) {
      PostResult r = Post(chunk, endpoint, token);
      if (r.kind == PostResult::rejected)
        env_.debugLocal("[RemoteLog] the ingest refused " + std::to_string(lines) +
                        " spooled line(s) outright — discarded");
      if (r.kind == PostResult::failed) {
        std::lock_guard<std::mutex> lock(mutex_);
        retryAfterHint_ = r.retryAfter;
      }
      return r;
    });
    if (result.code == 0) {
      unlink(sending.c_str());
      close(fd);
      continue;
    }
    if (result.offset > 0)
      ReplaceKeepingTime(sending, std::string_view(*bytes).substr(result.offset), opened.st_mtim);
    rename(sending.c_str(), file.c_str());
    close(fd);
    return result.code;
  }
  return 0;
}

} // namespace Quorvane::Logging
