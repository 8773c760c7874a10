#pragma once
// The program's one network-health object, made once for the run over the system's path monitor,
// a worker for the blocking probes and the probes' targets: this build's fixed hosts, or in a lab
// run the lab's STUN server and rendezvous service named by the lab config, as every other
// service address of that run. The account side (its API client and connect flows), the shell
// (through the account side's Fill) and the overlays (the reconnect overlay's words) all get this
// one object; it follows the stream session's connection state itself.
//
// Threads: main thread; the probes run on the worker.

#include "app/entry/ProgramAccounts.h"
#include "app/health/NetworkHealth.h"
#include "app/stream/session/StreamManager.h"
#include "app/support/NetworkHealthProbes.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Entry {

class ProgramHealth {
public:
  struct Environment {
    // The system's monitor, clock or settings filled in by the part would watch the real network
    // behind a test's back: the program hands each over.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::HttpClient*> http; // the health page's requests
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::Settings*> settings;
    Platform::Required<Platform::PathMonitor*> pathMonitor; // the system's (GIO) in the program
    Support::ProbeTargets targets = Support::BuiltInProbeTargets();
    Platform::RequiredFn<void(std::string_view)> log;
  };

  explicit ProgramHealth(Environment env);
  ~ProgramHealth();
  ProgramHealth(const ProgramHealth&) = delete;
  ProgramHealth& operator=(const ProgramHealth&) = delete;

  Health::NetworkHealth& Get() { return *health_; }
  // Follows the stream session's connection: the probes hurry ("reconnect" urgency) while it is
  // reconnecting. Once, when the session is made; each change reaches the health a turn of the
  // main loop after it is set, as every watcher of the session's state hears it.
  void FollowSession(Platform::Observable<Stream::ConnectionState>& state);

private:
  std::unique_ptr<Platform::ThreadSerialQueue> worker_;
  std::unique_ptr<Health::NetworkHealth> health_;
  Platform::Subscription session_;
};

// Where the probes go in a lab run: the lab config's "stunEndpoint" (host:port) and the host and
// port of its first rendezvous address. None, with the reason in `error`, when the text lacks
// either.
std::optional<Support::ProbeTargets> LabProbeTargets(const std::string& configText,
                                                     std::string* error);

} // namespace Quorvane::Entry
