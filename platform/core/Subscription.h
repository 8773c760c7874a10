#pragma once
// The one token every subscription hands back: what was subscribed stays live while the token
// does, and ends when it is dropped or cancelled. Move-only, so a subscription has exactly one
// owner and its end is where that owner goes.
//
// Threads: the thread the subscription belongs to (the main thread for every one we have).

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

// Ends a subscription when dropped. Holds any number of inner cancellations (an operator chain
// subscribes upstream once per downstream subscriber).
class Subscription {
public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) { cancels_.push_back(std::move(cancel)); }
  // For a source that keeps its subscribers weakly: the subscription is the one strong owner of
  // `kept`, which goes when the subscription ends.
  template <class T> static Subscription Keeping(std::shared_ptr<T> kept) {
    if (!kept)
      return Subscription();
    return Subscription([kept = std::move(kept)]() mutable { kept.reset(); });
  }
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      cancels_ = std::move(other.cancels_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  void Cancel() {
    auto cancels = std::move(cancels_);
    cancels_.clear();
    for (auto& cancel : cancels)
      cancel();
  }
  void Add(Subscription other) {
    for (auto& cancel : other.cancels_)
      cancels_.push_back(std::move(cancel));
    other.cancels_.clear();
  }
  // Whether anything is subscribed (a source with nothing to watch hands back an empty one).
  explicit operator bool() const { return !cancels_.empty(); }

private:
  std::vector<std::function<void()>> cancels_;
};

} // namespace Quorvane::Platform
