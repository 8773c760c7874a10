// The frame-rate feedback's second: the monitors' delivery, the step down or up, and SET_FPS.
#include "app/stream/session/FpsFeedback.h"

#include "app/stream/session/ScreenFacts.h"
#include "app/stream/session/SettingsController.h"
#include "platform/core/Clock.h"
#include "platform/settings/TypedDefaults.h"
#include "wire/FrameRateCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
constexpr int kLaggingTicks = 3;
constexpr int kClearTicks = 5;
constexpr double kSettleSeconds = 3.0;
constexpr uint16_t kRaiseStep = 5;
// Monitors receiving less than this are left out of the count, as a share of so few frames says
// little.
constexpr double kCountedFromFps = 5.0;
} // namespace

FpsFeedback::FpsFeedback(Platform::Settings& settings, Platform::Clock& clock,
                         SettingsController& options, HudSampler& sampler,
                         Platform::ScreenProvider& screens, CommandSession& session)
    : settings_(settings), clock_(clock), options_(options), sampler_(sampler), screens_(screens),
      session_(session) {}

double FpsFeedback::NowSeconds() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

// None leaves Tick's counters as they are, while a valid sample without streams gives an empty
// list, which clears them.
FpsFeedback::Delivery FpsFeedback::SamplerDelivery() const {
  const auto sample = sampler_.Newest();
  if (!sample || !sample->valid)
    return std::nullopt;
  std::vector<std::pair<double, double>> out;
  for (const auto& [monitor, rates] : sample->streams)
    out.emplace_back(rates.arrivedFps, rates.shownFps);
  return out;
}

uint16_t FpsFeedback::Ceiling() const {
  return options_.DisplayRefreshOverride().value_or(PreferredRefreshRate(screens_));
}

void FpsFeedback::Resume() {
  state_.laggingTicks = state_.clearTicks = 0;
  state_.lastChange = NowSeconds();
}

// A rate at or above the ceiling is stored as 0, meaning the display's rate, so there is nothing
// to raise from. With a ceiling of 60, 60 is kept as 0 and 30 as 30.
void FpsFeedback::Sent(uint16_t fps, uint16_t flags) {
  Platform::CheckMainThread(session_.SessionMain());
  if (flags & FrameRateCommand::kAutomatic)
    return; // its own, or the hidden-stream rule's floor, which gives its figure back after
  state_ = {};
  if (fps < Ceiling())
    state_.fps = fps;
  state_.lastChange = NowSeconds();
}

void FpsFeedback::Tick() {
  Platform::CheckMainThread(session_.SessionMain());
  if (!Platform::PlainBool(settings_, "quorvane.fpsFeedback"))
    return;
  const auto sample = newestDelivery_ ? newestDelivery_() : SamplerDelivery();
  if (!sample)
    return;
  const uint16_t ceiling = Ceiling();
  const uint16_t current = state_.fps != 0 ? state_.fps : ceiling;
  int counted = 0, lagging = 0, drawing = 0;
  double slowest = 0;
  for (const auto& [arrived, shown] : *sample) {
    if (arrived < kCountedFromFps)
      continue;
    ++counted;
    // Under 90% drawn counts as lagging and from 95% as keeping up. At 60 arriving, 53 lags, 57
    // keeps up, and 55 is neither: it clears both counters and holds the rate.
    if (shown < 0.9 * arrived) {
      slowest = lagging == 0 ? shown : std::min(slowest, shown);
      ++lagging;
    }
    if (shown >= 0.95 * arrived)
      ++drawing;
  }
  if (counted == 0) {
    state_.laggingTicks = state_.clearTicks = 0;
    return;
  }
  const double now = NowSeconds();
  if (lagging >= 1) {
    state_.clearTicks = 0;
    // The count goes on during the settling time, so a lag that persists is acted on as soon as
    // the three seconds are over.
    if (++state_.laggingTicks < kLaggingTicks || now - state_.lastChange < kSettleSeconds)
      return;
    // Leaves 15% of headroom above the slowest monitor: 40 drawn of 60 gives 46. The ceiling is
    // applied last and wins over the floor when it is below 15.
    const auto target = static_cast<long>(std::lround(slowest * 1.15));
    const auto next =
        static_cast<uint16_t>(std::min<long>(ceiling, std::max<long>(kFloor, target)));
    // Skips cuts of less than 2 fps, and keeps this branch from ever raising the rate.
    if (current < next + 2)
      return;
    char reason[96];
    snprintf(reason, sizeof reason, "%d of %d head(s) drawing %.0f of the %d sent", lagging,
             counted, slowest, current);
    return Set(next, reason);
  }
  state_.laggingTicks = 0;
  if (drawing != counted) {
    state_.clearTicks = 0;
    return;
  }
  // Each raise needs five fresh clear ticks. From 46 under a ceiling of 60 the rate goes 51, 56,
  // 60.
  if (++state_.clearTicks < kClearTicks || state_.fps == 0 || current >= ceiling ||
      now - state_.lastChange < kSettleSeconds)
    return;
  state_.clearTicks = 0;
  Set(std::min<uint16_t>(current + kRaiseStep, ceiling), "every head drawing what it is sent");
}

// Sent with the automatic flag, which makes Sent return early and leave the figure stored here in
// place.
void FpsFeedback::Set(uint16_t fps, const std::string& reason) {
  state_.fps = fps;
  options_.TakeFeedbackRate(fps);
  state_.lastChange = NowSeconds();
  state_.laggingTicks = 0;
  session_.SessionCommand(FrameRateCommand::kCommand, fps, 0, FrameRateCommand::kAutomatic);
  const uint16_t ceiling = Ceiling();
  session_.SessionLog("[FpsFeedback] SET_FPS " + std::to_string(fps) + " (ceiling " +
                      std::to_string(ceiling) + ") \u2014 " + reason);
}

} // namespace Quorvane::Stream
