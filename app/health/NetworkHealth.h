#pragma once
// Whether this computer's own network is usable: the path monitor, failure reports from the rest
// of the app (every API request, the connect flow's attribution) and periodic probes (a STUN
// round trip and the rendezvous health page) give a state of good, unstable or offline. One
// object for the whole app: the shell shows its banner, the connect flow and the stream session
// mark their attempts urgent and read it, the overlays and the reconnect title read its state.
//
// Threads: NetworkHealth's state belongs to the main executor; every public member is called
// there (Record too: the API client posts its reports). Blocking probes run on the worker queue
// and their results come back to the main executor, whose timers pace the loop. Callbacks hold a
// weak token and do nothing once the object is gone (it is destroyed on the main thread).

#include "app/health/NetworkHealthState.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/network/PathMonitor.h"
#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Health {

// The evidence and the whole rule. Times are wall-clock seconds.
struct NetworkHealthTracker {
  static constexpr double kWindow = 20.0;
  bool linkUp = true;
  std::optional<double> lastUnhealthyAt;
  std::vector<std::pair<double, HealthSource>> failures; // oldest first

  std::vector<HealthSource> FailingSources(double now) const;
  NetworkHealthState Derived(double now) const;
  void Refresh(double now); // prunes, notes an unhealthy moment
  bool HadProblem(double since, double now) const;
};

// The eight error codes a failing local network can explain.
bool IsLocalNetworkCode(std::string_view code);

// The page's banner for a state: "state", and for a bad one "title" and "message".
nlohmann::json NetworkHealthBanner(NetworkHealthState state);

class NetworkHealth {
public:
  struct Probes {
    std::function<bool()> stun;                     // blocking; true: a round trip came back
    std::function<bool(const std::string&)> health; // blocking; true: any HTTP answer
  };
  struct Environment {
    Platform::MainExecutor* main = nullptr;       // required; also paces the probe loop
    Platform::SerialQueue* worker = nullptr;      // required; the blocking probes
    Platform::Clock* clock = nullptr;             // required
    Platform::PathMonitor* pathMonitor = nullptr; // required
    Platform::Settings* settings = nullptr;       // required; the last rendezvous address
    Probes probes;                                // none: that probe counts as failing
    std::string builtInRendezvousHost;            // host[:port] of the health page
    std::function<void(std::string_view)> log;    // none: not written
  };

  explicit NetworkHealth(Environment env);
  ~NetworkHealth();
  NetworkHealth(const NetworkHealth&) = delete;
  NetworkHealth& operator=(const NetworkHealth&) = delete;

  void Start(); // idempotent
  NetworkHealthState State() const { return state_; }
  // One handler, the shell's (it pushes the banner to the page).
  void SetOnChange(std::function<void(NetworkHealthState)> onChange);
  nlohmann::json Banner() const { return NetworkHealthBanner(state_); }
  void SetUrgent(bool urgent, const std::string& reason);
  void Record(HealthSource source, bool ok);
  void Reevaluate();
  NetworkHealthTracker Tracker() const { return tracker_; }
  const std::set<std::string>& UrgentReasons() const { return urgentReasons_; }
  // "https://<host>/health" from the last rendezvous address, else the built-in host.
  std::string HealthAddress() const;

private:
  void OnPathUpdate(const Platform::NetworkPath& path);
  void RestartProbing();
  void LoopStep(uint64_t generation);
  void ScheduleNext(uint64_t generation);
  void AssertMain() const;

  Environment env_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  NetworkHealthState state_ = NetworkHealthState::good;
  std::function<void(NetworkHealthState)> onChange_;
  NetworkHealthTracker tracker_;
  std::string lastInterface_;
  std::set<std::string> urgentReasons_;
  uint64_t generation_ = 0; // the running loop; a new number cancels the old loop
  Platform::TimerHandle next_;
  bool started_ = false;
};

} // namespace Quorvane::Health
