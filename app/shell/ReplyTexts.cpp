// Texts and replies the bridge handlers share: hardware notices, path health, failed requests,
// connect progress and the network banner.

#include "app/shell/AppShell.h"
#include "app/shell/ServiceTexts.h"
#include "platform/core/JsonText.h"

namespace Quorvane::Shell {

// A key appears only for a probe that failed, so a device that can decode both formats yields an
// empty object, not null.
Json AppShell::HardwareNotices() const {
  Json notices = Json::object();
  if (!env_.probes.can444)
    notices["colour444"] = "This device cannot decode 4:4:4 video in hardware, so the picture "
                           "stays at 4:2:0.";
  if (!env_.probes.can10Bit)
    notices["hdr10"] =
        "This device cannot decode 10-bit video in hardware, so the picture stays 8-bit.";
  return notices;
}

std::string AppShell::PathHealthLabel() {
  PathHealth health = env_.stream->Health();
  // Without samples there is nothing to judge, and returning here also keeps the share below from
  // dividing by zero.
  if (health.sessionSamples < 1)
    return "—";
  std::string base = health.verdict == "OK"                 ? "Healthy"
                     : health.verdict == "NETWORK-STRAINED" ? "Strained"
                                                            : "Congested";
  // Widened before multiplying, so a long session's count times 100 cannot overflow an int. The
  // division drops the fraction: 3 degraded of 400 gives 0 and no suffix, 7 of 200 gives "3%
  // degraded".
  int64_t share = int64_t(health.sessionDegraded) * 100 / health.sessionSamples;
  if (share >= 1)
    return base + " · " + std::to_string(share) + "% degraded";
  return base;
}

// More than a text: each call also clears the stored session and tells the page it is signed out,
// so build this reply only when the sign-in really was refused.
Json AppShell::ExpiredSignInReply() {
  env_.clearStoredSession();
  Emit("authState", Json{{"authenticated", false}});
  return Json{{"ok", false},
              {"code", "token_expired"},
              {"error", "Your sign-in has expired. Please sign in again."}};
}

// Gives none for a 2xx answer, which leaves the body to the caller. The order of the checks
// matters: without an answer the status means nothing, and a 401 ends the sign-in whatever error
// text its body carries.
std::optional<Json> AppShell::RequestFailureReply(int status, const std::string& body,
                                                  bool reached) {
  if (!reached)
    return Json{{"ok", false},
                {"error", "Couldn't reach Quorvane. Check your connection and try again."}};
  if (status == 401)
    return ExpiredSignInReply();
  if (status >= 200 && status <= 299)
    return std::nullopt;
  Json parsed = Platform::ParseJson(body);
  // A body that is no JSON object, or whose "error" is missing or not a string, falls through to
  // the text for the status: a 404 with "{}" gets the "couldn't find" wording.
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string())
      return Json{{"ok", false}, {"error", *error}};
  }
  return Json{{"ok", false}, {"error", ServiceRefusalText(status)}};
}

std::optional<std::string> ConnectStageLabel(const std::string& stage) {
  static const std::pair<const char*, const char*> kStages[] = {
      {"signing-in", "Signing in…"},
      {"finding-machine", "Finding your machine…"},
      {"starting-machine", "Starting your machine…"},
      {"authorising", "Authorising…"},
      {"connecting", "Connecting…"},
      {"starting-desktop", "Starting your desktop…"},
      {"connected", "Connected"},
      {"failed", "Couldn't connect"}};
  for (const auto& [word, label] : kStages)
    if (stage == word)
      return label;
  return std::nullopt;
}

void AppShell::ReportConnectStage(const std::string& stage, int64_t elapsedMs,
                                  const std::string& detail, const std::string& machineUuid) {
  Platform::CheckMainThread(*env_.main);
  // A stage without a label of its own is shown by its raw word, so a new stage still reaches the
  // page.
  Emit("connectStage", Json{{"stage", stage},
                            {"label", ConnectStageLabel(stage).value_or(stage)},
                            {"detail", detail},
                            {"machineUuid", machineUuid},
                            {"elapsedMs", elapsedMs}});
}

void AppShell::OpenSupportReport(const std::string& reference) {
  Platform::CheckMainThread(*env_.main);
  Log("[Support] opening report " + reference + " from a notification");
  Json payload = {{"reference", reference}};
  // While a stream is connected the report opens in the panel over it; in any other state it goes
  // to the product window's page.
  if (env_.stream->Connection().Get().kind == ConnectionKind::connected) {
    ShowStreamSurface();
    env_.panel->OpenIfHidden();
    env_.panel->Emit("openReports", payload);
    return;
  }
  RestoreProductUI();
  auto script = EventScript("openReports", payload);
  if (!productUI_ || !productUI_->HasPage() || !script)
    return;
  // The page may answer after the shell is gone. The weak pointer tells the callback so, and it
  // must be checked before anything is reached through "this".
  std::weak_ptr<int> alive = alive_;
  productUI_->Evaluate(*script, [this, alive](std::optional<std::string> error) {
    if (error && !alive.expired())
      Log("[Shell] emit openReports failed: " + *error);
  });
}

} // namespace Quorvane::Shell

namespace Quorvane::Shell {

// The named statuses come first, then 500 and above; whatever is left, such as 400 or 409, gets
// the last text. Only those two general texts carry the number.
std::string ServiceRefusalText(int status) {
  std::string number = std::to_string(status);
  if (status == 403)
    return "Quorvane didn't allow that for your account. Ask your organisation's administrator "
           "if you need it.";
  if (status == 404)
    return "Quorvane couldn't find what this page asked for; it may have been removed. Reload "
           "the page and try again.";
  if (status == 429)
    return "Quorvane is busy with too many requests from you just now. Wait a minute, then try "
           "again.";
  if (status >= 500)
    return "Quorvane's service ran into a problem (error " + number +
           "). Try again in a few minutes; if it keeps happening, contact support.";
  return "Quorvane didn't accept that request (error " + number +
         "). Try again; if it keeps happening, contact support.";
}

std::string UnansweredPollNotice(const std::string& detail) {
  std::string why = detail.empty() ? "" : " (" + detail + ")";
  return "Quorvane didn't answer the last check" + why +
         ". The link we emailed still works: open it, and this page keeps checking.";
}

bool LooksLikeEmail(const std::string& text) {
  // Spaces around the address are the page's to keep or drop; inside one they are no address.
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos)
    return false;
  std::string address = text.substr(first, last - first + 1);
  if (address.find_first_of(" \t\r\n") != std::string::npos)
    return false;
  size_t at = address.find('@');
  // Refuses a leading "@", none at all, or a second one.
  if (at == 0 || at == std::string::npos || address.find('@', at + 1) != std::string::npos)
    return false;
  size_t dot = address.rfind('.');
  return dot != std::string::npos && dot > at + 1 && dot + 1 < address.size();
}

} // namespace Quorvane::Shell
