#pragma once
// The one way the app sends JSON requests over HTTPS to the maker's services (auth, machine
// management, portal). A request names the service, method, path, an optional JSON body, the
// bearer token and the trace id, and gets back the status, the body and whether anything
// answered. Every request also tells network health whether the services were reachable: an
// unanswered request (cancellations excepted) counts as an `api` failure.
//
// The three base origins are compiled in (CMake options QV_AUTH_ORIGIN, QV_MACHINE_ORIGIN,
// QV_PORTAL_ORIGIN); nothing at run time overrides them. Tests hand the lab's origins in through
// the Environment.
//
// Threads: Request blocks the calling thread for at most `timeout` and must not run on the main
// thread (debug builds assert it when the Environment names a main executor); run it on a worker
// (RunAccountTask). The health reports are posted to their main executor and never waited for.

#include "app/account/AccountLog.h"
#include "app/health/NetworkHealth.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/http/HttpClient.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Account {

using CancelHandle = std::shared_ptr<Platform::HttpCancellation>;

class ApiClient {
public:
  enum class Host { auth, machineManagement, portal };

  struct Origins {
    std::string auth, machineManagement, portal; // HTTPS origins without a trailing slash
    static Origins Compiled();
    const std::string& For(Host host) const;
  };

  struct Result {
    int status = 0;   // 0 when nothing answered
    std::string data; // the body bytes
    bool answered = false;
  };

  // Each request's outcome told to network health, on the main thread.
  struct HealthReports {
    Platform::Required<Health::NetworkHealth*> health;
    Platform::Required<Platform::MainExecutor*> main; // where the reports run
  };

  struct Environment {
    // Required by type: http, clock, log (designated initialisers in this order).
    Platform::Required<Platform::HttpClient*> http;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<LogSink> log;
    // None: no reports (the support portal's requests, which say nothing of this device's
    // network).
    std::optional<HealthReports> healthIfEnabled{};
    // The main thread, for debug builds' check that no request blocks it where the client
    // reports to no health (the reports' main executor is checked otherwise); none: unchecked.
    Platform::MainExecutor* optionalMainToStayOff = nullptr;
    Origins origins = Origins::Compiled();
  };

  static constexpr double kDefaultTimeout = 20;

  explicit ApiClient(Environment environment, double timeout = kDefaultTimeout);

  // Never throws. A body that cannot be encoded as JSON (text that is not UTF-8) is not sent:
  // the request is logged and answered as unanswered, without a health report.
  Result Request(const std::string& method, Host host, const std::string& path,
                 const std::optional<nlohmann::json>& body, std::string_view token,
                 const std::string& traceId, CancelHandle cancel = nullptr,
                 bool repeatable = false) const; // see Platform::HttpRequest::repeatable

  static std::string JoinUrl(const std::string& base, const std::string& path);
  // A new trace id: 32 lower-case hexadecimal digits from random bytes.
  static std::string NewTraceId();

  double Timeout() const { return timeout_; }
  const Environment& Env() const { return env_; }

private:
  void ReportReachable() const;
  void ReportUnreachable() const;
  void ReportRefused() const; // the service's host refused: not the network's fault
  void Report(bool ok) const; // to the network health, on the main thread
  Platform::MainExecutor* MainToStayOff() const;

  Environment env_;
  double timeout_;
};

} // namespace Quorvane::Account
