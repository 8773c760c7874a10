#pragma once
// The app's network-health object over a test's manual executor and fake clock, with a scripted
// path monitor, a worker queue nobody runs (the probes never report unless a test runs it) and
// settings in memory. Tests drive it as the program's inputs do: path updates and reports.
// Nothing runs at construction, so a test may still make any thread its main one.
//
// Threads: the test's thread, which is the manual executor's main one.

#include "app/health/NetworkHealth.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/testing/ScriptedPathMonitor.h"

namespace Quorvane::Health::Testing {

class TestNetworkHealth {
public:
  TestNetworkHealth(Platform::MainExecutor& main, Platform::Clock& clock) : main_(main) {
    NetworkHealth::Environment env{
        .main = &main,
        .worker = &worker,
        .clock = &clock,
        .pathMonitor = &monitor,
        .settings = &settings,
        .probes = {},
        .builtInRendezvousHost = "rendezvous.test",
        .log = [this](std::string_view line) { lines.emplace_back(line); }};
    health = std::make_unique<NetworkHealth>(std::move(env));
  }

  // A path update as the system's monitor gives it, handled on the main executor; the first one
  // starts the health object as the shell does (on the calling thread, the main one).
  void Link(bool up, const char* kind = "ethernet") {
    if (!monitor.Started()) {
      Settle();
      health->Start();
    }
    monitor.Push({up, kind});
    Settle();
  }
  // Two different sources failing now: unstable, and a problem since any earlier moment.
  void Trouble() {
    health->Record(HealthSource::udp, false);
    health->Record(HealthSource::rendezvous, false);
  }

  NetworkHealth& operator*() { return *health; }
  NetworkHealth* operator->() { return health.get(); }
  NetworkHealth* Get() { return health.get(); }

  Platform::ManualSerialQueue worker;
  Platform::ScriptedPathMonitor monitor;
  Platform::MemorySettings settings;
  std::vector<std::string> lines;
  std::unique_ptr<NetworkHealth> health;

private:
  // Runs what the path monitor posted. On a GLib executor the caller's loop runs it.
  void Settle() {
    if (auto* manual = dynamic_cast<Platform::ManualExecutor*>(&main_))
      manual->RunPending();
  }
  Platform::MainExecutor& main_;
};

} // namespace Quorvane::Health::Testing
