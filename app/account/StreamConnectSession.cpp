/*
 * Answers the connect flow's questions and orders by passing them to three objects of the running
 * app: the stream manager for link, video and broker matters, the join controller for the cards,
 * and the reconnect controller for the token source. No state is cached, so each query reads the
 * value of that moment. A caller learns from the progress watch that something moved, then queries
 * again.
 */
#include "app/account/StreamConnectSession.h"

#include "app/stream/session/StreamManager.h"

namespace Quorvane::Account {

ConnectSession::State StreamConnectSession::LinkState() const {
  using Kind = Stream::ConnectionState::Kind;
  switch (manager_->GetConnectionState().kind) {
  case Kind::reconnecting:
    return State::reconnecting;
  case Kind::disconnected:
    return State::disconnected;
  case Kind::connecting:
    return State::connecting;
  case Kind::connected:
    return State::connected;
  }
  // Reached only by a value outside the enum, which counts as no link.
  return State::disconnected;
}

bool StreamConnectSession::VideoVisible() const {
  return manager_->CurrentStatus().videoVisible;
}

bool StreamConnectSession::JoinCardShown() const {
  return join_.WaitingOrChoosing();
}

std::string StreamConnectSession::BrokerFailureCode() const {
  return manager_->CurrentStatus().brokerFailureCode;
}

void StreamConnectSession::ConnectViaBroker(const std::string& machineUuid,
                                            const std::string& token,
                                            const std::vector<std::string>& rendezvousUrls,
                                            const std::string& traceId) {
  manager_->ConnectViaBroker(machineUuid, token, rendezvousUrls, traceId);
}

void StreamConnectSession::Disconnect() {
  manager_->Disconnect();
}

void StreamConnectSession::SetMintSessionToken(MintToken mint) {
  reconnect_.SetMintSessionToken(std::move(mint));
}

// Joins two subscriptions in the one returned. `changed` carries no value, so the caller reads
// LinkState() and VideoVisible() again.
Platform::Subscription StreamConnectSession::WatchProgress(std::function<void()> changed) {
  Platform::CheckMainThread(main_);
  Platform::Subscription watch;
  watch.Add(manager_->ConnectionStateValue().Subscribe(
      [changed](const Stream::ConnectionState&) { changed(); }));
  // The status holds more than the video flag, so only the flag is compared: statuses with false,
  // false, true pass on as false, true.
  watch.Add(manager_->StatusValue()
                .Values()
                .Map([](const Stream::SessionStatus& s) { return s.videoVisible; })
                .RemoveDuplicates()
                .Subscribe([changed](bool) { changed(); }));
  return watch;
}

} // namespace Quorvane::Account
