#pragma once
// What the accounts code needs of the network-health tracker: a list of recent failures by source,
// whether the link is up, and a health state derived from them. The diagnostics subsystem owns the
// full tracker (probing, urgency); BasicNetworkHealth is the least of it, enough for the API
// client's reports and for tests.
//
// Threads: main thread only.

#include <functional>
#include <optional>
#include <vector>

namespace Quorvane::Account {

enum class NetworkHealthState { good, unstable, offline };
const char* NetworkHealthStateText(NetworkHealthState state);

struct NetworkHealthTracker {
  enum class Source { link, udp, rendezvous, api };
  struct Failure {
    double at = 0; // seconds since 1970
    Source source = Source::api;
  };
  static constexpr double kWindowSeconds = 20;

  bool linkUp = true;
  std::vector<Failure> failures;
  std::optional<double> lastUnhealthyAt;

  // Offline without a link; unstable with two or more failures in the window before `now`.
  NetworkHealthState Derive(double now) const;
  // Drops failures older than the window and stamps lastUnhealthyAt when not good.
  void Refresh(double now);
  bool HadProblem(double since, double now) const;
  size_t FailuresFrom(Source source) const;
};

class NetworkHealth {
public:
  virtual ~NetworkHealth() = default;
  virtual NetworkHealthTracker& Tracker() = 0;
  // Derives the state from the tracker; stores it and tells the change handler when it changed.
  virtual void Reevaluate(double now) = 0;
  virtual NetworkHealthState State() const = 0;
};

class BasicNetworkHealth final : public NetworkHealth {
public:
  NetworkHealthTracker& Tracker() override { return tracker_; }
  void Reevaluate(double now) override;
  NetworkHealthState State() const override { return state_; }

  std::function<void(NetworkHealthState)> onChange;
  size_t reevaluations = 0; // for tests

private:
  NetworkHealthTracker tracker_;
  NetworkHealthState state_ = NetworkHealthState::good;
};

} // namespace Quorvane::Account
