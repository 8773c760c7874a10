/*
 * Keeps one handler under a mutex: Start replaces it, Stop clears it.
 */
#include "platform/network/testing/ScriptedPathMonitor.h"

namespace Quorvane::Platform {

void ScriptedPathMonitor::Start(Handler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void ScriptedPathMonitor::Stop() {
  MutexLock lock(mutex_);
  handler_ = nullptr;
}

void ScriptedPathMonitor::Push(const NetworkPath& path) {
  Handler handler;
  {
    MutexLock lock(mutex_);
    // Copied so that it runs without the lock and may itself call Start or Stop.
    handler = handler_;
  }
  if (handler)
    handler(path);
}

bool ScriptedPathMonitor::Started() const {
  MutexLock lock(mutex_);
  return static_cast<bool>(handler_);
}

} // namespace Quorvane::Platform
