// The session's side of session join: the answers leave on the session's link, an admission
// counts as data from the machine, and stopping the wait ends the session.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kJoinAnswer = 25;
} // namespace

void StreamManager::JoinAnswer(uint16_t answer, uint16_t requestId) {
  SendCommand(kJoinAnswer, answer, requestId);
}

void StreamManager::JoinReleaseInput() {
  env_.input->InputReleaseAndFlush();
}

void StreamManager::JoinAdmitted() {
  // The time spent waiting is not silence of the link.
  lastDataReceivedDate = NowSeconds();
  if (lastSentMonitorSig.empty() && !pendingInitialLayout && !monitorSendPending)
    env_.windows->ResendLayout("admitted");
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
  Platform::CheckMainThread(*env_.main);
  Post([name = CleanPeerName(received)](StreamManager& self) { self.join_.OnPeerName(name); });
}

} // namespace Quorvane::Stream
