#pragma once
// The diagnostics' network-health tracker as the shell watches it: one tracker for the app,
// behind the shell's own small interface.
//
// Threads: main thread only.

#include "app/shell/ShellServices.h"
#include "app/support/NetworkHealth.h"

namespace Quorvane::Entry {

class SupportHealthSource final : public Shell::NetworkHealthSource {
public:
  explicit SupportHealthSource(Support::NetworkHealth& health) : health_(health) {}
  static Shell::NetworkHealthState Mirror(Support::NetworkHealthState state);
  void SetOnChange(std::function<void(Shell::NetworkHealthState)> onChange) override;
  void Start() override { health_.Start(); }
  Shell::NetworkHealthState Current() override { return Mirror(health_.State()); }

private:
  Support::NetworkHealth& health_;
};

} // namespace Quorvane::Entry
