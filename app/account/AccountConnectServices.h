#pragma once
// The connect flow's account services over the real clients: the session store, the machine list
// (with its cache) and the broker session, each request on a worker queue with its completion
// posted back to the main executor. The machines' liveness comes from the shell, which knows the
// rendezvous registrations; without it every machine counts as unknown.
//
// Threads: called on the main thread; the requests run on `worker` (the session token on
// `tokenWorker`) and answer on `main`. The
// object must outlive the work it posted (the app keeps one for its whole life).

#include "app/account/ApiClient.h"
#include "app/account/ConnectFlow.h"
#include "platform/core/SerialQueue.h"

#include <functional>

namespace Quorvane::Account {

class AccountConnectServices final : public ConnectServices {
public:
  static constexpr double kRequestTimeout = 20;

  struct Environment {
    // Required, checked at creation: main, worker, tokenWorker, clock, sessions, cache,
    // liveness, log. `api` checks its own.
    Platform::MainExecutor* main = nullptr;
    Platform::SerialQueue* worker = nullptr;
    // The session token's own queue: the connect flow asks for it while the machine list is
    // fetched on `worker`, and one queue would run the two requests one after the other.
    Platform::SerialQueue* tokenWorker = nullptr;
    Platform::Clock* clock = nullptr;
    SessionStore* sessions = nullptr;
    MachineListCache* cache = nullptr;
    ApiClient::Environment api; // its time-out is 20 s whatever the caller's default
    std::function<MachineLiveness(const Machine&)> liveness;
    LogSink log;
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
