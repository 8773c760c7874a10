#pragma once
// Named in-process notifications. An observer is kept only as long as the token Observe gives
// back: the bus holds it weakly, so a dropped owner is never called. Delivery is synchronous, in
// the order the observers were added.
//
// Threads: main thread only.

#include "platform/core/Subscription.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Platform {

class NotificationBus {
public:
  using Handler = std::function<void()>;
  using Token = Subscription;

  [[nodiscard]] Token Observe(const std::string& name, Handler handler) {
    auto holder = std::make_shared<Handler>(std::move(handler));
    observers_[name].push_back(holder);
    return Subscription::Keeping(std::move(holder));
  }

  // Returns how many observers were called.
  size_t Post(const std::string& name) {
    auto it = observers_.find(name);
    if (it == observers_.end())
      return 0;
    std::vector<std::shared_ptr<Handler>> live;
    std::erase_if(it->second, [&](const std::weak_ptr<Handler>& weak) {
      auto handler = weak.lock();
      if (!handler)
        return true;
      live.push_back(std::move(handler));
      return false;
    });
    // Observers added or dropped by a handler take effect from the next post.
    for (auto& handler : live)
      (*handler)();
    return live.size();
  }

private:
  std::map<std::string, std::vector<std::weak_ptr<Handler>>> observers_;
};

} // namespace Quorvane::Platform
