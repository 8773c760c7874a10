#include "app/stream/session/HiddenRate.h"

#include "app/stream/media/MediaState.h"
#include "app/stream/session/FpsFeedback.h"
#include "app/stream/session/SettingsController.h"
#include "wire/FrameRateCommand.h"

#include <algorithm>
#include <string>

namespace Quorvane::Stream {

namespace {} // namespace

HiddenRate::HiddenRate(MediaState& media, SettingsController& options, FpsFeedback& feedback,
                       CommandSession& session)
    : media_(media), options_(options), feedback_(feedback), session_(session) {}

void HiddenRate::Check() {
  Platform::CheckMainThread(session_.SessionMain());
  const bool hidden = media_.NoneShowing();
  if (hidden == hidden_)
    return;
  hidden ? Lower() : Restore();
}

void HiddenRate::Sent(uint16_t fps, uint16_t flags) {
  Platform::CheckMainThread(session_.SessionMain());
  if (asking_)
    return;
  askedFps_ = fps;
  askedFlags_ = static_cast<uint16_t>(flags & ~FrameRateCommand::kAtSessionStart);
  if (!hidden_)
    return;
  // Hidden when last looked (perhaps in a session that has ended since): the floor again if
  // still so, else the rate just sent is the one to stream at.
  if (media_.NoneShowing()) {
    Lower();
  } else {
    hidden_ = false;
    feedback_.Resume();
  }
}

void HiddenRate::Ask(uint16_t fps, uint16_t flags) {
  asking_ = true;
  session_.SessionCommand(FrameRateCommand::kCommand, fps, 0, flags);
  asking_ = false;
}

void HiddenRate::SessionAnnounced() {
  Platform::CheckMainThread(session_.SessionMain());
  Check();
}

// The feedback's floor: the rate at which it still judges a monitor worth streaming to. A lower
// one would save little more (the network side's cost is already a quarter of what it was) and
// the machine's encoder is only ever run at rates the feedback itself may ask for.
void HiddenRate::Lower() {
  hidden_ = true;
  const uint16_t ceiling = feedback_.Ceiling();
  const uint16_t fps = std::min(FpsFeedback::kFloor, ceiling);
  Ask(fps, FrameRateCommand::kAutomatic);
  session_.SessionLog("[FpsFeedback] SET_FPS " + std::to_string(fps) + " (ceiling " +
                      std::to_string(ceiling) + ") \u2014 no stream window shown");
}

void HiddenRate::Restore() {
  hidden_ = false;
  const uint16_t ceiling = feedback_.Ceiling();
  uint16_t fps = askedFps_;
  uint16_t flags = askedFlags_;
  if (fps == 0) {
    fps = options_.DisplayRefreshOverride().value_or(options_.TargetFPS());
    flags = options_.DisplayRefreshOverride() ? 0 : FrameRateCommand::kFollowsDisplay;
  }
  feedback_.Resume();
  Ask(fps, flags);
  session_.SessionLog("[FpsFeedback] SET_FPS " + std::to_string(fps) + " (ceiling " +
                      std::to_string(ceiling) + ") \u2014 a stream window shown again");
}

} // namespace Quorvane::Stream
