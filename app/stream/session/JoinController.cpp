#include "app/stream/session/JoinController.h"

#include "platform/core/Clock.h"

#include <chrono>

namespace Quorvane::Stream {

double JoinController::NowSeconds() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

JoinController::~JoinController() = default;

void JoinController::UpdateGate() {
  const bool wasOpen = AnyCardOpen();
  promptShown_ = prompt.get().has_value();
  waitShown_ = wait.get().has_value();
  choiceShown_ = choice.get().has_value();
  // A card that opens holds local input back from then on: what is pressed now is let go of.
  if (!wasOpen && AnyCardOpen())
    session_.JoinReleaseInput();
}

void JoinController::Clear() {
  prompt = std::nullopt;
  UpdateGate();
  wait = std::nullopt;
  UpdateGate();
  choice = std::nullopt;
  UpdateGate();
  connectedDevices = 1;
}

void JoinController::OnJoinPrompt(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    prompt = JoinPrompt{requestId, pendingPeerName, NowSeconds() + seconds};
    UpdateGate();
  } else if (prompt.get() && prompt.get()->requestId == requestId) {
    prompt = std::nullopt;
    UpdateGate();
  }
  log_("[SessionJoin] prompt request=" + std::to_string(requestId) +
       " seconds=" + std::to_string(seconds) + " device=" + pendingPeerName);
}

void JoinController::OnMachineInUse(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    choice = JoinChoice{requestId, pendingPeerName, NowSeconds() + seconds};
    UpdateGate();
  } else if (choice.get() && choice.get()->requestId == requestId) {
    choice = std::nullopt;
    UpdateGate();
  }
  log_("[SessionJoin] machine in use on " + pendingPeerName +
       " request=" + std::to_string(requestId) + " seconds=" + std::to_string(seconds));
}

void JoinController::OnJoinWait(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    wait = JoinWait{requestId, NowSeconds() + seconds};
    UpdateGate();
    log_("[SessionJoin] waiting up to " + std::to_string(seconds) +
         "s for the other device request=" + std::to_string(requestId));
    return;
  }
  wait = std::nullopt;
  UpdateGate();
  choice = std::nullopt;
  UpdateGate();
  session_.JoinAdmitted();
  log_("[SessionJoin] admitted request=" + std::to_string(requestId));
}

void JoinController::OnConnectedDevices(int count) {
  Platform::CheckMainThread(main_);
  if (connectedDevices.get() != count)
    connectedDevices = count;
  log_("[SessionJoin] " + std::to_string(count) + " device(s) connected");
}

void JoinController::OnPeerName(const std::string& name) {
  pendingPeerName = name;
  // Republished with the same request and deadline, so an open card shows the newest name.
  if (prompt.get() && prompt.get()->deviceName != name) {
    prompt.Modify([&](auto& card) { card->deviceName = name; });
    UpdateGate();
  }
  if (choice.get() && choice.get()->deviceName != name) {
    choice.Modify([&](auto& card) { card->deviceName = name; });
    UpdateGate();
  }
}

void JoinController::AnswerJoinPrompt(bool letThemJoin) {
  Platform::CheckMainThread(main_);
  if (!prompt.get())
    return;
  const uint16_t id = prompt.get()->requestId;
  prompt = std::nullopt;
  UpdateGate();
  session_.JoinAnswer(letThemJoin ? kLetJoin : kRefuse, id);
  log_("[SessionJoin] answered request=" + std::to_string(id) + ": " +
       (letThemJoin ? "let them join" : "disconnect them"));
}

void JoinController::RequestJoin(bool takeOverSession) {
  Platform::CheckMainThread(main_);
  if (!choice.get())
    return;
  const uint16_t id = choice.get()->requestId;
  choice = std::nullopt;
  UpdateGate();
  session_.JoinAnswer(takeOverSession ? kTakeOver : kAskToShare, id);
  log_("[SessionJoin] request=" + std::to_string(id) + ": " +
       (takeOverSession ? "take over" : "ask to share"));
}

void JoinController::StopWaitingForJoin() {
  Platform::CheckMainThread(main_);
  if (!wait.get())
    return;
  const uint16_t id = wait.get()->requestId;
  log_("[SessionJoin] stopped waiting request=" + std::to_string(id));
  wait = std::nullopt;
  UpdateGate();
  session_.JoinStopWaiting(id);
}

} // namespace Quorvane::Stream
