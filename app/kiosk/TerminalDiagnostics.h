#pragma once
// The terminal's network test: for each service, resolve its host, open a TCP connection to the
// chosen address and, for the web services, make one HTTPS request. Failures show only inside the
// check records; the run itself always answers "ok" true.
//
// Threads: the blocking checks run on the caller's thread; run them off the main thread.

#include "platform/core/MainExecutor.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct DiagnosticsTarget {
  std::string host;
  int port = 443;
  bool https = false;
};

struct ResolvedAddress {
  int family = 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;
};

struct CheckOutcome {
  bool ok = false;
  int64_t ms = 0;
  std::string detail;
};

struct Resolution {
  CheckOutcome outcome;
  std::optional<ResolvedAddress> chosen; // the first IPv4 address, else the first one
};

Resolution ResolveHost(const std::string& host, int port);
CheckOutcome ConnectTo(const ResolvedAddress& address,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The HTTPS request of a web service: ok for any HTTP status, detail "HTTP <status>".
using HttpsProbe = std::function<CheckOutcome(const std::string& host)>;

// The records of one target, in the order "dns", "tcp", "https".
nlohmann::json
CheckTarget(const DiagnosticsTarget& target, const HttpsProbe& probe,
            std::chrono::milliseconds connectLimit = std::chrono::milliseconds(5000));

// The rendezvous target from the last rendezvous address, else the default host on 9443.
DiagnosticsTarget RendezvousTarget(const std::string& lastRendezvousUrl,
                                   const std::string& defaultHost);

// One run: every target checked at the same time, the records joined in target order, and the
// line "[Terminal] diagnostics: <passed>/<total> passed" logged. Blocks until the slowest target.
nlohmann::json
RunDiagnostics(const std::vector<DiagnosticsTarget>& targets, const HttpsProbe& probe,
               const std::function<void(const std::string&)>& log,
               std::chrono::milliseconds connectLimit = std::chrono::milliseconds(5000));

class TerminalSettings;
// Serves "diagnostics": the run goes on a thread of its own, and the reply, with "supportCode"
// set to the device support code, comes back through `main` (which must outlive the run).
void ServeDiagnostics(TerminalSettings& settings, Platform::MainExecutor& main,
                      std::function<std::vector<DiagnosticsTarget>()> targets, HttpsProbe probe,
                      std::function<std::string()> supportCode,
                      std::function<void(const std::string&)> log);

} // namespace Quorvane::Kiosk
