#pragma once
// The power routes of the portal ("/api/machines/my-machine/power") and of machine management
// ("/api/machines/<id>/power"), on a lab server: {"action": "start"} with a bearer the account
// service issued is accepted (202) and, after a scripted delay, powers the stopped lab machine
// on (the test's callback, on the server's thread); {"action": "restart"} of a running machine
// is accepted and changes nothing. A start of a running machine, a restart of a stopped one and
// any other action are refused as the service would.
//
// Threads: handlers on the server's thread; control methods from any thread under `mutex_`.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Lab {

class LabPowerRoutes {
public:
  static constexpr const char* kPortalPath = "/api/machines/my-machine/power";
  static constexpr const char* kMachinePrefix = "/api/machines/";

  // `onPoweredOn` runs once per accepted start, `delay` after it.
  LabPowerRoutes(LabHttpsServer& server, std::string machineId, std::chrono::milliseconds delay,
                 std::function<void()> onPoweredOn);
  ~LabPowerRoutes();

  void SetRunning(bool running);
  bool Running() const;
  size_t Starts() const;

private:
  HttpsReply Power(const HttpsRequest& request, const std::string& machine);

  std::string machineId_;
  std::chrono::milliseconds delay_;
  std::function<void()> onPoweredOn_;
  mutable Platform::Mutex mutex_; // guards the fields below; leaf lock
  bool running_ QV_GUARDED_BY(mutex_) = false;
  size_t starts_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> timers_ QV_GUARDED_BY(mutex_); // joined by the destructor
};

} // namespace Quorvane::Lab
