// The session's views: the HUD's close countdown and mode label, the renderers handed to the
// decode side and the menu-hint backdrops.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

namespace {
constexpr double kHudCountdownFrom = 60.0;
constexpr uint16_t kCtrlAltDel = 13;
} // namespace

// Returns -1 when there is nothing to show: HUD off, no deadline, or more than 60 s left. With 75
// s left it gives -1, with 42.5 it gives 42.5. A deadline already passed reads 0 until the
// watchdog's next tick closes the HUD.
double StreamManager::HudCloseCountdown() const {
  if (hudMode == HudMode::off || !hudDeadline)
    return -1;
  const double left = *hudDeadline - NowSeconds();
  if (left > kHudCountdownFrom)
    return -1;
  return left < 0 ? 0 : left;
}

std::string StreamManager::StreamingModeLabel() const {
  const char* mode = serverMode == StreamingMode::quality      ? "QUALITY CBR"
                     : serverMode == StreamingMode::responsive ? "RESPONSIVE VBR"
                                                               : "ADAPTIVE VBR";
  return std::string(mode) + " Q" + std::to_string(serverQuality);
}

void StreamManager::SendCtrlAltDel() {
  SendCommand(kCtrlAltDel);
}

void StreamManager::RequestKeyframe(uint8_t monitor) {
  // Monitor indexes go out one higher, so 0 is sent as 1. The 16-bit argument holds 256 for index
  // 255 without wrapping.
  SendCommand(MediaState::kCommandKeyframe, static_cast<uint16_t>(monitor + 1));
}

std::shared_ptr<MenuHintBackdrop> StreamManager::GetMenuHintBackdrop(uint8_t monitor) {
  return menuHintBackdrops_->ForMonitor(monitor);
}

void StreamManager::AttachMainRenderer(std::shared_ptr<FrameSink> renderer) {
  Platform::CheckMainThread(*env_.main);
  // A null renderer detaches: slot 0 is erased, so no null entry is passed on to the decode side.
  if (renderer)
    metalRenderers[0] = std::move(renderer);
  else
    metalRenderers.erase(0);
  RefreshDecodeRenderers();
}

void StreamManager::RefreshDecodeRenderers() {
  Platform::CheckMainThread(*env_.main);
  media_->RefreshDecodeRenderers(metalRenderers);
}

} // namespace Quorvane::Stream
