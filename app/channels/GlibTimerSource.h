#pragma once
// Timers on a GLib main context (the default one when none is given): the main thread's timers
// until the platform's own timers land.

#include "app/channels/InputSeams.h"

typedef struct _GMainContext GMainContext;

namespace Quorvane::Channels {

class GlibTimerSource final : public TimerSource {
public:
  explicit GlibTimerSource(GMainContext* context = nullptr) : context_(context) {}
  std::unique_ptr<Timer> Start(std::chrono::nanoseconds interval, bool repeating,
                               std::function<void()> fn) override;

private:
  GMainContext* context_;
};

} // namespace Quorvane::Channels
