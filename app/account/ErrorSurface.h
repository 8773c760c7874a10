#pragma once
// What the user sees for a failed connect attempt: a snake_case error code turned into a title,
// a message, a retry label, a severity and the presentation flags the web UI reads, with the
// attempt's trace and session ids and a plain-text summary for support.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Account {

enum class ErrorSeverity { advisory, normal, alarming };
const char* ErrorSeverityText(ErrorSeverity severity);
std::optional<ErrorSeverity> ErrorSeverityFromText(std::string_view text); // exact

struct ErrorSurface {
  std::string code, title, message, retryLabel;
  ErrorSeverity severity = ErrorSeverity::normal;
  bool suppressed = false;
  bool showRetry = false;
  bool showSupportContact = false;
  bool triggersReauth = false;
  bool rendersAsOfflineState = false;
  bool showTraceId = false;
  bool showCopyButton = false;
  std::string traceId, sessionId;

  // The catalogue: the surface for any code (unknown codes, the empty one included, get the
  // default entry with `code` kept as given).
  static ErrorSurface ForCode(const std::string& code, const std::string& traceId = {},
                              const std::string& sessionId = {});
  // For a code the broker session request returned: five codes are worded for that stage.
  static ErrorSurface ForAuthorisation(const std::string& code, const std::string& traceId = {},
                                       const std::string& sessionId = {});
  static ErrorSurface Maintenance(const std::string& message, const std::string& traceId = {});

  nlohmann::json Dictionary() const; // fifteen entries, for the web UI
  std::string CopyText() const;
};

} // namespace Quorvane::Account
