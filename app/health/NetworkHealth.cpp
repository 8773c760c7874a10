#include "app/health/NetworkHealth.h"

#include "platform/core/Collaborators.h"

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

std::vector<HealthSource> NetworkHealthTracker::FailingSources(double now) const {
  std::set<HealthSource> sources;
  for (const auto& [at, source] : failures)
    if (now - at <= kWindow)
      sources.insert(source);
  return {sources.begin(), sources.end()};
}

std::vector<HealthSource> NetworkHealthTracker::RefusingSources(double now) const {
  std::set<HealthSource> sources;
  for (const auto& [at, source] : refusals)
    if (now - at <= kWindow)
      sources.insert(source);
  return {sources.begin(), sources.end()};
}

bool NetworkHealthTracker::ServiceDown(double now) const {
  return Derived(now) == NetworkHealthState::good && RefusingSources(now).size() >= 2;
}

NetworkHealthState NetworkHealthTracker::Derived(double now) const {
  if (!linkUp)
    return NetworkHealthState::offline;
  return FailingSources(now).size() >= 2 ? NetworkHealthState::unstable : NetworkHealthState::good;
}

void NetworkHealthTracker::Refresh(double now) {
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [now](const auto& f) { return now - f.first > kWindow; }),
                 failures.end());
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

namespace {
NetworkHealth::Environment Checked(NetworkHealth::Environment env) {
  Platform::RequireCollaborators("health monitor", {{"main", env.main != nullptr},
                                                    {"worker", env.worker != nullptr},
                                                    {"clock", env.clock != nullptr},
                                                    {"pathMonitor", env.pathMonitor != nullptr},
                                                    {"settings", env.settings != nullptr},
                                                    {"log", static_cast<bool>(env.log)}});
  return env;
}
} // namespace

NetworkHealth::NetworkHealth(Environment env) : env_(Checked(std::move(env))) {}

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
  if (!ok)
    tracker_.failures.emplace_back(now, source);
  else
    std::erase_if(tracker_.refusals, [source](const auto& r) { return r.second == source; });
  tracker_.Refresh(now);
  Reevaluate();
}

void NetworkHealth::RecordRefused(HealthSource source) {
  AssertMain();
  double now = env_.clock->WallSeconds();
  tracker_.refusals.emplace_back(now, source);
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
      auto record = [this](HealthSource source, ProbeResult result) {
        if (result.notSent)
          return;
        if (result.refused)
          RecordRefused(source);
        else
          Record(source, result.ok);
      };
      record(HealthSource::udp, stunResult);
      record(HealthSource::rendezvous, healthResult);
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
