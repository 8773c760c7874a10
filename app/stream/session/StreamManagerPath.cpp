// The path health's samples and the frame ledger's inputs (the main thread's stalls, the
// renderers and the screens' rates).
#include "app/stream/session/StreamManager.h"

#include "app/stream/session/ScreenFacts.h"

#include "platform/screen/ScreenProvider.h"
#include "platform/settings/TypedDefaults.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace Quorvane::Stream {

namespace {
constexpr std::chrono::milliseconds kStallInterval{50};
} // namespace

void StreamManager::PathVerdict() {
  Platform::CheckMainThread(main_);
  if (GetConnectionState().kind == ConnectionState::Kind::connected)
    pathHealth_.Sample(CurrentStatus().pathRttMs, CurrentStatus().pathMinRttMs);
}

void StreamManager::StartMainStallTimer() {
  Platform::CheckMainThread(main_);
  if (mainStallTimer_.Active() || !Platform::PlainBool(settings_, "quorvane.frameLedger"))
    return;
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // Shared: an executor may run copies of the task.
  auto previous = std::make_shared<double>(NowSeconds());
  auto tick = [weak, previous] {
    auto self = weak.lock();
    if (!self)
      return;
    const double now = self->NowSeconds();
    const double stall = (now - *previous - kStallInterval.count() / 1000.0) * 1000;
    *previous = now;
    self->ledger_->NoteMainStall(stall);
  };
  // Ahead of ordinary main-thread work, so a busy loop cannot hide a stall by running the check
  // after the work that queued up behind it.
  mainStallTimer_ = main_.PostRepeatingHighPriority(kStallInterval, tick);
}

void StreamManager::LogFrameLedger() {
  Platform::CheckMainThread(main_);
  if (!ledger_->Enabled())
    return;
  std::set<uint8_t> rendered;
  for (const auto& [m, r] : renderers_)
    rendered.insert(m);
  std::vector<int> hz;
  for (const auto& screen : OrderedScreens(screens_))
    hz.push_back(std::clamp(screen.refreshHz, 0, 60));
  ledger_->WriteLines(rendered, hz);
}

} // namespace Quorvane::Stream
