#include "app/logging/AccountBearer.h"

namespace Quorvane::Logging {

void AccountBearer::Attach(std::function<WipedString()> accessToken) {
  Platform::MutexLock lock(mutex_);
  accessToken_ = std::move(accessToken);
}

void AccountBearer::Detach() {
  Platform::MutexLock lock(mutex_);
  accessToken_ = nullptr;
}

std::optional<WipedString> AccountBearer::Token() {
  Platform::MutexLock lock(mutex_);
  if (!accessToken_)
    return std::nullopt;
  WipedString token = accessToken_();
  if (token.empty())
    return std::nullopt;
  return token;
}

} // namespace Quorvane::Logging
