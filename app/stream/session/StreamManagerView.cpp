// The session's views: the HUD's close countdown and mode label, the renderers handed to the
// decode side and the menu-hint backdrops.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

namespace {
constexpr double kHudCountdownFrom = 60.0;
constexpr uint16_t kCtrlAltDel = 13;
} // namespace

double StreamManager::hudCloseCountdown() const {
  if (hudMode == HudMode::off || !hudDeadline)
    return -1;
  const double left = *hudDeadline - nowSeconds();
  if (left > kHudCountdownFrom)
    return -1;
  return left < 0 ? 0 : left;
}

std::string StreamManager::streamingModeLabel() const {
  const char* mode = serverMode == StreamingMode::quality      ? "QUALITY CBR"
                     : serverMode == StreamingMode::responsive ? "RESPONSIVE VBR"
                                                               : "ADAPTIVE VBR";
  return std::string(mode) + " Q" + std::to_string(serverQuality);
}

void StreamManager::sendCtrlAltDel() {
  sendCommand(kCtrlAltDel);
}

void StreamManager::requestKeyframe(uint8_t monitor) {
  sendCommand(MediaState::kCommandKeyframe, static_cast<uint16_t>(monitor + 1));
}

std::shared_ptr<MenuHintBackdrop> StreamManager::menuHintBackdrop(uint8_t monitor) {
  return menuHintBackdrops_->forMonitor(monitor);
}

void StreamManager::attachMainRenderer(std::shared_ptr<FrameSink> renderer) {
  Platform::CheckMainThread(*env_.main);
  if (renderer)
    metalRenderers[0] = std::move(renderer);
  else
    metalRenderers.erase(0);
  refreshDecodeRenderers();
}

void StreamManager::refreshDecodeRenderers() {
  Platform::CheckMainThread(*env_.main);
  media_->refreshDecodeRenderers(metalRenderers);
}

} // namespace Quorvane::Stream
