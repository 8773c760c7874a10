#pragma once
// The connect flow's view of the app's stream session object.
//
// Threads: main thread only, like the session object.

#include "app/account/ConnectFlow.h"
#include "app/stream/session/StreamManager.h"

#include <memory>

namespace Quorvane::Account {

class StreamConnectSession final : public ConnectSession {
public:
  StreamConnectSession(Platform::MainExecutor& main, std::shared_ptr<Stream::StreamManager> manager)
      : main_(main), manager_(std::move(manager)) {}

  State LinkState() const override;
  bool VideoVisible() const override { return manager_->CurrentStatus().videoVisible; }
  bool JoinCardShown() const override { return manager_->Join().WaitingOrChoosing(); }
  std::string BrokerFailureCode() const override {
    return manager_->CurrentStatus().brokerFailureCode;
  }
  void ConnectViaBroker(const std::string& machineUuid, const std::string& token,
                        const std::vector<std::string>& rendezvousUrls,
                        const std::string& traceId) override {
    manager_->ConnectViaBroker(machineUuid, token, rendezvousUrls, traceId);
  }
  void Disconnect() override { manager_->Disconnect(); }
  void SetMintSessionToken(MintToken mint) override {
    manager_->Reconnect().SetMintSessionToken(std::move(mint));
  }
  Platform::Subscription WatchProgress(std::function<void()> changed) override;

private:
  Platform::MainExecutor& main_;
  std::shared_ptr<Stream::StreamManager> manager_;
};

} // namespace Quorvane::Account
