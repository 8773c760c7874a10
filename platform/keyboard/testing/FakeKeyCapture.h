#pragma once
// Stands in for the keyboard capture in tests: the test hands keys to the handler and breaks
// the capture as the desktop would.

#include "platform/keyboard/KeyCapture.h"

namespace Quorvane::Platform {

class FakeKeyCapture final : public KeyCapture {
public:
  bool Install(Handler handler) override;
  void Remove() override;
  bool Installed() const override { return installed_; }
  bool Enabled() const override { return installed_ && enabled_; }
  void Reenable() override;

  // Hands a key to the handler as the real capture would; false when not installed or passed.
  bool Deliver(const CapturedKey& key);
  void Break() { enabled_ = false; }

  bool failInstall = false;
  int installs = 0, removes = 0, reenables = 0;

private:
  Handler handler_;
  bool installed_ = false;
  bool enabled_ = false;
};

} // namespace Quorvane::Platform
