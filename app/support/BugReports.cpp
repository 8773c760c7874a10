/*
 * Turns the page's support calls into portal requests and answers each with a JSON object whose
 * "ok" tells the page how it went. Each handler takes its own copy of the session first or after
 * checking its arguments, sends one request, and treats a refused token as a sign-out. Filing a
 * report gathers the diagnostics and log tail before the request and starts the archive upload
 * after it, since the upload needs the reference from the answer. Marking seen and replying end
 * with a poll, so the stored replies catch up with the change just made.
 */
#include "app/support/BugReports.h"
#include "platform/core/JsonText.h"

#include "app/support/LogCollection.h"
#include "app/support/SupportText.h"

namespace Quorvane::Support {

using nlohmann::json;

namespace {
// A missing key, a value of another type and a container that is not an object all give "", so
// callers need only test for empty.
std::string StringField(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
} // namespace

BugReports::BugReports(Environment env) : env_(std::move(env)) {}

void BugReports::Log(const std::string& line) const {
  env_.log(line);
}

// An index past the end is treated like an unusable value and gives "".
std::string BugReports::StringArgument(const json& args, size_t index) {
  if (!args.is_array() || index >= args.size())
    return {};
  const json& v = args[index];
  if (v.is_string())
    return v.get<std::string>();
  if (v.is_number_integer())
    return v.dump();
  // A whole number that arrives as a float is written without its fraction: 12.0 gives "12", while
  // 1.5 stays "1.5".
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)))
      return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  return {};
}

// Checks the session, then the text, and only then does the slow work, so a report that would be
// refused here costs no diagnostics run.
json BugReports::SubmitBug(const json& args) {
  std::optional<SupportSession> session = env_.shell->CurrentSession();
  if (!session) {
    env_.shell->Emit("authState", {{"authenticated", false}});
    return {{"ok", false}, {"code", "token_expired"}, {"error", kExpiredText}};
  }
  // Anything but an object as the first argument becomes an empty report, which the check for
  // title and description then refuses.
  const json report =
      args.is_array() && !args.empty() && args[0].is_object() ? args[0] : json::object();
  // Trimmed before cutting, so surrounding blanks do not use up the limit: two spaces and 121
  // letters give the first 120 letters.
  std::string title = PrefixChars(TrimSpace(StringField(report, "title")), 120);
  std::string description = PrefixChars(TrimSpace(StringField(report, "description")), 4000);
  if (title.empty() || description.empty())
    return {{"ok", false}, {"error", "Please give a one-line summary and a description."}};

  json body = {{"title", title},
               {"description", description},
               {"supportCode", env_.shell->SupportCode()},
               {"client", env_.shell->AppInfo()}};
  // The machine named by the page wins over the active one. Ids are compared exactly and the first
  // match counts; an id not in the last list is sent without names.
  std::string machine = StringField(report, "machineUuid");
  if (machine.empty())
    machine = env_.shell->ActiveMachineUuid();
  if (!machine.empty()) {
    body["machineUuid"] = machine;
    for (const MachineInfo& m : env_.shell->LastMachines())
      if (m.machineUuid == machine) {
        body["machineName"] = m.name;
        body["siteName"] = m.siteName;
        break;
      }
  }
  auto include = report.find("includeDiagnostics");
  // Only the boolean false switches diagnostics off; a missing key or the string "false" leaves
  // them on. The same choice governs the log tail and the later archive upload.
  bool diagnostics = !(include != report.end() && include->is_boolean() && !include->get<bool>());
  if (diagnostics) {
    json diag = env_.shell->RunDiagnostics();
    body["diagnostics"] = diag.is_object() && diag.contains("rows") && diag["rows"].is_array()
                              ? diag["rows"]
                              : json::array();
    body["logTail"] = LogTail(env_.logFilePath(), 200);
  }
  auto attachments = report.find("attachments");
  std::vector<Attachment> files =
      attachments != report.end() ? ParseAttachments(*attachments) : std::vector<Attachment>{};
  // Decided on the parsed list, not on what the page sent: if no attachment was usable, the key is
  // left out and the short time-out applies.
  if (!files.empty()) {
    body["attachments"] = json::array();
    for (const Attachment& a : files)
      body["attachments"].push_back(a.ToJson());
  }
  // The same id goes into the request, the log line and a failure reply, which lets the three be
  // matched.
  std::string trace = NewTraceId(env_.random);
  ApiResult r = env_.api->Request("POST", "/api/bugs", session->accessToken, trace, body,
                                  files.empty() ? 20 : 120);
  // Comes before any look at the status, which means nothing when no answer arrived.
  if (!r.reached) {
    Log("[Bug] report could not be sent — Quorvane unreachable (trace " + trace + ")");
    return {{"ok", false}, {"error", kUnreachableText}, {"traceId", trace}};
  }
  if (r.status == 401) {
    // The session is cleared before the event goes out, so a listener that asks for it finds the
    // user signed out.
    env_.shell->ClearSession();
    env_.shell->Emit("authState", {{"authenticated", false}});
    return {{"ok", false}, {"code", "token_expired"}, {"error", kExpiredText}};
  }
  // A body that is no JSON object counts as an empty one. With a 2xx status the report is still
  // filed, with an empty reference.
  json answer = Platform::ParseJson(r.body);
  if (!answer.is_object())
    answer = json::object();
  if (r.status < 200 || r.status > 299) {
    std::string text =
        answer.contains("error") && answer["error"].is_string()
            ? answer["error"].get<std::string>()
            : "The report could not be sent (HTTP " + std::to_string(r.status) + ").";
    Log("[Bug] report rejected: HTTP " + std::to_string(r.status) + " (trace " + trace + ")");
    return {{"ok", false}, {"error", text}, {"traceId", trace}};
  }
  std::string reference = StringField(answer, "reference");
  Log("[Bug] report filed as " + (reference.empty() ? std::string("(no reference)") : reference) +
      " (trace " + trace + ")");
  // Without a reference there is nothing to attach the archive to, and a user who declined
  // diagnostics sends no logs this way either.
  if (!reference.empty() && diagnostics)
    env_.startUpload(reference, session->accessToken);
  // If the portal names no address, the reply gives the one from the session taken at the start.
  auto emailed = answer.find("emailedTo");
  return {{"ok", true},
          {"reference", reference},
          {"emailedTo", emailed != answer.end() && emailed->is_string()
                            ? emailed->get<std::string>()
                            : session->email}};
}

json BugReports::MyReports() {
  std::optional<SupportSession> session = env_.shell->CurrentSession();
  if (!session)
    return ExpiredSignInReply(*env_.shell);
  MyReportsResult result = env_.replies->FetchMine(session->accessToken);
  if (result.expired)
    return ExpiredSignInReply(*env_.shell);
  // Returns before Update, so a failed load does not replace the stored replies.
  if (result.error)
    return {{"ok", false}, {"error", *result.error}};
  env_.replies->Update(result.reports, result.unread, session->userKey);
  return {{"ok", true}, {"reports", result.reports}, {"unread", result.unread}};
}

// The reference is checked before the session, so an empty one gets the same error whether or not
// the user is signed in.
json BugReports::MarkSeen(const std::string& reference) {
  std::optional<std::string> path = MyReportPath(reference, "seen");
  if (!path)
    return {{"ok", false}, {"error", "No report reference given."}};
  std::optional<SupportSession> session = env_.shell->CurrentSession();
  if (!session)
    return ExpiredSignInReply(*env_.shell);
  ApiResult r = env_.api->Request("POST", *path, session->accessToken, NewTraceId(env_.random),
                                  std::nullopt, 20);
  // Also covers the expired token. Returning here keeps a failed mark from starting a poll.
  if (std::optional<json> failure = RequestFailureReply(*env_.shell, r))
    return *failure;
  env_.replies->Poll("seen " + reference);
  return {{"ok", true}};
}

json BugReports::ReplyBug(const std::string& reference, const std::string& body) {
  std::optional<std::string> path = MyReportPath(reference, "reply");
  if (!path)
    return {{"ok", false}, {"error", "No report reference given."}};
  // Same limit as a report's description, again trimmed first, so a reply of blanks alone is
  // refused without a request.
  std::string text = PrefixChars(TrimSpace(body), 4000);
  if (text.empty())
    return {{"ok", false}, {"error", "Type a reply first."}};
  std::optional<SupportSession> session = env_.shell->CurrentSession();
  if (!session)
    return ExpiredSignInReply(*env_.shell);
  ApiResult r = env_.api->Request("POST", *path, session->accessToken, NewTraceId(env_.random),
                                  json{{"body", text}}, 20);
  if (std::optional<json> failure = RequestFailureReply(*env_.shell, r))
    return *failure;
  Log("[Bug] reply sent on " + reference);
  env_.replies->Poll("reply " + reference);
  json answer = Platform::ParseJson(r.body);
  // The reply was accepted even if the portal does not echo it; the page then gets an empty
  // object.
  json reply = answer.is_object() && answer.contains("reply") && answer["reply"].is_object()
                   ? answer["reply"]
                   : json::object();
  return {{"ok", true}, {"reply", reply}};
}

} // namespace Quorvane::Support
