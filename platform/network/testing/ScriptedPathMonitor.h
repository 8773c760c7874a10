#pragma once
// A path monitor a test drives: Push delivers a path to the started monitor at once, on the
// caller's thread.

#include "platform/core/Mutex.h"
#include "platform/network/PathMonitor.h"

namespace Quorvane::Platform {

class ScriptedPathMonitor final : public PathMonitor {
public:
  void Start(Handler handler) override;
  void Stop() override;
  void Push(const NetworkPath& path); // delivered at once to a started monitor
  bool Started() const;

private:
  mutable Mutex mutex_; // not held while the handler runs
  Handler handler_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
