#pragma once
// The shell's connect attempt over the account side's ConnectFlow: stages go to the page as
// their words, the shell's power request (its route chosen by the user's list) serves the
// flow's power-on, and the outcome comes back with the page's dictionary.
//
// Threads: main thread only, like both flows.

#include "app/account/ConnectFlow.h"
#include "app/shell/MethodServices.h"

#include <functional>
#include <memory>

namespace Quorvane::Account {

class ShellConnectFlow final : public Shell::ConnectFlow {
public:
  explicit ShellConnectFlow(std::shared_ptr<Account::ConnectFlow> flow);

  void SetOnStage(
      std::function<void(const std::string& stage, int64_t elapsedMs, const std::string& detail)>
          onStage) override;
  void SetRequestPowerOn(
      std::function<void(std::function<void(Shell::PowerOnRequest)> done)> requestPowerOn) override;
  void Run(const std::string& machineUuid, std::function<void(Shell::ConnectReport)> done) override;
  void Cancel() override { flow_->Cancel(); }

  static Shell::ConnectReport ToShell(const Account::ConnectOutcome& outcome);

private:
  std::shared_ptr<Account::ConnectFlow> flow_;
};

// What the program hands the shell as `makeConnectFlow`: a new flow on `env` per attempt.
// `env`'s services and session must outlive every flow made.
std::function<std::shared_ptr<Shell::ConnectFlow>()>
MakeShellConnectFlows(ConnectFlowEnvironment env);

} // namespace Quorvane::Account
