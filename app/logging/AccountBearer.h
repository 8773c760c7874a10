#pragma once
// The remote log's bearer in the program: the signed-in user's access token, none while nobody is
// signed in. The remote log lives for the whole process and starts before the account side
// exists (so that the launch lines are kept); the account side comes later in the graph and goes
// before it. The remote log therefore asks through this holder, which the graph points at the
// account side once made and detaches before the account side goes.
//
// Threads: any. Token is called on the remote log's queue; Attach and Detach on the main thread.
// Detach waits for a Token call in progress, so the account side is never asked after it went.

#include "base/WipingAllocator.h"
#include "platform/core/Mutex.h"

#include <functional>
#include <optional>
#include <string>

namespace Quorvane::Logging {

class AccountBearer {
public:
  // `accessToken`: the signed-in user's token, empty when nobody is signed in.
  void Attach(std::function<WipedString()> accessToken);
  void Detach();
  std::optional<WipedString> Token();

private:
  // Held across the call to the account side (which takes only its session store's leaf lock);
  // never taken by it.
  Platform::Mutex mutex_;
  std::function<WipedString()> accessToken_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Logging
