/*
 * Builds the session's feature parts around one route, clock, settings store and media side, and
 * wires them together with callbacks. Members are initialised in the order the header declares
 * them, so the media side must precede the route, which takes its screens, and the route must
 * precede the parts built on it.
 */
#include "app/stream/session/SessionFeatureParts.h"

#include "platform/core/Clock.h"

namespace Quorvane::Stream {

SessionFeatureParts::SessionFeatureParts(Environment env)
    : clock_(*env.clock), settings_(*env.settings), media_(env.media.Get()),
      route_(*env.main, env.log, media_->Screens()),
      options_(*env.settings, clock_, route_, *env.windows, *env.input),
      capture_(*env.main, *env.settings, route_.Slot(), route_.Metrics(), route_,
               media_->WebcamMaker(), media_->MicMaker()),
      presets_(options_, route_,
               [this] {
                 // Read at each call, so the report follows the route's current status.
                 const auto& status = route_.StatusStore().Get();
                 return PresetController::MachineReport{status.serverMode, status.serverQuality};
               }),
      audioNotice_(*env.main, route_, [this] { return NowSeconds(); }),
      fpsFeedback_(*env.settings, clock_, options_, media_->Hud(), media_->Screens(), route_),
      pathHealth_(*env.settings, [this](std::string_view line) { route_.Write(line); }),
      typing_(TypingController::Create(*env.main, env.typingKeysIfEnabled, route_)) {
  // Whoever asks for a rate, the feedback counts from it.
  route_.FollowRateSent([this](uint16_t rate, uint16_t p3) { fpsFeedback_.Sent(rate, p3); });
}

double SessionFeatureParts::NowSeconds() const {
  // A double keeps the fraction: 1500 ms reads as 1.5.
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

} // namespace Quorvane::Stream
