#pragma once
// The connect flow's view of the app's stream session: the session controller's life and state,
// the join cards' presence and the reconnect loop's token source.
//
// Threads: main thread only, like the session object.

#include "app/account/ConnectFlow.h"

#include <memory>

namespace Quorvane::Stream {
class JoinController;
class ReconnectController;
class StreamManager;
} // namespace Quorvane::Stream

namespace Quorvane::Account {

class StreamConnectSession final : public ConnectSession {
public:
  StreamConnectSession(Platform::MainExecutor& main, std::shared_ptr<Stream::StreamManager> manager,
                       Stream::JoinController& join, Stream::ReconnectController& reconnect)
      : main_(main), manager_(std::move(manager)), join_(join), reconnect_(reconnect) {}

  State LinkState() const override;
  bool VideoVisible() const override;
  bool JoinCardShown() const override;
  std::string BrokerFailureCode() const override;
  void ConnectViaBroker(const std::string& machineUuid, const std::string& token,
                        const std::vector<std::string>& rendezvousUrls,
                        const std::string& traceId) override;
  void Disconnect() override;
  void SetMintSessionToken(MintToken mint) override;
  Platform::Subscription WatchProgress(std::function<void()> changed) override;

private:
  Platform::MainExecutor& main_;
  std::shared_ptr<Stream::StreamManager> manager_;
  Stream::JoinController& join_;
  Stream::ReconnectController& reconnect_;
};

} // namespace Quorvane::Account
