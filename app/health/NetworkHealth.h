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
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/network/PathMonitor.h"
#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <array>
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
//
// The device's own network is judged only on what says the device could not reach anything: a
// reply from any source (an answer, or a far host's refusal) shows that the network carried it, so
// failures older than the newest reply are no evidence against it. Failures of the service's own
// sources (its health page, its API) are evidence against the service, not the network: the
// network is called unstable only when a source that does not depend on the service (the link,
// the STUN exchange) failed as well.
struct NetworkHealthTracker {
  static constexpr double kWindow = 20.0;
  enum class Outcome { answered, failed, refused };
  struct Latest {
    double at = 0;
    Outcome outcome = Outcome::answered;
  };
  bool linkUp = true;
  std::optional<double> lastUnhealthyAt;
  std::vector<std::pair<double, HealthSource>> failures; // oldest first
  // Requests the far host refused (nothing listening there): the path to it works, so they are
  // no evidence against this device's network, only against the service. A later answer from
  // the same source takes its refusals back.
  std::vector<std::pair<double, HealthSource>> refusals; // oldest first
  // failures[0, repliedThrough) came before the newest reply from any source.
  size_t repliedThrough = 0;
  // The newest outcome of each source, by the source's value.
  std::array<std::optional<Latest>, 4> latest;

  // One report, applied without judging (Refresh judges): a probe pass notes both of its results
  // before the state is derived, so a failure beside an answer of the same pass is never judged
  // alone.
  void Note(HealthSource source, Outcome outcome, double now);
  std::vector<HealthSource> FailingSources(double now) const;
  // The sources that failed since the newest reply: what says nothing gets through.
  std::vector<HealthSource> UnansweredSources(double now) const;
  std::vector<HealthSource> RefusingSources(double now) const;
  NetworkHealthState Derived(double now) const;
  // The device's network is fine and two different sources found the service refusing.
  bool ServiceDown(double now) const;
  // Since `since`, a source of the service (its health page or its API) failed or refused and has
  // not answered since, while something replied within the window (the network carries replies).
  bool ServiceSilent(double since, double now) const;
  void Refresh(double now); // prunes, notes an unhealthy moment
  bool HadProblem(double since, double now) const;
};

// What one probe saw: an answer, a refusal from the far host, nothing at all, or nothing sent.
struct ProbeResult {
  bool ok = false;
  bool refused = false;
  ProbeResult(bool answered) : ok(answered) {} // NOLINT: a bare yes or no is a probe's answer
  static ProbeResult Refused() {
    ProbeResult r(false);
    r.refused = true;
    return r;
  }
  // The probe never left this device (its trusted certificates unreadable): no evidence at all.
  bool notSent = false;
  static ProbeResult NotSent() {
    ProbeResult r(false);
    r.notSent = true;
    return r;
  }
  explicit operator bool() const { return ok; }
};

// The eight error codes a failing local network can explain.
bool IsLocalNetworkCode(std::string_view code);

// The page's banner for a state: "state", and for a bad one "title" and "message". With the
// network good but the service refusing, the banner blames the service ("state" "service").
nlohmann::json NetworkHealthBanner(NetworkHealthState state, bool serviceDown = false);

class NetworkHealth {
public:
  struct Probes {
    std::function<ProbeResult()> stun;                     // blocking; ok: a round trip came back
    std::function<ProbeResult(const std::string&)> health; // blocking; ok: any HTTP answer
  };
  struct Environment {
    // Optional: probes (a probe left out counts as failing), builtInRendezvousHost.
    Platform::Required<Platform::MainExecutor*> main;  // also paces the probe loop
    Platform::Required<Platform::SerialQueue*> worker; // the blocking probes
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::PathMonitor*> pathMonitor;
    Platform::Required<Platform::Settings*> settings; // the last rendezvous address
    Probes probes;                                    // none: that probe counts as failing
    std::string builtInRendezvousHost;                // host[:port] of the health page
    // The reasons behind each change of state.
    Platform::RequiredFn<void(std::string_view)> log;
  };

  explicit NetworkHealth(Environment env);
  ~NetworkHealth();
  NetworkHealth(const NetworkHealth&) = delete;
  NetworkHealth& operator=(const NetworkHealth&) = delete;

  void Start(); // idempotent
  NetworkHealthState State() const { return state_; }
  // One handler, the shell's (it pushes the banner to the page).
  void SetOnChange(std::function<void(NetworkHealthState)> onChange);
  bool ServiceDown() const { return serviceDown_; }
  nlohmann::json Banner() const { return NetworkHealthBanner(state_, serviceDown_); }
  void SetUrgent(bool urgent, const std::string& reason);
  void Record(HealthSource source, bool ok);
  // The far host refused the request: the service is down, not this device's network.
  void RecordRefused(HealthSource source);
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
  bool serviceDown_ = false;
  std::function<void(NetworkHealthState)> onChange_; // also on a change of ServiceDown()
  NetworkHealthTracker tracker_;
  std::string lastInterface_;
  std::set<std::string> urgentReasons_;
  uint64_t generation_ = 0; // the running loop; a new number cancels the old loop
  Platform::TimerHandle next_;
  bool started_ = false;
};

} // namespace Quorvane::Health
