#pragma once
// Keeps the system from idle suspend while a stream runs. The real one takes a logind "idle"
// block inhibitor and holds its descriptor; display blanking and a suspend the user asks for are
// not held back.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Platform {

class SleepInhibitor {
public:
  virtual ~SleepInhibitor() = default;
  virtual void Acquire() = 0; // harmless while held
  virtual void Release() = 0; // harmless while not held
  virtual bool Held() const = 0;
};

} // namespace Quorvane::Platform
