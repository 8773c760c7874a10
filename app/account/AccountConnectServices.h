#pragma once
// The connect flow's account services over the real clients: the session store, the machine list
// (with its cache) and the broker session, each request on a worker queue with its completion
// posted back to the main executor. The machines' liveness is the caller's rule (the program
// judges each machine by what its record says of its power).
//
// Threads: called on the main thread; the requests run on `worker` (the session token on
// `tokenWorker`) and answer on `main`. The object must outlive the work it posted (the app keeps
// one for its whole life).

#include "app/account/ApiClient.h"
#include "app/account/ConnectFlow.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <functional>

namespace Quorvane::Account {

class AccountConnectServices final : public ConnectServices {
public:
  static constexpr double kRequestTimeout = 20;

  struct Environment {
    // Every collaborator is required by type (designated initialisers in this order).
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    // The session token's own queue: the connect flow asks for it while the machine list is
    // fetched on `worker`, and one queue would run the two requests one after the other.
    Platform::Required<Platform::SerialQueue*> tokenWorker;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<SessionStore*> sessions;
    Platform::Required<MachineListCache*> cache;
    ApiClient::Environment api; // its time-out is 20 s whatever the caller's default
    Platform::RequiredFn<MachineLiveness(const Machine&)> liveness;
    Platform::Required<LogSink> log;
  };

  explicit AccountConnectServices(Environment env);

  std::optional<QuorvaneSession> CurrentSession() override { return env_.sessions->Current(); }
  void FetchMachines(const QuorvaneSession& session, const std::string& traceId,
                     std::function<void(MachineListResult)> done) override;
  void Authorise(const std::string& machineUuid, std::string_view accessToken,
                 const std::string& traceId, std::function<void(SessionTokenResult)> done) override;
  MachineLiveness Liveness(const Machine& machine) override { return env_.liveness(machine); }

private:
  Environment env_;
  ApiClient api_;
  MachineListClient machines_;
  SessionTokenClient tokens_;
};

} // namespace Quorvane::Account
