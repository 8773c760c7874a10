/*
 * Turns a list of timestamped failures and a link flag into a health state. Derive works the state
 * out afresh on each call, and Refresh, HadProblem and Reevaluate build on it. Reevaluate keeps
 * the last state, so its handler hears of changes only.
 */
#include "app/account/NetworkHealth.h"

#include <algorithm>

namespace Quorvane::Account {

const char* NetworkHealthStateText(NetworkHealthState state) {
  switch (state) {
  case NetworkHealthState::good:
    return "good";
  case NetworkHealthState::unstable:
    return "unstable";
  case NetworkHealthState::offline:
    return "offline";
  }
  return "good";
}

NetworkHealthState NetworkHealthTracker::Derive(double now) const {
  if (!linkUp)
    return NetworkHealthState::offline;
  size_t recent = std::count_if(failures.begin(), failures.end(),
                                [&](const Failure& f) { return f.at >= now - kWindowSeconds; });
  return recent >= 2 ? NetworkHealthState::unstable : NetworkHealthState::good;
}

void NetworkHealthTracker::Refresh(double now) {
  // The exact opposite of Derive's test: at now = 100 a failure at 80 still counts and stays, one
  // at 79.9 goes.
  std::erase_if(failures, [&](const Failure& f) { return f.at < now - kWindowSeconds; });
  if (Derive(now) != NetworkHealthState::good)
    lastUnhealthyAt = now;
}

bool NetworkHealthTracker::HadProblem(double since, double now) const {
  return Derive(now) != NetworkHealthState::good || (lastUnhealthyAt && *lastUnhealthyAt >= since);
}

size_t NetworkHealthTracker::FailuresFrom(Source source) const {
  // There is no time test here, so old failures count until Refresh drops them.
  return std::count_if(failures.begin(), failures.end(),
                       [&](const Failure& f) { return f.source == source; });
}

void BasicNetworkHealth::Reevaluate(double now) {
  ++reevaluations;
  NetworkHealthState derived = tracker_.Derive(now);
  if (derived == state_)
    return;
  // Stored before the handler runs, so a handler that asks State() gets the new state.
  state_ = derived;
  if (onChange)
    onChange(state_);
}

} // namespace Quorvane::Account
