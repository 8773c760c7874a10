// The session's small surfaces: the status setters the views call, the HUD's countdown, the
// renderers handed to the decode side, and the seam the join controller reaches the session
// through.
#include "app/stream/session/StreamManager.h"

#include "app/stream/session/ScreenFacts.h"

namespace Quorvane::Stream {

namespace {
constexpr double kHudCountdownFrom = 60.0;
constexpr uint16_t kCtrlAltDel = 13;
constexpr uint16_t kJoinAnswer = 25;
} // namespace

void StreamManager::SetVideoVisible(bool visible) {
  Platform::CheckMainThread(main_);
  status_.Set(&SessionStatus::videoVisible, visible);
}

std::optional<std::string> StreamManager::TakeSessionEndCode() {
  Platform::CheckMainThread(main_);
  auto code = CurrentStatus().sessionEndCode;
  status_.Set(&SessionStatus::sessionEndCode, std::nullopt);
  return code;
}

void StreamManager::OnAudioTransport(const std::string& label) {
  Platform::CheckMainThread(main_);
  metrics_.audioTransport = label;
}

double StreamManager::HudCloseCountdown() const {
  if (CurrentStatus().hudMode == HudMode::off || !live_.hudDeadline)
    return -1;
  const double left = *live_.hudDeadline - NowSeconds();
  if (left > kHudCountdownFrom)
    return -1;
  return left < 0 ? 0 : left;
}

void StreamManager::SendCtrlAltDel() {
  SendCommand(kCtrlAltDel);
}

void StreamManager::AttachMainRenderer(std::shared_ptr<FrameSink> renderer) {
  Platform::CheckMainThread(main_);
  if (renderer)
    renderers_[0] = std::move(renderer);
  else
    renderers_.erase(0);
  media_->RefreshDecodeRenderers(renderers_);
}

// ---- Session join: the answers leave on the session's link, an admission counts as data from
// the machine, and stopping the wait ends the session ----

void StreamManager::JoinAnswer(uint16_t answer, uint16_t requestId) {
  SendCommand(kJoinAnswer, answer, requestId);
}

void StreamManager::JoinReleaseInput() {
  input_.InputReleaseAndFlush();
}

void StreamManager::JoinAdmitted() {
  // The time spent waiting is not silence of the link.
  live_.lastDataReceivedDate = NowSeconds();
  if (layout_.lastSentMonitorSig.empty() && !layout_.pendingInitialLayout &&
      !layout_.monitorSendPending)
    windows_.ResendLayout("admitted");
}

void StreamManager::JoinStopWaiting(uint16_t requestId) {
  // The answer must leave before the teardown below closes the link.
  if (auto link = transport_.Load()) {
    SendCommand(kJoinAnswer, JoinController::kStopWaiting, requestId);
    link->Wake();
  }
  Disconnect();
}

void StreamManager::OnPeerName(const std::string& received) {
  Platform::CheckMainThread(main_);
  Post([name = CleanPeerName(received)](StreamManager& self) { self.join_.OnPeerName(name); });
}

} // namespace Quorvane::Stream
