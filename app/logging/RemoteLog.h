#pragma once
// Ships the app's log lines to the log-ingest service: a bounded ring of tagged lines, GELF lines
// in gzip batches, a shipping schedule with a byte budget and back-off, per-category levels that
// the service can change, and a disk spool for lines that cannot be shipped now.
//
// Threads: Enqueue and the session setters run on any logging thread and only take `mutex_`.
// Everything that does I/O (shipping, spooling, the configuration request) runs on the remote
// log's serial queue, except FlushOnQuit, which spools on the quitting thread.

#include "app/logging/BearerGrant.h"
#include "app/logging/CSLevel.h"
#include "app/logging/LogServices.h"
#include "base/WipingAllocator.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/settings/Settings.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Logging {

// Upload byte budget: a token bucket of 256 KiB refilled at 2 MiB per hour (wall-clock seconds).
struct RemoteLogBudget {
  static constexpr double kCapacity = 262144.0;
  static constexpr double kRatePerSecond = 2097152.0 / 3600.0;

  double tokens = kCapacity;
  std::optional<double> at;

  bool Take(int64_t bytes, double now);
  double WaitTime(int64_t bytes, double now);

private:
  void Refill(double now);
};

struct RemoteLogEntry {
  double at = 0; // seconds since 1970
  CSLevel level = CSLevel::info;
  std::string component;
  std::string category;
  std::string message;
  std::string sessionId, sessionMachine, site;
  uint64_t seq = 0; // intake order; lets removal skip entries that were spooled meanwhile
};

struct PostResult {
  // signedOut: not sent, since the person the batch began with is no longer signed in.
  enum Kind { sent, rejected, overBudget, failed, signedOut } kind = sent;
  std::optional<double> retryAfter; // only with failed
};

struct Batch {
  std::string body;
  size_t entries = 0;
  int64_t reportedLoss = 0;
  uint64_t lastSeq = 0; // seq of the last ring entry in the body
};

// What the service's log-configuration answer says, after validation.
struct LogConfig {
  std::map<std::string, int> categories; // the compiled defaults with the answer's levels applied
  std::optional<double> expiresAt;       // seconds since 1970
  double retryAfter = 300;               // already clamped to [60, kMaxRetryAfter]
  bool enabled = true;
};

// Pure helpers, shared with tests and fuzzers.
namespace RemoteLogFormat {
constexpr size_t kRingLimit = 512;
constexpr size_t kPressureAt = 384; // more than 383 entries
constexpr size_t kBatchLines = 500;
constexpr size_t kBatchBytes = 60000;
constexpr size_t kMessageChars = 2048;
// Longest wait the service can impose through Retry-After or "retryAfter": one day.
constexpr double kMaxRetryAfter = 86400;
// Longest log-configuration answer taken; a longer one counts as a failed request.
constexpr size_t kMaxConfigAnswerBytes = 64 * 1024;

const std::map<std::string, int>& DefaultCategories();
std::string CategoryFor(const std::string& component);
// Component tag and the rest of the message; ("Client", message) when there is no usable tag.
std::pair<std::string, std::string> SplitComponent(std::string_view message);
std::optional<std::string> TraceId(std::string_view message);
// The first `maxChars` code points of UTF-8 text (never splits a character).
std::string CutCharacters(std::string_view text, size_t maxChars);
std::string GelfLine(const RemoteLogEntry& entry, const std::string& installId,
                     const std::string& deviceName, int64_t dropped);
// A Retry-After field value: a whole-field number of seconds, clamped to [0, kMaxRetryAfter].
std::optional<double> ParseRetryAfter(const std::optional<std::string>& field);
// Parses an ISO 8601 internet date-time with a time zone (fractional seconds allowed).
std::optional<double> ParseInternetDateTime(std::string_view text);
// None when the body is not a JSON object.
std::optional<LogConfig> ParseLogConfig(std::string_view body);
// Cuts spool bytes into chunks of at most 500 lines and 60,000 bytes and posts each; lines over
// 60,000 bytes and a last line without a line feed are not sent. Returns the code (0 all sent or
// discarded, 1 failed, 2 over budget, 3 signed out) and the offset of the first unsent byte.
struct SpoolSendResult {
  int code = 0;
  size_t offset = 0;
};
SpoolSendResult
SendSpoolBytes(std::string_view bytes,
               const std::function<PostResult(const std::string&, size_t lines)>& post);
} // namespace RemoteLogFormat

class RemoteLog {
public:
  using BearerProvider = std::function<std::optional<BearerGrant>()>;

  struct Environment {
    // processId is a value, 0 in the tests.
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::Settings*> settings;
    Platform::Required<Platform::HttpClient*> http;
    Platform::Required<Platform::SerialQueue*> queue;
    Platform::Required<UpdateServiceInfo*> update;
    Platform::Required<std::filesystem::path> spoolDirectory;
    // U(a, b): a uniformly distributed double in [a, b].
    Platform::RequiredFn<double(double, double)> uniform;
    // This machine's own log, for the remote log's lines about itself.
    Platform::RequiredFn<void(std::string_view)> debugLocal;
    Platform::RequiredFn<std::string()> deviceName; // empty when unknown
    int processId = 0;
  };

  static constexpr const char* kBuiltInEndpoint = "https://logs.quorvane.app/api/v1/logs";

  explicit RemoteLog(Environment environment);
  // The app's instance, over the Linux platform; made on first use and never destroyed.
  static RemoteLog& Shared();

  // The ingest address from "quorvane.logIngestUrl", else `fallback` (the built-in one, or the
  // ingest a lab run names); none unless https.
  std::optional<std::string> ConfiguredEndpoint(std::string_view fallback = kBuiltInEndpoint) const;
  // Once per run; later calls do nothing. A non-https endpoint counts as none. `bearer` (required)
  // gives the signed-in user's access token, none while nobody is signed in; it is asked on the
  // remote log's queue before every request, so shipping and the configuration requests stop at
  // a sign-out and resume at the next sign-in: a batch stops before its next request once the
  // token it began with is gone or replaced (its unsent lines stay for the next signed-in run),
  // and its request in flight carries the signed-in stretch's cancellation. Without one nothing
  // is ever shipped.
  // `http`: the client the requests go through, the environment's when none (a lab run passes
  // one that trusts the lab's authority); it must live as long as the remote log.
  // `configBase`: the update service the log configuration is asked of, when the program knows
  // it from elsewhere (a lab run's services); none asks the environment's update service info.
  void Start(std::optional<std::string> endpoint, BearerProvider bearer,
             Platform::HttpClient* http = nullptr,
             std::optional<std::string> configBase = std::nullopt);
  void Enqueue(std::string_view message, CSLevel level, bool verbose, double at);
  void SetSession(const std::string& machine, const std::string& site);
  // Tags the lines queued from now on with a session's id; answers the token that withdraws
  // exactly this publication.
  uint64_t PublishSessionId(const std::string& sessionId);
  // Clears the id only while it is still the one `token` published: an older session's late end
  // leaves the id a newer session published in place.
  void WithdrawSessionId(uint64_t token);
  void ClearSession();

  // Schedule (run on the queue).
  void Tick();
  void Ship();
  void ScheduleSoon(double within);
  void OnPressure();
  void OnPathUpdate(bool satisfied);
  // Spools the ring on the calling thread, so that a request in flight on the queue cannot hold
  // the lines back; bounded by local file I/O only.
  void FlushOnQuit();

  // Batches and upload. `bearer`: the one the batch began with; each request first checks that
  // it is still the signed-in one. False when a request failed or a sign-out stopped the batch.
  Batch NextBatch();
  bool SendRing(const std::string& endpoint, const BearerGrant& bearer);
  PostResult Post(const std::string& body, const std::string& endpoint, const BearerGrant& bearer);

  // Remote configuration; `stretch` (optional) cancels the request at a sign-out.
  void FetchConfig(std::string_view token,
                   std::shared_ptr<Platform::HttpCancellation> stretch = nullptr);

  // Spool.
  const std::filesystem::path& SpoolDirectory() const { return env_.spoolDirectory; }
  void SpoolRing();
  bool SpoolHasRoom(uint64_t bytes) const;
  std::vector<std::filesystem::path> SpoolFiles() const;
  int DrainSpool(const std::string& endpoint, const BearerGrant& bearer);
  // Puts back in-flight files that no live sender holds (left by a crash).
  void RecoverInFlightFiles();
  // Removes temporary files a crash left mid-write (unlocked and over a minute old).
  void RemoveStaleTempFiles();
  // What is not a regular file under a spool name: moved aside (or removed) and told of once.
  void SetAsideForeignEntry(const std::filesystem::path& path);
  static constexpr time_t kStaleTempSeconds = 60;

  struct State {
    size_t ringSize = 0;
    int64_t dropped = 0;
    bool started = false, shipping = true, pressureScheduled = false, pathSatisfied = true;
    std::optional<std::string> endpoint;
    std::map<std::string, int> categories;
    std::optional<double> categoriesExpireAt;
    double nextDue = 0, nextConfigDue = 0, budgetUntil = 0;
    int failures = 0;
    std::optional<double> retryAfterHint, budgetWait;
    RemoteLogBudget budget;
    std::vector<RemoteLogEntry> ring;
  };
  State Snapshot() const;

  static constexpr size_t kSpoolMaxFiles = 500;
  static constexpr uint64_t kSpoolMaxBytes = 16 * 1024 * 1024;

private:
  void ExpireOverridesIfDueLocked(double now) QV_REQUIRES(mutex_);
  void RemoveSentLocked(const Batch& batch) QV_REQUIRES(mutex_);
  std::optional<BearerGrant> Bearer();
  // Whether the person `bearer` belongs to is still the one signed in.
  bool StillSignedIn(const BearerGrant& bearer);
  double Now() const { return env_.clock->WallSeconds(); }
  void StartTicker();
  void ScheduleAfterSent();
  void ScheduleRetry();
  bool WriteSpoolFile(const std::string& body);

  Environment env_;
  BearerProvider bearer_;                 // set by Start, read on the queue only
  std::optional<std::string> configBase_; // set by Start, read on the queue only

  // Guards every field below. Lock order: mutex_ before the clock's and the settings' own leaf
  // locks and the log writer's queue lock (DebugLocal); never held across a request, a file
  // operation or a call to the bearer provider.
  mutable Platform::Mutex mutex_;
  std::optional<std::string> endpoint_ QV_GUARDED_BY(mutex_);
  std::deque<RemoteLogEntry> ring_ QV_GUARDED_BY(mutex_);
  int64_t dropped_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t nextSeq_ QV_GUARDED_BY(mutex_) = 1;
  std::string sessionMachine_ QV_GUARDED_BY(mutex_);
  std::string sessionSite_ QV_GUARDED_BY(mutex_);
  std::string sessionId_ QV_GUARDED_BY(mutex_);
  uint64_t sessionIdToken_ QV_GUARDED_BY(mutex_) = 0;
  bool pressureScheduled_ QV_GUARDED_BY(mutex_) = false;
  bool saidNobodySignedIn_ = false; // the queue's alone
  bool started_ QV_GUARDED_BY(mutex_) = false;
  bool shipping_ QV_GUARDED_BY(mutex_) = true;
  std::map<std::string, int> categories_ QV_GUARDED_BY(mutex_);
  std::optional<double> categoriesExpireAt_ QV_GUARDED_BY(mutex_);
  double nextDue_ QV_GUARDED_BY(mutex_);
  double nextConfigDue_ QV_GUARDED_BY(mutex_);
  int failures_ QV_GUARDED_BY(mutex_) = 0;
  std::optional<double> retryAfterHint_ QV_GUARDED_BY(mutex_);
  bool pathSatisfied_ QV_GUARDED_BY(mutex_) = true;
  RemoteLogBudget budget_ QV_GUARDED_BY(mutex_);
  std::optional<double> budgetWait_ QV_GUARDED_BY(mutex_);
  double budgetUntil_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Logging
