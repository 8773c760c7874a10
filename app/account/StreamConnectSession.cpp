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

} // namespace Quorvane::Account
