#pragma once
// The remote log's bearer in the program: the signed-in user's access token, none while nobody is
// signed in. The remote log lives for the whole process and starts before the account side
// exists (so that the launch lines are kept); the account side comes later in the graph and goes
// before it. The remote log therefore asks through this holder, which the graph points at the
// account side once made and detaches before the account side goes.
//
// Each token is handed out with the cancellation of its signed-in stretch. The account side says
// when a stretch ends (a sign-out, an expired session removed, another user's session saved):
// the stretch is cancelled, so an upload in flight with that person's token is aborted and none
// begun with it goes out afterwards; the next token belongs to a new stretch.
//
// Threads: any. Token is called on the remote log's queue; Attach and Detach on the main thread;
// StretchEnded on whichever thread ended the session (also from inside Token, when the account
// side removes an expired session while asked). Detach waits for a Token call in progress, so
// the account side is never asked after it went.

#include "app/logging/BearerGrant.h"
#include "base/WipingAllocator.h"
#include "platform/core/Mutex.h"
#include "platform/http/HttpClient.h"

#include <functional>
#include <memory>
#include <optional>

namespace Quorvane::Logging {

class AccountBearer {
public:
  // `accessToken`: the signed-in user's token, empty when nobody is signed in.
  void Attach(std::function<WipedString()> accessToken);
  // Ends the stretch too: no request carries a token of an account side that went.
  void Detach();
  std::optional<BearerGrant> Token();
  // The signed-in stretch is over: cancels its requests and starts a new one.
  void StretchEnded();

private:
  // Held across the call to the account side (which takes only its session store's leaf lock and,
  // after releasing it, may call StretchEnded); never taken by it. Lock order: mutex_ before
  // stretchMutex_.
  Platform::Mutex mutex_;
  std::function<WipedString()> accessToken_ QV_GUARDED_BY(mutex_);
  // Leaf lock; never held while a stretch is cancelled (its aborts run in Cancel).
  Platform::Mutex stretchMutex_;
  std::shared_ptr<Platform::HttpCancellation>
      stretch_ QV_GUARDED_BY(stretchMutex_) = std::make_shared<Platform::HttpCancellation>();
};

} // namespace Quorvane::Logging
