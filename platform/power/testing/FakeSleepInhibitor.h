#pragma once
// Counts the holds a test asks of the sleep inhibitor; the system is left alone.

#include "platform/power/SleepInhibitor.h"

namespace Quorvane::Platform {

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
