/*
 * In-memory doubles of the two interfaces, which record what they are asked and answer from fields
 * the test sets. The session hook and the route handlers run inside the call, on the caller's
 * thread, so a test can act in the middle of an operation. Nothing is locked, so a fake is to be
 * used from one thread at a time.
 */
#pragma once
// Fakes of the shell and the portal API for the support tests.

#include "app/support/SupportServices.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace Quorvane::Support::Testing {

class FakeShell final : public SupportShell {
public:
  std::optional<SupportSession> session = SupportSession{"tok-1", "user@example.test", "user-1"};
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> opened;
  std::string activeMachine;
  std::vector<MachineInfo> machines;
  nlohmann::json diagnostics = {{"ok", true}, {"rows", {{{"id", "version"}}}}};
  int diagnosticsRuns = 0;
  int clears = 0;
  std::function<void()> onCurrentSession; // runs while the session is being read

  std::optional<SupportSession> CurrentSession() override {
    // Runs before the copy is taken, so a session set by the hook is returned by this same read.
    if (onCurrentSession)
      onCurrentSession();
    return session;
  }
  void ClearSession() override {
    session.reset();
    ++clears;
  }
  void Emit(const std::string& event, const nlohmann::json& payload) override {
    events.emplace_back(event, payload);
  }
  std::string SupportCode() override { return "QRV-ABCD-EF01"; }
  nlohmann::json AppInfo() override {
    return {{"version", "2026-10-15-0001"}, {"platform", "Linux"}};
  }
  std::string ActiveMachineUuid() override { return activeMachine; }
  std::vector<MachineInfo> LastMachines() override { return machines; }
  nlohmann::json RunDiagnostics() override {
    ++diagnosticsRuns;
    return diagnostics;
  }
  void OpenSupportReport(const std::string& reference) override { opened.push_back(reference); }
};

struct PortalCall {
  std::string method, path, token, traceId;
  std::optional<nlohmann::json> body;
  double timeout = 0;
};

class FakePortal final : public PortalApi {
public:
  using Handler = std::function<ApiResult(const PortalCall&)>;
  std::vector<PortalCall> calls;
  std::map<std::string, Handler> routes; // "METHOD path"

  void Route(const std::string& key, ApiResult result) {
    routes[key] = [result](const PortalCall&) { return result; };
  }
  ApiResult Request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& traceId, const std::optional<nlohmann::json>& body,
                    double timeout) override {
    PortalCall call{method, path, token, traceId, body, timeout};
    // Recorded before the lookup, so unrouted requests count as well. The handler gets the local
    // copy, since a nested Request may reallocate calls.
    calls.push_back(call);
    auto it = routes.find(method + " " + path);
    // The key must match exactly; anything else looks like a portal that could not be reached.
    if (it == routes.end())
      return {};
    return it->second(call);
  }
};

// Sets reached, so a 500 counts as an answer and not as a lost connection.
inline ApiResult Answer(int status, std::string body = "{}") {
  return {status, std::move(body), true};
}

} // namespace Quorvane::Support::Testing
