#include "app/logging/AccountBearer.h"

#include <utility>

namespace Quorvane::Logging {

void AccountBearer::Attach(std::function<WipedString()> accessToken) {
  Platform::MutexLock lock(mutex_);
  accessToken_ = std::move(accessToken);
}

void AccountBearer::Detach() {
  {
    Platform::MutexLock lock(mutex_);
    accessToken_ = nullptr;
  }
  StretchEnded();
}

std::optional<BearerGrant> AccountBearer::Token() {
  Platform::MutexLock lock(mutex_);
  if (!accessToken_)
    return std::nullopt;
  // The stretch is taken before the token: a sign-out in between cancels this stretch, so the
  // token read after it can never travel under a stretch that outlives it.
  std::shared_ptr<Platform::HttpCancellation> stretch;
  {
    Platform::MutexLock stretchLock(stretchMutex_);
    stretch = stretch_;
  }
  WipedString token = accessToken_();
  if (token.empty())
    return std::nullopt;
  return BearerGrant(std::move(token), std::move(stretch));
}

void AccountBearer::StretchEnded() {
  std::shared_ptr<Platform::HttpCancellation> ended;
  {
    Platform::MutexLock lock(stretchMutex_);
    ended = std::exchange(stretch_, std::make_shared<Platform::HttpCancellation>());
  }
  ended->Cancel();
}

} // namespace Quorvane::Logging
