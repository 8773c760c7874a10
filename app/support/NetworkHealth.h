#pragma once
// Whether this computer's own network is usable: the path monitor, failure reports from the rest
// of the app and periodic probes (a STUN round trip and the rendezvous health page) give a state
// of good, unstable or offline.
//
// Threads: NetworkHealth's state belongs to the main executor; every public member is called
// there. Blocking probes run on the worker queue and their results come back to the main
// executor; delays run on the timer queue. Callbacks hold a weak token and do nothing once the
// object is gone (it is destroyed on the main thread).

#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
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

namespace Quorvane::Support {

enum class NetworkHealthState { good, unstable, offline };
const char* RawValue(NetworkHealthState state);

enum class HealthSource { link, udp, rendezvous, api }; // declaration order matters
const char* RawValue(HealthSource source);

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

class NetworkHealth {
public:
  struct Probes {
    std::function<bool()> stun;                     // blocking; true: a round trip came back
    std::function<bool(const std::string&)> health; // blocking; true: any HTTP answer
  };
  struct Environment {
    Platform::MainExecutor* main = nullptr;
    Platform::SerialQueue* worker = nullptr; // blocking probes
    Platform::SerialQueue* timers = nullptr; // the loop's delays
    Platform::Clock* clock = nullptr;
    Platform::PathMonitor* pathMonitor = nullptr;
    Platform::Settings* settings = nullptr;
    Probes probes;
    std::string builtInRendezvousHost;
    std::function<void(std::string_view)> log;
  };

  explicit NetworkHealth(Environment env);
  ~NetworkHealth();

  void Start(); // idempotent
  NetworkHealthState State() const { return state_; }
  void SetOnChange(std::function<void(NetworkHealthState)> onChange);
  nlohmann::json Banner() const;
  void SetUrgent(bool urgent, const std::string& reason);
  void Record(HealthSource source, bool ok);
  void Reevaluate();
  NetworkHealthTracker Tracker() const { return tracker_; }
  // "https://<host>/health" from the last rendezvous address, else the built-in host.
  std::string HealthAddress() const;

  // The hosts this build fixes for the health page and the public STUN server.
  static std::string BuiltInRendezvousHost();
  static std::string BuiltInStunHost();
  // The real probes: a STUN round trip to host:port and a GET of the health address (any HTTP
  // answer counts as success). The client must outlive the probes.
  static Probes DefaultProbes(Platform::HttpClient& http, std::string stunHost,
                              uint16_t stunPort = 3478);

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
  bool started_ = false;
};

} // namespace Quorvane::Support
