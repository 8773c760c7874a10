#include "app/health/NetworkHealth.h"

#include <algorithm>
#include <cassert>
#include <thread>

namespace Quorvane::Health {

const char* RawValue(NetworkHealthState state) {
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

const char* RawValue(HealthSource source) {
  switch (source) {
  case HealthSource::link:
    return "link";
  case HealthSource::udp:
    return "udp";
  case HealthSource::rendezvous:
    return "rendezvous";
  case HealthSource::api:
    return "api";
  }
  return "api";
}

namespace {
bool IsServiceSource(HealthSource source) {
  return source == HealthSource::rendezvous || source == HealthSource::api;
}

std::vector<HealthSource> SourcesWithin(const std::vector<std::pair<double, HealthSource>>& list,
                                        size_t from, double now, double window) {
  std::set<HealthSource> sources;
  for (size_t i = from; i < list.size(); ++i)
    if (now - list[i].first <= window)
      sources.insert(list[i].second);
  return {sources.begin(), sources.end()};
}
} // namespace

void NetworkHealthTracker::Note(HealthSource source, Outcome outcome, double now) {
  latest[static_cast<size_t>(source)] = Latest{now, outcome};
  switch (outcome) {
  case Outcome::failed:
    failures.emplace_back(now, source);
    return;
  case Outcome::answered:
    std::erase_if(refusals, [source](const auto& r) { return r.second == source; });
    break;
  case Outcome::refused:
    refusals.emplace_back(now, source);
    break;
  }
  repliedThrough = failures.size(); // the network carried this reply
}

std::vector<HealthSource> NetworkHealthTracker::FailingSources(double now) const {
  return SourcesWithin(failures, 0, now, kWindow);
}

std::vector<HealthSource> NetworkHealthTracker::UnansweredSources(double now) const {
  return SourcesWithin(failures, std::min(repliedThrough, failures.size()), now, kWindow);
}

std::vector<HealthSource> NetworkHealthTracker::RefusingSources(double now) const {
  return SourcesWithin(refusals, 0, now, kWindow);
}

bool NetworkHealthTracker::ServiceDown(double now) const {
  return Derived(now) == NetworkHealthState::good && RefusingSources(now).size() >= 2;
}

bool NetworkHealthTracker::ServiceSilent(double since, double now) const {
  bool silent = false, replied = false;
  for (size_t i = 0; i < latest.size(); ++i) {
    const std::optional<Latest>& l = latest[i];
    if (!l || now - l->at > kWindow)
      continue;
    replied = replied || l->outcome != Outcome::failed;
    silent = silent || (IsServiceSource(static_cast<HealthSource>(i)) &&
                        l->outcome != Outcome::answered && l->at >= since);
  }
  return silent && replied;
}

NetworkHealthState NetworkHealthTracker::Derived(double now) const {
  if (!linkUp)
    return NetworkHealthState::offline;
  std::vector<HealthSource> unanswered = UnansweredSources(now);
  bool beyondService = std::any_of(unanswered.begin(), unanswered.end(),
                                   [](HealthSource s) { return !IsServiceSource(s); });
  return unanswered.size() >= 2 && beyondService ? NetworkHealthState::unstable
                                                 : NetworkHealthState::good;
}

void NetworkHealthTracker::Refresh(double now) {
  size_t kept = 0, keptBeforeReply = 0;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (now - failures[i].first > kWindow)
      continue;
    keptBeforeReply += i < repliedThrough ? 1 : 0;
    failures[kept++] = failures[i];
  }
  failures.resize(kept);
  repliedThrough = keptBeforeReply;
  refusals.erase(std::remove_if(refusals.begin(), refusals.end(),
                                [now](const auto& f) { return now - f.first > kWindow; }),
                 refusals.end());
  if (Derived(now) != NetworkHealthState::good)
    lastUnhealthyAt = now;
}

bool NetworkHealthTracker::HadProblem(double since, double now) const {
  if (Derived(now) != NetworkHealthState::good)
    return true;
  return lastUnhealthyAt && *lastUnhealthyAt >= since;
}

nlohmann::json NetworkHealthBanner(NetworkHealthState state, bool serviceDown) {
  if (state == NetworkHealthState::good && serviceDown)
    return {{"state", "service"},
            {"title", "Quorvane isn't answering"},
            {"message", "This device's network is working, but Quorvane's service refused to "
                        "answer. The problem is on Quorvane's side: wait a few minutes and try "
                        "again."}};
  nlohmann::json banner = {{"state", RawValue(state)}};
  if (state == NetworkHealthState::unstable) {
    banner["title"] = "This device's network connection is unstable";
    banner["message"] = "Connecting may fail until it recovers.";
  } else if (state == NetworkHealthState::offline) {
    banner["title"] = "This device is offline";
    banner["message"] = "Connect it to the internet to use Quorvane.";
  }
  return banner;
}

bool IsLocalNetworkCode(std::string_view code) {
  for (std::string_view c : {"host_unreachable", "stream_no_video", "timeout", "network",
                             "internal", "relay_unavailable", "auth_timeout", "transport_closed"})
    if (code == c)
      return true;
  return false;
}

NetworkHealth::NetworkHealth(Environment env) : env_(std::move(env)) {}

NetworkHealth::~NetworkHealth() {
  next_.Cancel();
  if (started_)
    env_.pathMonitor->Stop();
}

void NetworkHealth::AssertMain() const {
  assert(env_.main->IsMainThread());
}

void NetworkHealth::SetOnChange(std::function<void(NetworkHealthState)> onChange) {
  AssertMain();
  onChange_ = std::move(onChange);
}

void NetworkHealth::Start() {
  AssertMain();
  if (started_)
    return;
  started_ = true;
  std::weak_ptr<int> alive = alive_;
  env_.pathMonitor->Start([this, alive](const Platform::NetworkPath& path) {
    env_.main->Post([this, alive, path] {
      if (alive.lock())
        OnPathUpdate(path);
    });
  });
  RestartProbing();
}

void NetworkHealth::SetUrgent(bool urgent, const std::string& reason) {
  AssertMain();
  bool wasEmpty = urgentReasons_.empty();
  if (urgent)
    urgentReasons_.insert(reason);
  else
    urgentReasons_.erase(reason);
  if (wasEmpty != urgentReasons_.empty())
    RestartProbing();
}

void NetworkHealth::Record(HealthSource source, bool ok) {
  AssertMain();
  double now = env_.clock->WallSeconds();
  using O = NetworkHealthTracker::Outcome;
  tracker_.Note(source, ok ? O::answered : O::failed, now);
  tracker_.Refresh(now);
  Reevaluate();
}

void NetworkHealth::RecordRefused(HealthSource source) {
  AssertMain();
  double now = env_.clock->WallSeconds();
  tracker_.Note(source, NetworkHealthTracker::Outcome::refused, now);
  tracker_.Refresh(now);
  Reevaluate();
}

void NetworkHealth::Reevaluate() {
  double now = env_.clock->WallSeconds();
  NetworkHealthState derived = tracker_.Derived(now);
  bool serviceDown = tracker_.ServiceDown(now);
  if (serviceDown != serviceDown_) {
    serviceDown_ = serviceDown;
    std::string line = serviceDown ? "[NetHealth] the network is fine; the service refuses:"
                                   : "[NetHealth] the service answers again";
    if (serviceDown)
      for (HealthSource source : tracker_.RefusingSources(now))
        line += std::string(" ") + RawValue(source);
    env_.log(line);
    if (derived == state_) {
      if (onChange_)
        onChange_(state_);
      return;
    }
  }
  if (derived == state_)
    return;
  state_ = derived;
  std::string line = std::string("[NetHealth] state=") + RawValue(state_);
  std::vector<HealthSource> failing = tracker_.FailingSources(now);
  for (size_t i = 0; i < failing.size(); ++i)
    line += (i == 0 ? " failing=" : ",") + std::string(RawValue(failing[i]));
  env_.log(line);
  if (onChange_)
    onChange_(state_);
}

void NetworkHealth::OnPathUpdate(const Platform::NetworkPath& path) {
  bool changed = path.satisfied && !lastInterface_.empty() && lastInterface_ != path.interfaceKind;
  if (path.satisfied)
    lastInterface_ = path.interfaceKind;
  tracker_.linkUp = path.satisfied;
  double now = env_.clock->WallSeconds();
  if (changed) {
    tracker_.failures.emplace_back(now, HealthSource::link);
    tracker_.Refresh(now);
    env_.log("[NetHealth] network changed to " + path.interfaceKind);
  } else {
    tracker_.Refresh(now);
  }
  Reevaluate();
}

namespace {
bool AllOf(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The host of a rendezvous address, with its port when it names one (the lab's services listen
// on ports of their own), when it is a plain host name or address.
std::string HostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return {};
  std::string authority =
      url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
  if (size_t at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  std::string host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos ||
        !AllOf(authority.substr(1, close - 1), "0123456789abcdefABCDEF:."))
      return {};
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return {};
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!AllOf(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"))
      return {};
  } else if (!AllOf(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-")) {
    return {};
  }
  if (port.empty() || port == "443")
    return host;
  if (!AllOf(port, "0123456789") || port.size() > 5)
    return {};
  return host + ":" + port;
}
} // namespace

std::string NetworkHealth::HealthAddress() const {
  std::string host;
  if (std::optional<std::string> saved = env_.settings->GetString("quorvane.lastRendezvousUrl")) {
    size_t start = 0;
    while (start <= saved->size()) {
      size_t bar = saved->find('|', start);
      std::string piece =
          saved->substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (!piece.empty()) {
        host = HostOf(piece);
        break;
      }
      if (bar == std::string::npos)
        break;
      start = bar + 1;
    }
  }
  if (host.empty())
    host = env_.builtInRendezvousHost;
  return "https://" + host + "/health";
}

void NetworkHealth::RestartProbing() {
  ++generation_; // ends the running loop, also a pass whose probes are still out
  next_.Cancel();
  if (!started_)
    return;
  LoopStep(generation_);
}

void NetworkHealth::LoopStep(uint64_t generation) {
  if (generation != generation_)
    return;
  if (!tracker_.linkUp) {
    ScheduleNext(generation);
    return;
  }
  std::string address = HealthAddress();
  std::weak_ptr<int> alive = alive_;
  Probes probes = env_.probes;
  Platform::MainExecutor* main = env_.main;
  env_.worker->Post([this, alive, probes, address, generation, main] {
    ProbeResult stunResult(false);
    std::thread stun([&] {
      if (probes.stun)
        stunResult = probes.stun();
    });
    ProbeResult healthResult = probes.health ? probes.health(address) : ProbeResult(false);
    stun.join();
    main->Post([this, alive, generation, stunResult, healthResult] {
      if (!alive.lock() || generation != generation_)
        return;
      // One pass is one look at the network: both results are noted before it is judged.
      double now = env_.clock->WallSeconds();
      using O = NetworkHealthTracker::Outcome;
      // Its failures go first: a reply in the same pass shows the network carried something.
      auto note = [this, now](HealthSource source, ProbeResult result, bool failures) {
        O outcome = result.refused ? O::refused : result.ok ? O::answered : O::failed;
        if (!result.notSent && (outcome == O::failed) == failures)
          tracker_.Note(source, outcome, now);
      };
      for (bool failures : {true, false}) {
        note(HealthSource::udp, stunResult, failures);
        note(HealthSource::rendezvous, healthResult, failures);
      }
      tracker_.Refresh(now);
      Reevaluate();
      ScheduleNext(generation);
    });
  });
}

void NetworkHealth::ScheduleNext(uint64_t generation) {
  auto delay = std::chrono::milliseconds(urgentReasons_.empty() ? 15000 : 3000);
  // The handle is ours: dropping it with this object or a restart cancels the wait.
  next_ = env_.main->PostAfter(delay, [this, generation] { LoopStep(generation); });
}

} // namespace Quorvane::Health
