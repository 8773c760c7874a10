/*
 * Judges a machine's liveness from its record, and moves the connect flow's two service requests
 * off the calling thread. Each request copies what it needs into a task for its own queue, calls
 * the client there with a short-lived copy of the token that is wiped straight after, and hands
 * the result to the caller's callback on the main executor.
 */
#include "app/account/AccountConnectServices.h"

#include "app/account/AccountTask.h"
#include "base/WipingAllocator.h"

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
    // Any other power text, an empty one included, leaves known at its default and goes by
    // amStatus: "starting" with status assigned sets registered alone.
    live.registered =
        machine.amStatus == AmStatus::available || machine.amStatus == AmStatus::assigned;
  }
  return live;
}

AccountConnectServices::AccountConnectServices(Environment env)
    : env_(std::move(env)), api_(env_.api, kRequestTimeout), machines_(api_, *env_.cache, env_.log),
      tokens_(api_, env_.log) {}

void AccountConnectServices::FetchMachines(const QuorvaneSession& session,
                                           const std::string& traceId,
                                           std::function<void(MachineListResult)> done) {
  // Read here, when the list is asked for, so a wait in the worker's queue doesn't shift it.
  double now = env_.clock->WallSeconds();
  // The token waits for the worker in one block, zeroed when the task goes, run or not.
  RunAccountTask<MachineListResult>(
      *env_.worker, *env_.main,
      [this, token = std::make_shared<const WipedString>(session.accessToken),
       key = session.UserKey(), traceId, now](const CancelHandle& cancel) {
        std::string bearer(token->View());
        MachineListResult result = machines_.Fetch(bearer, key, traceId, now, cancel);
        WipeString(bearer);
        return result;
      },
      std::move(done));
}

void AccountConnectServices::Authorise(const std::string& machineUuid, std::string_view accessToken,
                                       const std::string& traceId,
                                       std::function<void(SessionTokenResult)> done) {
  // The view's text may be gone once this call returns, so the task takes its own copy before it
  // is queued.
  RunAccountTask<SessionTokenResult>(
      *env_.tokenWorker, *env_.main,
      [this, machineUuid, token = std::make_shared<const WipedString>(accessToken),
       traceId](const CancelHandle& cancel) {
        std::string bearer(token->View());
        SessionTokenResult result = tokens_.Authorise(bearer, machineUuid, traceId, cancel);
        WipeString(bearer);
        return result;
      },
      std::move(done));
}

} // namespace Quorvane::Account
