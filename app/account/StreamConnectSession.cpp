#include "app/account/StreamConnectSession.h"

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
  return State::disconnected;
}

Platform::Subscription StreamConnectSession::WatchProgress(std::function<void()> changed) {
  Platform::CheckMainThread(main_);
  Platform::Subscription watch;
  watch.Add(manager_->ConnectionStateValue().Subscribe(
      [changed](const Stream::ConnectionState&) { changed(); }));
  watch.Add(manager_->StatusValue()
                .Values()
                .Map([](const Stream::SessionStatus& s) { return s.videoVisible; })
                .RemoveDuplicates()
                .Subscribe([changed](bool) { changed(); }));
  return watch;
}

} // namespace Quorvane::Account
