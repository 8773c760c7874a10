#include "app/account/AccountConnectServices.h"

#include "app/account/AccountTask.h"
#include "platform/core/Collaborators.h"

#include <algorithm>
#include <cctype>

namespace Quorvane::Account {

MachineLiveness LivenessFromRecord(const Machine& machine) {
  std::string power = machine.powerState;
  std::transform(power.begin(), power.end(), power.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  MachineLiveness live;
  if (power == "running") {
    live.known = live.registered = true;
  } else if (power == "stopped" || power == "suspended") {
    live.known = true;
  } else {
    live.registered =
        machine.amStatus == AmStatus::available || machine.amStatus == AmStatus::assigned;
  }
  return live;
}

namespace {
AccountConnectServices::Environment Checked(AccountConnectServices::Environment env) {
  Platform::RequireCollaborators("connect services", {{"main", env.main != nullptr},
                                                      {"worker", env.worker != nullptr},
                                                      {"clock", env.clock != nullptr},
                                                      {"sessions", env.sessions != nullptr},
                                                      {"cache", env.cache != nullptr},
                                                      {"log", static_cast<bool>(env.log)}});
  return env;
}
} // namespace

AccountConnectServices::AccountConnectServices(Environment env)
    : env_(Checked(std::move(env))), api_(env_.api, kRequestTimeout),
      machines_(api_, *env_.cache, env_.log), tokens_(api_, env_.log) {}

void AccountConnectServices::FetchMachines(const QuorvaneSession& session,
                                           const std::string& traceId,
                                           std::function<void(MachineListResult)> done) {
  double now = env_.clock->WallSeconds();
  RunAccountTask<MachineListResult>(
      *env_.worker, *env_.main,
      [this, token = session.accessToken, key = session.UserKey(), traceId, now](
          const CancelHandle& cancel) { return machines_.Fetch(token, key, traceId, now, cancel); },
      std::move(done));
}

void AccountConnectServices::Authorise(const std::string& machineUuid,
                                       const std::string& accessToken, const std::string& traceId,
                                       std::function<void(SessionTokenResult)> done) {
  RunAccountTask<SessionTokenResult>(
      *env_.worker, *env_.main,
      [this, machineUuid, accessToken, traceId](const CancelHandle& cancel) {
        return tokens_.Authorise(accessToken, machineUuid, traceId, cancel);
      },
      std::move(done));
}

} // namespace Quorvane::Account
