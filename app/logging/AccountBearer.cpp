#include "app/logging/AccountBearer.h"

namespace Quorvane::Logging {

void AccountBearer::Attach(std::function<std::string()> accessToken) {
  Platform::MutexLock lock(mutex_);
  accessToken_ = std::move(accessToken);
}

void AccountBearer::Detach() {
  Platform::MutexLock lock(mutex_);
  accessToken_ = nullptr;
}

std::optional<std::string> AccountBearer::Token() {
  Platform::MutexLock lock(mutex_);
  if (!accessToken_)
    return std::nullopt;
  std::string token = accessToken_();
  if (token.empty())
    return std::nullopt;
  return token;
}

} // namespace Quorvane::Logging
