/*
 * Keeps the state of three join cards in step with the machine's commands and the user's answers.
 * A command with a non-zero time opens a card with a deadline, and one with zero closes it; a
 * user's answer closes its card first and then goes to the session under that card's request id.
 * Each change to a card must be followed by UpdateGate, because AnyCardOpen reads the flags it
 * copies and not the cards themselves. No timer here closes a card at its deadline.
 */
#include "app/stream/session/JoinController.h"

#include "platform/core/Clock.h"

#include <chrono>

namespace Quorvane::Stream {

double JoinController::NowSeconds() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

JoinController::~JoinController() = default;

// The flags still hold the state before the change, which is how the opening of a first card is
// told from a second one opening beside it. Only the first releases the input, and closing a card
// never does.
void JoinController::UpdateGate() {
  const bool wasOpen = AnyCardOpen();
  promptShown_ = prompt_.get().has_value();
  waitShown_ = wait_.get().has_value();
  choiceShown_ = choice_.get().has_value();
  // A card that opens holds local input back from then on: what is pressed now is let go of.
  if (!wasOpen && AnyCardOpen())
    session_.JoinReleaseInput();
}

// The pending peer name is kept, so a later card shows it until a new name arrives.
void JoinController::Clear() {
  prompt_ = std::nullopt;
  UpdateGate();
  wait_ = std::nullopt;
  UpdateGate();
  choice_ = std::nullopt;
  UpdateGate();
  connectedDevices_ = 1;
}

void JoinController::OnJoinPrompt(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    // The deadline is on the monotonic clock: 30 seconds asked for at 100 gives 130. A newer
    // prompt replaces one that is still open.
    prompt_ = JoinPrompt{requestId, pendingPeerName_, NowSeconds() + seconds};
    UpdateGate();
  } else if (prompt_.get() && prompt_.get()->requestId == requestId) {
    // Only the request on show can be closed: with request 8 open, a late zero for request 7
    // leaves the card alone.
    prompt_ = std::nullopt;
    UpdateGate();
  }
  log_("[SessionJoin] prompt request=" + std::to_string(requestId) +
       " seconds=" + std::to_string(seconds) + " device=" + pendingPeerName_);
}

void JoinController::OnMachineInUse(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    choice_ = JoinChoice{requestId, pendingPeerName_, NowSeconds() + seconds};
    UpdateGate();
  } else if (choice_.get() && choice_.get()->requestId == requestId) {
    choice_ = std::nullopt;
    UpdateGate();
  }
  log_("[SessionJoin] machine in use on " + pendingPeerName_ +
       " request=" + std::to_string(requestId) + " seconds=" + std::to_string(seconds));
}

void JoinController::OnJoinWait(uint16_t seconds, uint16_t requestId) {
  Platform::CheckMainThread(main_);
  if (seconds != 0) {
    wait_ = JoinWait{requestId, NowSeconds() + seconds};
    UpdateGate();
    log_("[SessionJoin] waiting up to " + std::to_string(seconds) +
         "s for the other device request=" + std::to_string(requestId));
    return;
  }
  // Zero means admitted, whatever the request id and even if no wait card is open. Both cards
  // close before the session is told, so WaitingOrChoosing is already false inside JoinAdmitted.
  wait_ = std::nullopt;
  UpdateGate();
  choice_ = std::nullopt;
  UpdateGate();
  session_.JoinAdmitted();
  log_("[SessionJoin] admitted request=" + std::to_string(requestId));
}

void JoinController::OnConnectedDevices(int count) {
  Platform::CheckMainThread(main_);
  if (connectedDevices_.get() != count)
    connectedDevices_ = count;
  log_("[SessionJoin] " + std::to_string(count) + " device(s) connected");
}

void JoinController::OnPeerName(const std::string& name) {
  pendingPeerName_ = name;
  // Republished with the same request and deadline, so an open card shows the newest name.
  if (prompt_.get() && prompt_.get()->deviceName != name) {
    prompt_.Modify([&](auto& card) { card->deviceName = name; });
    UpdateGate();
  }
  if (choice_.get() && choice_.get()->deviceName != name) {
    choice_.Modify([&](auto& card) { card->deviceName = name; });
    UpdateGate();
  }
}

void JoinController::AnswerJoinPrompt(bool letThemJoin) {
  Platform::CheckMainThread(main_);
  if (!prompt_.get())
    return;
  // The id is copied out before the card that holds it is emptied. With the card gone, a second
  // answer returns early and sends nothing.
  const uint16_t id = prompt_.get()->requestId;
  prompt_ = std::nullopt;
  UpdateGate();
  session_.JoinAnswer(letThemJoin ? kLetJoin : kRefuse, id);
  log_("[SessionJoin] answered request=" + std::to_string(id) + ": " +
       (letThemJoin ? "let them join" : "disconnect them"));
}

void JoinController::RequestJoin(bool takeOverSession) {
  Platform::CheckMainThread(main_);
  if (!choice_.get())
    return;
  const uint16_t id = choice_.get()->requestId;
  choice_ = std::nullopt;
  UpdateGate();
  session_.JoinAnswer(takeOverSession ? kTakeOver : kAskToShare, id);
  log_("[SessionJoin] request=" + std::to_string(id) + ": " +
       (takeOverSession ? "take over" : "ask to share"));
}

void JoinController::StopWaitingForJoin() {
  Platform::CheckMainThread(main_);
  if (!wait_.get())
    return;
  const uint16_t id = wait_.get()->requestId;
  log_("[SessionJoin] stopped waiting request=" + std::to_string(id));
  wait_ = std::nullopt;
  UpdateGate();
  // This comes last because the session ends through it; the card is closed and the line logged by
  // then.
  session_.JoinStopWaiting(id);
}

} // namespace Quorvane::Stream
