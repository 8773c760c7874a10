/*
 * Answers power requests for one lab machine and imitates its boot. Both routes end in Power(),
 * which checks the request, then reads running_ and for a start launches a timer thread that sets
 * running_ and calls the test back. The destructor waits for these threads, as they use the
 * object.
 */
#include "lab/accounts/LabPowerRoutes.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace Quorvane::Lab {

LabPowerRoutes::LabPowerRoutes(LabHttpsServer& server, std::string machineId,
                               std::chrono::milliseconds delay, std::function<void()> onPoweredOn)
    : machineId_(std::move(machineId)), delay_(delay), onPoweredOn_(std::move(onPoweredOn)) {
  server.Route(kPortalPath, [this](const HttpsRequest& r) { return Power(r, machineId_); });
  server.RoutePrefix(kMachinePrefix, [this](const HttpsRequest& r) {
    std::string rest = r.path.substr(std::string(kMachinePrefix).size());
    const std::string suffix = "/power";
    // The length check keeps the subtraction from wrapping and refuses an empty id: "lab-1/power"
    // gives machine "lab-1", while "/power" alone gets the 404.
    if (rest.size() <= suffix.size() ||
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
      return HttpsReply::Json(404, R"({"message":"No such route."})");
    return Power(r, rest.substr(0, rest.size() - suffix.size()));
  });
}

LabPowerRoutes::~LabPowerRoutes() {
  // The threads are moved out under the lock but joined without it, because each needs mutex_ to
  // set running_ and a join under the lock would never end. This can take as long as the delay. No
  // request may arrive any more, since a thread added after the swap would not be joined.
  std::vector<std::thread> timers;
  {
    Platform::MutexLock lock(mutex_);
    timers.swap(timers_);
  }
  for (auto& t : timers)
    t.join();
}

void LabPowerRoutes::SetRunning(bool running) {
  Platform::MutexLock lock(mutex_);
  running_ = running;
}
bool LabPowerRoutes::Running() const {
  Platform::MutexLock lock(mutex_);
  return running_;
}
size_t LabPowerRoutes::Starts() const {
  Platform::MutexLock lock(mutex_);
  return starts_;
}

HttpsReply LabPowerRoutes::Power(const HttpsRequest& request, const std::string& machine) {
  if (request.method != "POST")
    return HttpsReply::Json(405, R"({"message":"Use POST."})");
  auto bearer = request.Header("Authorization").value_or("");
  // "Bearer " is 7 characters, so a header with nothing after it is refused too.
  if (bearer.rfind("Bearer ", 0) != 0 || bearer.size() <= 7)
    return HttpsReply::Json(401, R"({"message":"Sign in again."})");
  if (machine != machineId_)
    return HttpsReply::Json(404, R"({"message":"No such machine."})");
  // With exceptions off, malformed JSON gives a discarded value, which is no object; action then
  // stays empty and gets the 400.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string action;
  if (body.is_object() && body.contains("action") && body["action"].is_string())
    action = body["action"].get<std::string>();
  if (action != "start" && action != "restart")
    return HttpsReply::Json(400, R"({"message":"Only start and restart are supported here."})");
  Platform::MutexLock lock(mutex_);
  // A restart of a running machine keeps it running, as far as the list can tell.
  if (action == "restart")
    return running_ ? HttpsReply::Json(202, R"({"message":"Restarting your machine."})")
                    : HttpsReply::Json(409, R"({"message":"The machine is not running."})");
  if (running_)
    return HttpsReply::Json(409, R"({"message":"The machine is already running."})");
  // Counted on acceptance, so Starts() rises at once while Running() stays false until the delay
  // is over.
  ++starts_;
  timers_.emplace_back([this] {
    std::this_thread::sleep_for(delay_); // the lab machine's boot time, scripted
    {
      Platform::MutexLock lock(mutex_);
      running_ = true;
    }
    // Called on the timer's thread after the lock is released, so the callback may itself use
    // Running() or SetRunning().
    if (onPoweredOn_)
      onPoweredOn_();
  });
  return HttpsReply::Json(202, R"({"message":"Starting your machine."})");
}

} // namespace Quorvane::Lab
