#pragma once
// What the support code needs of the app shell and of the accounts layer, as small interfaces
// that those layers implement (tests use fakes). The texts of the shared replies live here.

#include "base/WipingAllocator.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Support {

// The token is a secret: every copy zeroes it when it ends.
struct SupportSession {
  ~SupportSession() { WipeString(accessToken); }

  std::string accessToken;
  std::string email;   // the user record's e-mail, or empty
  std::string userKey; // stable per-user key
};

struct MachineInfo {
  std::string machineUuid, name, siteName;
};

// ApiClient's answer: no response gives status 0, an empty body and reached false.
struct ApiResult {
  int status = 0;
  std::string body;
  bool reached = false;
};

// ApiClient.request against the portal: bearer token (none when empty), trace id (none when
// empty), a JSON body or none, and a time-out. Blocks its caller.
class PortalApi {
public:
  virtual ~PortalApi() = default;
  virtual ApiResult Request(const std::string& method, const std::string& path,
                            const std::string& token, const std::string& traceId,
                            const std::optional<nlohmann::json>& body, double timeoutSeconds) = 0;
};

// The app shell and the session store, as the support code uses them. Callable from any thread.
class SupportShell {
public:
  virtual ~SupportShell() = default;
  virtual std::optional<SupportSession> CurrentSession() = 0; // an expired one counts as none
  virtual void ClearSession() = 0;
  virtual void Emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual std::string SupportCode() = 0;
  virtual nlohmann::json AppInfo() = 0;
  virtual std::string ActiveMachineUuid() = 0;
  virtual std::vector<MachineInfo> LastMachines() = 0;
  virtual nlohmann::json RunDiagnostics() = 0; // the diagnostics report; blocks
  virtual void OpenSupportReport(const std::string& reference) = 0;
};

inline constexpr char kUnreachableText[] =
    "Couldn't reach Quorvane. Check your connection and try again.";
inline constexpr char kExpiredText[] = "Your sign-in has expired. Please sign in again.";

// Clears the stored session, tells the page, and gives the expired sign-in reply.
nlohmann::json ExpiredSignInReply(SupportShell& shell);
// None for a 2xx status; otherwise the reply for the page (401 signs out).
std::optional<nlohmann::json> RequestFailureReply(SupportShell& shell, const ApiResult& result);
// "/api/bugs/mine/<reference, percent-encoded>/<suffix>", none for an empty reference.
std::optional<std::string> MyReportPath(const std::string& reference, const std::string& suffix);
// A random UUID's 32 lower-case hex digits.
std::string NewTraceId(const std::function<void(uint8_t*, size_t)>& random);

} // namespace Quorvane::Support
