#pragma once
// The idle-suspend block of logind: Inhibit("idle", "Quorvane", "Streaming", "block") on
// org.freedesktop.login1, holding the descriptor it returns exactly while acquired. Only idle
// suspend is kept away; display blanking and a suspend the user asks for are not.
//
// The bus is reached and logind asked without waiting: Acquire returns at once and the block is
// held from when logind's answer arrives. A Release (or the inhibitor's end) before then lets go
// of the descriptor as soon as it arrives.
//
// Threads: main thread only; the answers arrive on the main context.

#include "base/LogSink.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"
#include "platform/power/SleepInhibitor.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Platform {

class LogindSleepInhibitor final : public SleepInhibitor {
public:
  // bus: where logind is asked (required; the system bus's source in the program), reached on the
  // first Acquire. log: one line per failure.
  explicit LogindSleepInhibitor(Required<BusSource> bus, Base::LogSink log = {});
  ~LogindSleepInhibitor() override;
  LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
  LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

  void Acquire() override;
  void Release() override;
  bool Held() const override;

  // What the answers in flight share with the inhibitor; they keep it alive past the inhibitor.
  struct State;

private:
  std::shared_ptr<State> state_;
  GCancellable* cancel_ = nullptr; // owned; cancelled at the end
};

} // namespace Quorvane::Platform
