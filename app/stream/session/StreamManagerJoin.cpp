// The session's side of session join: the answers leave on the session's link, an admission
// counts as data from the machine, and stopping the wait ends the session.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kJoinAnswer = 25;
} // namespace

void StreamManager::joinAnswer(uint16_t answer, uint16_t requestId) {
  sendCommand(kJoinAnswer, answer, requestId);
}

void StreamManager::joinReleaseInput() {
  env_.input->inputReleaseAndFlush();
}

void StreamManager::joinAdmitted() {
  // The time spent waiting is not silence of the link.
  lastDataReceivedDate = nowSeconds();
  if (lastSentMonitorSig.empty() && !pendingInitialLayout && !monitorSendPending)
    env_.windows->resendLayout("admitted");
}

void StreamManager::joinStopWaiting(uint16_t requestId) {
  // The answer must leave before the teardown below closes the link.
  if (auto link = transport_.load()) {
    sendCommand(kJoinAnswer, JoinController::kStopWaiting, requestId);
    link->wake();
  }
  disconnect();
}

void StreamManager::onPeerName(const std::string& received) {
  Platform::CheckMainThread(*env_.main);
  post([name = CleanPeerName(received)](StreamManager& self) { self.join_.onPeerName(name); });
}

} // namespace Quorvane::Stream
