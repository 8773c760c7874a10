/*
 * Plays a support backend on an HTTPS server: one prefix route leads to Handle, which checks the
 * authorization, then files and lists reports, takes replies and log archives, and answers from
 * memory. Reports are kept as the JSON objects the listing returns, with replies and unread counts
 * changed in place. Callers can script answers ahead and read back the raw filings and uploads.
 * One mutex covers this state, and the helpers with Locked in their names expect it to be held.
 */
#include "lab/support/LabSupportPortal.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

namespace Quorvane::Lab {

using nlohmann::json;

std::optional<std::vector<std::pair<std::string, int64_t>>> TarMembers(const std::string& bytes) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  std::vector<std::pair<std::string, int64_t>> members;
  bool ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  archive_entry* entry;
  int rc = ARCHIVE_OK;
  while (ok && (rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    members.emplace_back(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "",
                         archive_entry_size(entry));
    // Skipping reads through the member's data, so an archive cut off inside a member fails here.
    if (archive_read_data_skip(a) != ARCHIVE_OK)
      ok = false;
  }
  // The loop must have stopped at the archive's end, not on an error or a warning. The filter is
  // checked because libarchive also takes uncompressed input, so a plain tar would get this far;
  // it has to be asked before the archive is freed.
  ok = ok && rc == ARCHIVE_EOF && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
  archive_read_free(a);
  if (!ok)
    return std::nullopt;
  return members;
}

// The whole header must equal "Bearer " plus the token, including the case of the scheme and the
// single space.
LabSupportPortal::LabSupportPortal(LabHttpsServer& server, std::string token)
    : LabSupportPortal(server, [expected = "Bearer " + token](const std::string& authorization) {
        return authorization == expected;
      }) {}

LabSupportPortal::LabSupportPortal(LabHttpsServer& server,
                                   std::function<bool(const std::string&)> accepts)
    : server_(server), accepts_(std::move(accepts)) {
  // The route holds this object's address, so the portal must live as long as the server may call
  // it.
  server_.RoutePrefix("/api/bugs", [this](const HttpsRequest& r) { return Handle(r); });
}

// Queued answers are used up in order, one per well-formed filing.
void LabSupportPortal::ScriptFiling(int status, std::string body) {
  Platform::MutexLock lock(mutex_);
  filingScript_.emplace_back(status, std::move(body));
}

void LabSupportPortal::SetReports(std::string body) {
  Platform::MutexLock lock(mutex_);
  reports_ = std::move(body);
}

bool LabSupportPortal::AddSupportReply(const std::string& reference, const std::string& body) {
  Platform::MutexLock lock(mutex_);
  // Walks from the newest report back, so an empty reference takes the one filed last.
  for (auto it = mine_.rbegin(); it != mine_.rend(); ++it) {
    if (!reference.empty() && (*it)["reference"] != reference)
      continue;
    (*it)["replies"].push_back({{"id", "reply-" + std::to_string(nextReply_++)},
                                {"from", "quorvane"},
                                {"author", "Support"},
                                {"body", body},
                                {"unread", true}});
    (*it)["unread"] = (*it)["unread"].get<int>() + 1;
    return true;
  }
  return false;
}

std::vector<std::string> LabSupportPortal::Filed() const {
  Platform::MutexLock lock(mutex_);
  return filed_;
}

std::vector<LabSupportPortal::Upload> LabSupportPortal::Uploads() const {
  Platform::MutexLock lock(mutex_);
  return uploads_;
}

json LabSupportPortal::MineLocked() const {
  // Summed from the reports' own counts on each call, so there is no second counter to keep in
  // step.
  int unread = 0;
  for (const json& report : mine_)
    unread += report["unread"].get<int>();
  return {{"reports", mine_}, {"unread", unread}};
}

HttpsReply LabSupportPortal::ReplyOrSeenLocked(const HttpsRequest& r, const std::string& rest) {
  // "BUG-1/reply" gives the reference "BUG-1" and the action "reply"; without a slash the action
  // is empty and ends in a 404.
  const size_t slash = rest.find('/');
  const std::string reference = rest.substr(0, slash);
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  json* report = nullptr;
  for (json& candidate : mine_)
    if (candidate["reference"] == reference)
      report = &candidate;
  if (action == "seen") {
    // The count and the flags on the replies are cleared together. An unknown reference changes
    // nothing and still gets 204.
    if (report) {
      (*report)["unread"] = 0;
      for (json& reply : (*report)["replies"])
        reply["unread"] = false;
    }
    return HttpsReply::Status(204);
  }
  if (action != "reply")
    return HttpsReply::Status(404);
  // With exceptions turned off, malformed JSON parses to a discarded value, which is no object and
  // so gets the 400.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("body") || !body["body"].is_string())
    return HttpsReply::Json(400, R"({"error":"A reply needs a body."})");
  json reply = {{"id", "reply-" + std::to_string(nextReply_++)},
                {"from", "user"},
                {"author", "You"},
                {"body", body["body"]}};
  // A reply to an unknown reference is answered with 201 too, but not stored. The user's own
  // replies leave the unread count alone.
  if (report)
    (*report)["replies"].push_back(reply);
  return HttpsReply::Json(201, json{{"reply", reply}}.dump());
}

HttpsReply LabSupportPortal::Handle(const HttpsRequest& r) {
  // Asked before the lock is taken, so the callback runs without the mutex held.
  if (!accepts_(r.Header("Authorization").value_or("")))
    return HttpsReply::Json(401, R"({"error":"Sign in again."})");
  Platform::MutexLock lock(mutex_);
  if (r.method == "POST" && r.path == "/api/bugs") {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("title") || !body["title"].is_string() ||
        !body.contains("description") || !body["description"].is_string())
      return HttpsReply::Json(400, R"({"error":"A title and a description are required."})");
    // Kept before the script is consulted, so a filing that gets a scripted error still shows in
    // Filed.
    filed_.push_back(r.body);
    // A scripted answer ends the filing: whatever its status, no report joins mine_ and no
    // reference number is used up.
    if (!filingScript_.empty()) {
      auto [status, text] = filingScript_.front();
      filingScript_.erase(filingScript_.begin());
      return HttpsReply::Json(status, text);
    }
    const std::string reference = "BUG-" + std::to_string(nextReference_++);
    mine_.push_back({{"reference", reference},
                     {"title", body["title"]},
                     {"status", "open"},
                     {"unread", 0},
                     {"replies", json::array()}});
    return HttpsReply::Json(
        201, json{{"reference", reference}, {"emailedTo", "support@lab.test"}}.dump());
  }
  // A text from SetReports replaces the whole listing, while filings and replies go on changing
  // mine_ behind it.
  if (r.method == "GET" && r.path == "/api/bugs/mine")
    return HttpsReply::Json(200, reports_ ? *reports_ : MineLocked().dump());
  const std::string mine = "/api/bugs/mine/";
  // Tested ahead of the log route, so "/api/bugs/mine/logs" counts as a reference without an
  // action and gets 404.
  if (r.method == "POST" && r.path.rfind(mine, 0) == 0)
    return ReplyOrSeenLocked(r, r.path.substr(mine.size()));
  const std::string logs = "/logs";
  // 10 is the length of "/api/bugs/". "/api/bugs/BUG-1/logs" has 20 characters, which leaves 20 -
  // 10 - 5 = 5 for "BUG-1"; the strict comparison demands at least one.
  if (r.method == "POST" && r.path.size() > 10 + logs.size() &&
      r.path.compare(r.path.size() - logs.size(), logs.size(), logs) == 0) {
    Upload upload;
    upload.reference = r.path.substr(10, r.path.size() - 10 - logs.size());
    upload.bytes = r.body.size();
    // A body with another content type is not parsed and counts as unreadable.
    if (r.Header("Content-Type") == "application/gzip")
      if (auto members = TarMembers(r.body)) {
        upload.members = std::move(*members);
        upload.readable = true;
      }
    bool readable = upload.readable;
    // Unreadable uploads are recorded as well, with their size, before the 400 goes out.
    uploads_.push_back(std::move(upload));
    return readable ? HttpsReply::Status(201)
                    : HttpsReply::Json(400, R"({"error":"not a gzip tar"})");
  }
  return HttpsReply::Status(404);
}

} // namespace Quorvane::Lab
