/*
 * Turns an error code into a filled-in ErrorSurface by table lookup. ForCode scans kCatalogue and
 * falls back to kDefault; ForAuthorisation tries its own smaller table first and hands the
 * remaining codes to ForCode; Maintenance builds its row on the spot. All three finish in FromRow,
 * which copies the wording and expands the flag bits into separate bools. The tables are constant,
 * so the functions share no mutable state and can be called in any order. Dictionary and CopyText
 * then read the finished surface and change nothing.
 */
#include "app/account/ErrorSurface.h"

#include <initializer_list>

namespace Quorvane::Account {

namespace {
// Each value is its own bit, so a row can combine them with | into a plain unsigned. A new flag
// needs the next free bit (128) and a matching line in FromRow, otherwise rows can set it without
// effect.
enum Flag : unsigned {
  kSuppressed = 1,
  kRetry = 2,
  kSupport = 4,
  kReauth = 8,
  kOffline = 16,
  kTrace = 32,
  kCopy = 64,
};

struct Row {
  // The list only points at its strings' backing array, which lives as long as the row because the
  // row is brace-initialised in place. Assigning a new braced list to this member later would
  // leave it pointing at a dead array.
  std::initializer_list<const char*> codes;
  const char* title;
  const char* message;
  // The label is independent of kRetry: "not_assigned" carries "Try again" but has no kRetry, so
  // showRetry stays false.
  const char* retryLabel;
  ErrorSeverity severity;
  unsigned flags;
};

// 2 + 32 + 64 = 98: retry, trace id and copy button.
constexpr unsigned kUsual = kRetry | kTrace | kCopy;

// Has no codes, so no lookup can match it; ForCode reaches it only after the whole catalogue has
// failed to match.
const Row kDefault = {{},
                      "Couldn't connect",
                      "Couldn't connect to this machine. Try again, and contact support if it "
                      "keeps happening.",
                      "Try again",
                      ErrorSeverity::normal,
                      kUsual};

// The scan stops at the first match, so a code listed in two rows would only ever use the earlier
// one. Codes that share a row share everything except the code itself, which FromRow takes from
// the caller. A suppressed row leaves its texts as "" rather than null, because FromRow assigns
// them to std::string.
const Row kCatalogue[] = {
    {{"token_invalid", "token_expired", "token_replayed"},
     "Please sign in again",
     "Your sign-in has expired. Signing you in now.",
     "Sign in",
     ErrorSeverity::normal,
     kRetry | kReauth},
    {{"target_mismatch", "tenant_mismatch", "cert_tenant_mismatch"},
     "Machine assignment problem",
     "Something's wrong with this machine's assignment. Contact support.",
     "Try again",
     ErrorSeverity::normal,
     kRetry | kSupport | kTrace | kCopy},
    {{"not_assigned"},
     "Machine not assigned",
     "This machine isn't assigned to your account. Contact your administrator.",
     "Try again",
     ErrorSeverity::normal,
     kTrace | kCopy},
    {{"session_pass_refused"},
     "Connection not authorised",
     "This connection isn't authorised. Contact your administrator.",
     "Try again",
     ErrorSeverity::normal,
     kTrace | kCopy},
    {{"service_unavailable"},
     "Couldn't connect",
     "Quorvane couldn't authorise this connection. Try again, and contact support if it keeps "
     "happening.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"network"},
     "Couldn't reach Quorvane",
     "Check your network connection and try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"timeout"},
     "Couldn't connect",
     "The connection didn't complete in time. Try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"stream_no_video"},
     "Couldn't connect",
     "Connected to this machine, but its desktop didn't appear. Try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"device_network"},
     "This device's network connection dropped",
     "Check this device's internet connection, then try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"device_offline"},
     "This device is offline",
     "Connect this device to the internet, then try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"host_offline"},
     "Machine is off",
     "This machine is powered off.",
     "Power on and connect",
     ErrorSeverity::advisory,
     kOffline},
    {{"cert_cn_mismatch", "binding_failed"},
     "This machine could not be verified",
     "This machine could not be verified. Do not enter credentials. Contact support.",
     "",
     ErrorSeverity::alarming,
     kSupport | kTrace | kCopy},
    {{"relay_unavailable"}, "", "", "", ErrorSeverity::advisory, kSuppressed},
    {{"cert_untrusted", "cert_unexpected", "cert_expired"},
     "Couldn't verify this machine's certificate",
     "This machine's certificate was not accepted. Try again, and contact support if it keeps "
     "happening.",
     "Try again",
     ErrorSeverity::alarming,
     kRetry | kSupport | kTrace | kCopy},
    {{"host_unreachable"},
     "Couldn't reach this machine",
     "This machine is registered but isn't answering. You can try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"bad_version"},
     "Update required",
     "This version of Quorvane is too old to connect. Update and try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"rate_limited"},
     "Too many attempts",
     "Too many connection attempts. Wait a moment and try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"draining"},
     "Couldn't connect",
     "Quorvane is moving your connection to another server. Try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"auth_timeout"},
     "Couldn't connect",
     "The connection to Quorvane timed out. Try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"client_update_required"},
     "Update required",
     "This version of Quorvane can't connect to this machine. Update and try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
    {{"trust_unverifiable"},
     "Couldn't verify this machine",
     "Quorvane couldn't confirm the certificate authorities for this machine's organisation are "
     "current. Try again, and contact support if it keeps happening.",
     "Try again",
     ErrorSeverity::normal,
     kRetry | kSupport | kTrace | kCopy},
    {{"cap_required"},
     "Update required",
     "This machine requires a newer client than the one you're running. Update and try again.",
     "Try again",
     ErrorSeverity::normal,
     kUsual},
};

// Holds only what differs between these rows. The label, severity, trace id and copy button are
// the same for all of them and are filled in by ForAuthorisation.
struct AuthorisationRow {
  const char* code;
  const char* title;
  const char* message;
  bool retry;
};

// Each of these codes also has a catalogue row that behaves differently. "token_expired" starts a
// new sign-in there but only offers a retry here, "relay_unavailable" is suppressed there but
// shown here, and "host_offline" loses its power-on label and offline state. Removing a row here
// therefore changes behaviour as well as wording.
const AuthorisationRow kAuthorisation[] = {
    {"token_invalid", "Connection not authorised",
     "This connection isn't authorised. Contact your administrator.", false},
    {"token_expired", "Couldn't connect",
     "This connection's authorisation expired before it was used. Try again.", true},
    {"token_replayed", "Couldn't connect",
     "This connection's authorisation had already been used. Try again.", true},
    {"host_offline", "Machine not connected",
     "This machine isn't connected to Quorvane. Try again, and contact support if it keeps "
     "happening.",
     true},
    {"relay_unavailable", "Couldn't connect",
     "Quorvane couldn't open a route to this machine. Try again, and contact support if it keeps "
     "happening.",
     true},
};

// The code is passed separately because a row may cover several codes or none. All texts are
// copied into the result, so the row may be a local that dies after the call.
ErrorSurface FromRow(const Row& row, const std::string& code, const std::string& traceId,
                     const std::string& sessionId) {
  ErrorSurface s;
  s.code = code;
  s.title = row.title;
  s.message = row.message;
  s.retryLabel = row.retryLabel;
  s.severity = row.severity;
  // The masked value converts to bool, so any non-zero bit becomes true: 98 & 64 is 64, which
  // gives true.
  s.suppressed = row.flags & kSuppressed;
  s.showRetry = row.flags & kRetry;
  s.showSupportContact = row.flags & kSupport;
  s.triggersReauth = row.flags & kReauth;
  s.rendersAsOfflineState = row.flags & kOffline;
  s.showTraceId = row.flags & kTrace;
  s.showCopyButton = row.flags & kCopy;
  s.traceId = traceId;
  s.sessionId = sessionId;
  return s;
}
} // namespace

// The texts serve both as the "severity" entry in Dictionary and as the words
// ErrorSeverityFromText accepts, so changing one changes both.
const char* ErrorSeverityText(ErrorSeverity severity) {
  switch (severity) {
  case ErrorSeverity::advisory:
    return "advisory";
  case ErrorSeverity::normal:
    return "normal";
  case ErrorSeverity::alarming:
    return "alarming";
  }
  // Reached only when the value is not one of the enumerators, for example after a cast from an
  // integer.
  return "normal";
}

// Compares against ErrorSeverityText instead of keeping a second list of words, so the two
// directions agree. A new enumerator must be added to this loop or its text will not parse.
std::optional<ErrorSeverity> ErrorSeverityFromText(std::string_view text) {
  for (auto s : {ErrorSeverity::advisory, ErrorSeverity::normal, ErrorSeverity::alarming})
    if (text == ErrorSeverityText(s))
      return s;
  return std::nullopt;
}

ErrorSurface ErrorSurface::ForCode(const std::string& code, const std::string& traceId,
                                   const std::string& sessionId) {
  // The comparison is exact and case-sensitive: "cert_expired" matches the third code of its row,
  // while "CERT_EXPIRED" runs through every row and gets the default.
  for (const Row& row : kCatalogue)
    for (const char* c : row.codes)
      if (code == c)
        return FromRow(row, code, traceId, sessionId);
  return FromRow(kDefault, code, traceId, sessionId);
}

ErrorSurface ErrorSurface::ForAuthorisation(const std::string& given, const std::string& traceId,
                                            const std::string& sessionId) {
  // The || binds before the ?:, so both "" and "unknown" become "internal". Neither table lists
  // "internal", so the result is the default wording with that code, and the surface never carries
  // an empty code.
  const std::string code = given.empty() || given == "unknown" ? "internal" : given;
  for (const AuthorisationRow& row : kAuthorisation) {
    if (code != row.code)
      continue;
    // With retry the flags are 2 + 32 + 64 = 98, the same as kUsual; without it they are 96.
    // Suppression, sign-in and the offline state cannot be set on this path.
    Row shaped{{},
               row.title,
               row.message,
               "Try again",
               ErrorSeverity::normal,
               kTrace | kCopy | (row.retry ? unsigned(kRetry) : 0u)};
    return FromRow(shaped, code, traceId, sessionId);
  }
  // Codes without a row above keep their catalogue wording: "rate_limited" still reads "Too many
  // attempts".
  return ForCode(code, traceId, sessionId);
}

ErrorSurface ErrorSurface::Maintenance(const std::string& message, const std::string& traceId) {
  Row row{{},
          "Machine is under maintenance",
          "This machine is under maintenance and can't be connected to.",
          "",
          ErrorSeverity::advisory,
          kSupport | kTrace | kCopy};
  // There is no session id to pass, so sessionId stays empty and CopyText leaves its line out.
  ErrorSurface s = FromRow(row, "maintenance", traceId, "");
  // A given message replaces only the body; the title and flags stay. An empty one keeps the
  // built-in sentence, so the body is never blank.
  if (!message.empty())
    s.message = message;
  return s;
}

nlohmann::json ErrorSurface::Dictionary() const {
  // Each inner pair starts with a string, which is what makes the JSON library build an object
  // here rather than an array. Empty texts are written as "" instead of being left out, so the
  // reader finds the same keys for every surface.
  return {{"code", code},
          {"title", title},
          {"message", message},
          {"retryLabel", retryLabel},
          {"severity", ErrorSeverityText(severity)},
          {"suppressed", suppressed},
          {"showRetry", showRetry},
          {"showSupportContact", showSupportContact},
          {"triggersReauth", triggersReauth},
          {"rendersAsOfflineState", rendersAsOfflineState},
          {"showTraceId", showTraceId},
          {"showCopyButton", showCopyButton},
          {"traceId", traceId},
          {"sessionId", sessionId},
          {"copyText", CopyText()}};
}

// The heading and the code line are always present; the other lines appear only when their value
// is non-empty. A suppressed "relay_unavailable" without ids therefore gives just two lines.
std::string ErrorSurface::CopyText() const {
  std::string text = "Quorvane connection problem\n";
  text += "code: " + (code.empty() ? std::string("unknown") : code) + "\n";
  if (!traceId.empty())
    text += "traceId: " + traceId + "\n";
  if (!sessionId.empty())
    text += "sessionId: " + sessionId + "\n";
  if (!title.empty())
    text += "title: " + title + "\n";
  if (!message.empty())
    text += "message: " + message + "\n";
  return text;
}

} // namespace Quorvane::Account
