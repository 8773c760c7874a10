/*
 * Wraps an account-side connect flow so that the shell can drive it through its own interface.
 * Handlers given here are not kept in the wrapper: they are wrapped in converting lambdas and
 * stored on the inner flow, which calls them as the attempt proceeds. None of those lambdas refers
 * back to the wrapper. The factory at the end builds one wrapper around one new inner flow per
 * call.
 */
#include "app/account/ShellConnectFlow.h"

namespace Quorvane::Account {

ShellConnectFlow::ShellConnectFlow(std::shared_ptr<Account::ConnectFlow> flow)
    : flow_(std::move(flow)) {}

void ShellConnectFlow::SetOnStage(
    std::function<void(const std::string&, int64_t, const std::string&)> onStage) {
  // An empty function is passed on as null: wrapped in the lambda below it would look set and
  // throw when called.
  if (!onStage) {
    flow_->onStage = nullptr;
    return;
  }
  flow_->onStage = [onStage = std::move(onStage)](ConnectStage stage, int64_t elapsedMs,
                                                  const std::string& detail) {
    onStage(ConnectStageRaw(stage), elapsedMs, detail);
  };
}

void ShellConnectFlow::SetRequestPowerOn(
    std::function<void(std::function<void(Shell::PowerOnRequest)>)> requestPowerOn) {
  if (!requestPowerOn) {
    flow_->requestPowerOn = nullptr;
    return;
  }
  // The shell powers the machine of the attempt it started, so the id is not passed on.
  flow_->requestPowerOn = [requestPowerOn = std::move(requestPowerOn)](
                              const std::string&, std::function<void(PowerOnRequest)> done) {
    // The answer may come after this call has returned, so `done` moves into the callback. The two
    // PowerOnRequest types are distinct, hence the copy field by field.
    requestPowerOn([done = std::move(done)](Shell::PowerOnRequest answer) {
      done(PowerOnRequest{answer.accepted, answer.errorCode, answer.message});
    });
  };
}

void ShellConnectFlow::Run(const std::string& machineUuid,
                           std::function<void(Shell::ConnectReport)> done) {
  flow_->Run(machineUuid, [done = std::move(done)](Account::ConnectOutcome outcome) {
    // The flow is given a callable callback even when the caller passed none, so the check waits
    // until the outcome arrives.
    if (done)
      done(ToShell(outcome));
  });
}

Shell::ConnectReport ShellConnectFlow::ToShell(const Account::ConnectOutcome& outcome) {
  Shell::ConnectReport out;
  out.ok = outcome.ok;
  out.cancelled = outcome.cancelled;
  out.lastStage = ConnectStageRaw(outcome.lastStage);
  out.traceId = outcome.traceId;
  // Without an error, `errorCode` keeps the report's default.
  if (outcome.error)
    out.errorCode = outcome.error->code;
  out.totalMs = outcome.totalMs;
  out.dictionary = outcome.Dictionary();
  return out;
}

std::function<std::shared_ptr<Shell::ConnectFlow>()>
MakeShellConnectFlows(ConnectFlowEnvironment env) {
  // `env` is captured by value, so the factory can be called long after this function has
  // returned.
  return [env]() -> std::shared_ptr<Shell::ConnectFlow> {
    return std::make_shared<ShellConnectFlow>(Account::ConnectFlow::Create(env));
  };
}

} // namespace Quorvane::Account
