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

class FakeSleepInhibitor final : public SleepInhibitor {
public:
  void Acquire() override {
    if (!held_)
      ++acquisitions;
    held_ = true;
  }
  void Release() override { held_ = false; }
  bool Held() const override { return held_; }
  int acquisitions = 0;

private:
  bool held_ = false;
};

} // namespace Quorvane::Platform
