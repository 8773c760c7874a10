#include "app/stream/session/JoinController.h"

namespace Quorvane::Stream {

JoinController::~JoinController() {
  if (prompt.get() || wait.get() || choice.get())
    SessionPromptGate::shared().active.store(false);
}

void JoinController::updateGate() {
  promptShown_ = prompt.get().has_value();
  waitShown_ = wait.get().has_value();
  choiceShown_ = choice.get().has_value();
  const bool open = promptShown_ || waitShown_ || choiceShown_;
  auto& gate = SessionPromptGate::shared();
  if (gate.active.load() == open)
    return;
  gate.active.store(open);
  if (open)
    session_.joinReleaseInput();
}

void JoinController::clear() {
  prompt = std::nullopt;
  updateGate();
  wait = std::nullopt;
  updateGate();
  choice = std::nullopt;
  updateGate();
  connectedDevices = 1;
}

void JoinController::onJoinPrompt(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    prompt = JoinPrompt{requestId, pendingPeerName, session_.joinNow() + seconds};
    updateGate();
  } else if (prompt.get() && prompt.get()->requestId == requestId) {
    prompt = std::nullopt;
    updateGate();
  }
  session_.joinLog("[SessionJoin] prompt request=" + std::to_string(requestId) +
                   " seconds=" + std::to_string(seconds) + " device=" + pendingPeerName);
}

void JoinController::onMachineInUse(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    choice = JoinChoice{requestId, pendingPeerName, session_.joinNow() + seconds};
    updateGate();
  } else if (choice.get() && choice.get()->requestId == requestId) {
    choice = std::nullopt;
    updateGate();
  }
  session_.joinLog("[SessionJoin] machine in use on " + pendingPeerName +
                   " request=" + std::to_string(requestId) + " seconds=" + std::to_string(seconds));
}

void JoinController::onJoinWait(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    wait = JoinWait{requestId, session_.joinNow() + seconds};
    updateGate();
    session_.joinLog("[SessionJoin] waiting up to " + std::to_string(seconds) +
                     "s for the other device request=" + std::to_string(requestId));
    return;
  }
  wait = std::nullopt;
  updateGate();
  choice = std::nullopt;
  updateGate();
  session_.joinAdmitted();
  session_.joinLog("[SessionJoin] admitted request=" + std::to_string(requestId));
}

void JoinController::onConnectedDevices(int count) {
  if (connectedDevices.get() != count)
    connectedDevices = count;
  session_.joinLog("[SessionJoin] " + std::to_string(count) + " device(s) connected");
}

void JoinController::onPeerName(const std::string& name) {
  pendingPeerName = name;
  // Republished with the same request and deadline, so an open card shows the newest name.
  if (prompt.get() && prompt.get()->deviceName != name) {
    prompt.modify([&](auto& card) { card->deviceName = name; });
    updateGate();
  }
  if (choice.get() && choice.get()->deviceName != name) {
    choice.modify([&](auto& card) { card->deviceName = name; });
    updateGate();
  }
}

void JoinController::answerJoinPrompt(bool letThemJoin) {
  if (!prompt.get())
    return;
  const uint16_t id = prompt.get()->requestId;
  prompt = std::nullopt;
  updateGate();
  session_.joinAnswer(letThemJoin ? kLetJoin : kRefuse, id);
  session_.joinLog("[SessionJoin] answered request=" + std::to_string(id) + ": " +
                   (letThemJoin ? "let them join" : "disconnect them"));
}

void JoinController::requestJoin(bool takeOverSession) {
  if (!choice.get())
    return;
  const uint16_t id = choice.get()->requestId;
  choice = std::nullopt;
  updateGate();
  session_.joinAnswer(takeOverSession ? kTakeOver : kAskToShare, id);
  session_.joinLog("[SessionJoin] request=" + std::to_string(id) + ": " +
                   (takeOverSession ? "take over" : "ask to share"));
}

void JoinController::stopWaitingForJoin() {
  if (!wait.get())
    return;
  const uint16_t id = wait.get()->requestId;
  session_.joinLog("[SessionJoin] stopped waiting request=" + std::to_string(id));
  wait = std::nullopt;
  updateGate();
  session_.joinStopWaiting(id);
}

} // namespace Quorvane::Stream
