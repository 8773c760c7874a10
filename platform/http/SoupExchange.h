#pragma once
// One request on the client's session thread, and the caller's wait for it.
//
// The caller hands its request over (a copy whose secrets are zeroed when it goes) with an
// HttpWait and waits on that; everything libsoup is touched on the session thread only: the
// message is made there, sent on a kept session, its answer read in chunks (so that the size cap
// holds while it streams in) and turned into an HttpResponse there, which the wait then hands to
// the caller. The caller may stop waiting early (its cancel, or libsoup not reporting past the
// deadline's grace); the exchange then lives on, held by libsoup's pending callback, and only
// cleans up when that comes.
//
// Threads: HttpWait from any thread; SoupExchange on the session thread only.

#include "platform/core/Mutex.h"
#include "platform/http/HttpClient.h"

#include <chrono>
#include <memory>
#include <optional>

namespace Quorvane::Platform {

class SoupSessionThread;
struct SoupExchange;

// Where an exchange's end meets its caller. Lock order: mutex_ is a leaf.
class HttpWait {
public:
  enum class Outcome { answered, calledOff, gaveUp };
  // The caller's side: blocks until the exchange ends, the caller calls it off, or `deadline`.
  Outcome WaitUntil(std::chrono::steady_clock::time_point deadline);
  HttpResponse TakeResponse();
  // The caller's cancel, from any thread: the wait ends at once.
  void CallOff();
  // The caller stopped waiting (called off, or gave up): the exchange's answer is of no use.
  bool CallerGone() const;
  // The session thread's side: the exchange's end.
  void Finish(HttpResponse response);

  // The exchange while it runs, for the caller's cancel. Session thread only.
  std::weak_ptr<SoupExchange> exchange;

private:
  mutable Mutex mutex_;
  CondVar changed_;
  std::optional<HttpResponse> response_ QV_GUARDED_BY(mutex_);
  bool calledOff_ QV_GUARDED_BY(mutex_) = false;
  bool callerGone_ QV_GUARDED_BY(mutex_) = false;
};

// On the session thread. Starts `request` (unless its caller already went) and ends it into
// `wait`; the exchange holds itself through libsoup's callbacks.
void StartSoupExchange(SoupSessionThread& thread, std::shared_ptr<const HttpRequest> request,
                       std::shared_ptr<HttpWait> wait);
// On the session thread: cancels the exchange that ends into `wait`, if it still runs.
void CancelSoupExchange(const std::shared_ptr<HttpWait>& wait);

} // namespace Quorvane::Platform
