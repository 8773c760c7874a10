// Session join: the three cards the machine asks for, the client's answers and the gate that
// keeps local input away from the machine while a card is open.
#include "app/stream/StreamManager.h"

#include <cassert>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kJoinAnswer = 25;
enum : uint16_t { letJoin = 1, refuse = 2, stopWaiting = 3, takeOver = 4, askToShare = 5 };
} // namespace

// Call this after each change to one of the three cards. It refreshes the shown flags and derives
// the process-wide gate, which is open while at least one card is.
void StreamManager::updatePromptGate() {
  joinPromptShown = joinPrompt.has_value();
  joinWaitShown = joinWait.has_value();
  joinChoiceShown = joinChoice.has_value();
  const bool open = joinPrompt || joinWait || joinChoice;
  auto& gate = SessionPromptGate::shared();
  // Moving from one card to another leaves the gate as it was, so held keys are released only when
  // it goes from closed to open.
  if (gate.active.load() == open)
    return;
  gate.active.store(open);
  // Keys held when the card opens would otherwise stay down on the machine.
  if (open && env_.services)
    env_.services->inputReleaseAndFlush();
}

// Drops the cards without answering the machine. The gate is recomputed after each reset, and
// falls only once the last open card is gone.
void StreamManager::clearJoinStates() {
  joinPrompt.reset();
  updatePromptGate();
  joinWait.reset();
  updatePromptGate();
  joinChoice.reset();
  updatePromptGate();
  connectedDevices = 1;
}

// A nonzero time opens or replaces the card, with a deadline counted from now. Zero withdraws it,
// but only if the request id matches, so a late withdrawal cannot close a newer card.
void StreamManager::onJoinPrompt(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    // The name comes from the last onPeerName; one that arrives later is patched into the open
    // card there.
    joinPrompt = JoinPrompt{requestId, pendingPeerName, nowSeconds() + seconds};
    updatePromptGate();
  } else if (joinPrompt && joinPrompt->requestId == requestId) {
    joinPrompt.reset();
    updatePromptGate();
  }
  log("[SessionJoin] prompt request=" + std::to_string(requestId) +
      " seconds=" + std::to_string(seconds) + " device=" + pendingPeerName);
}

// Follows the same rule as onJoinPrompt: nonzero seconds open the choice, zero closes it only for
// the same request.
void StreamManager::onMachineInUse(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    joinChoice = JoinChoice{requestId, pendingPeerName, nowSeconds() + seconds};
    updatePromptGate();
  } else if (joinChoice && joinChoice->requestId == requestId) {
    joinChoice.reset();
    updatePromptGate();
  }
  log("[SessionJoin] machine in use on " + pendingPeerName +
      " request=" + std::to_string(requestId) + " seconds=" + std::to_string(seconds));
}

void StreamManager::onJoinWait(uint16_t seconds, uint16_t requestId) {
  if (seconds != 0) {
    joinWait = JoinWait{requestId, nowSeconds() + seconds};
    updatePromptGate();
    log("[SessionJoin] waiting up to " + std::to_string(seconds) +
        "s for the other device request=" + std::to_string(requestId));
    return;
  }
  // Zero seconds means admitted. This closes the wait and the choice without comparing request
  // ids, unlike the other two cards.
  joinWait.reset();
  updatePromptGate();
  joinChoice.reset();
  updatePromptGate();
  // The time spent waiting is not silence of the link.
  lastDataReceivedDate = nowSeconds();
  // The layout is resent only if none has been sent and none is on its way, so an admission does
  // not cause a duplicate.
  if (lastSentMonitorSig.empty() && !pendingInitialLayout && !monitorSendPending && env_.services)
    env_.services->resendLayout("admitted");
  log("[SessionJoin] admitted request=" + std::to_string(requestId));
}

void StreamManager::onConnectedDevices(int count) {
  // An equal count is not assigned again, so the property is written only on a real change.
  if (connectedDevices != count)
    connectedDevices = count;
  log("[SessionJoin] " + std::to_string(count) + " device(s) connected");
}

void StreamManager::onPeerName(const std::string& received) {
  // The name is cleaned before posting, and the controller's state is changed only inside the
  // posted function.
  post([name = CleanPeerName(received)](StreamManager& self) {
    self.pendingPeerName = name;
    // Republished with the same request and deadline, so an open card shows the newest name.
    if (self.joinPrompt && self.joinPrompt->deviceName != name) {
      self.joinPrompt.modify([&](auto& prompt) { prompt->deviceName = name; });
      self.updatePromptGate();
    }
    if (self.joinChoice && self.joinChoice->deviceName != name) {
      self.joinChoice.modify([&](auto& choice) { choice->deviceName = name; });
      self.updatePromptGate();
    }
  });
}

void StreamManager::answerJoinPrompt(bool letThemJoin) {
  if (!joinPrompt)
    return;
  // The id is copied before the reset, which destroys the card holding it. Closing the card first
  // also makes a second click return at the check above, so one request gets one answer.
  const uint16_t id = joinPrompt->requestId;
  joinPrompt.reset();
  updatePromptGate();
  sendCommand(kJoinAnswer, letThemJoin ? letJoin : refuse, id);
  log("[SessionJoin] answered request=" + std::to_string(id) + ": " +
      (letThemJoin ? "let them join" : "disconnect them"));
}

// Answers the machine-in-use card: true takes the session over, false asks to share it. As with
// the prompt, the card closes before the command goes out.
void StreamManager::requestJoin(bool takeOverSession) {
  if (!joinChoice)
    return;
  const uint16_t id = joinChoice->requestId;
  joinChoice.reset();
  updatePromptGate();
  sendCommand(kJoinAnswer, takeOverSession ? takeOver : askToShare, id);
  log("[SessionJoin] request=" + std::to_string(id) + ": " +
      (takeOverSession ? "take over" : "ask to share"));
}

void StreamManager::stopWaitingForJoin() {
  if (!joinWait)
    return;
  const uint16_t id = joinWait->requestId;
  log("[SessionJoin] stopped waiting request=" + std::to_string(id));
  // The answer must leave before the teardown below closes the link.
  if (auto link = transport_.load()) {
    sendCommand(kJoinAnswer, stopWaiting, id);
    // Sending only queues the answer; wake lets it leave before disconnect. Without a link there
    // is nobody to tell, and the teardown goes on regardless.
    link->wake();
  }
  joinWait.reset();
  updatePromptGate();
  disconnect();
}

} // namespace Quorvane::Stream
