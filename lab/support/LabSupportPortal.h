#pragma once
// The portal's support routes on a lab HTTPS server: filing a bug report, listing the user's
// reports, marking one seen, replying, and the log archive upload, which is read as a gzip tar
// and recorded member by member. Every route checks the bearer token.
//
// Threads: routes run on the server's thread; everything else is callable from any thread.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Lab {

class LabSupportPortal {
public:
  struct Upload {
    std::string reference; // the path segment as received (still percent-encoded)
    std::vector<std::pair<std::string, int64_t>> members; // name, size; empty when unreadable
    bool readable = false;
    size_t bytes = 0;
  };

  LabSupportPortal(LabHttpsServer& server, std::string token);
  // Every route asks `accepts` about the request's whole Authorization header.
  LabSupportPortal(LabHttpsServer& server, std::function<bool(const std::string&)> accepts);

  // The next answers to POST /api/bugs (status, body); default 201 with a fresh reference.
  void ScriptFiling(int status, std::string body);
  // The answer to GET /api/bugs/mine from now on; until then it lists the reports filed here,
  // with support's replies and the user's.
  void SetReports(std::string body);
  // Support answers the report (`reference`, or the newest filed when empty): an unread reply
  // from "quorvane". False when there is no such report.
  bool AddSupportReply(const std::string& reference, const std::string& body);

  std::vector<std::string> Filed() const; // bodies of POST /api/bugs
  std::vector<Upload> Uploads() const;

private:
  HttpsReply Handle(const HttpsRequest& request);
  nlohmann::json MineLocked() const QV_REQUIRES(mutex_);
  // POST /api/bugs/mine/<reference>/seen or /reply, `rest` after "mine/".
  HttpsReply ReplyOrSeenLocked(const HttpsRequest& request, const std::string& rest)
      QV_REQUIRES(mutex_);

  LabHttpsServer& server_;
  const std::function<bool(const std::string&)> accepts_;
  mutable Platform::Mutex mutex_; // guards everything below
  std::vector<std::pair<int, std::string>> filingScript_ QV_GUARDED_BY(mutex_);
  std::optional<std::string> reports_ QV_GUARDED_BY(mutex_); // SetReports
  std::vector<nlohmann::json> mine_ QV_GUARDED_BY(mutex_);   // filed here, oldest first
  int nextReply_ QV_GUARDED_BY(mutex_) = 1;
  std::vector<std::string> filed_ QV_GUARDED_BY(mutex_);
  std::vector<Upload> uploads_ QV_GUARDED_BY(mutex_);
  int nextReference_ QV_GUARDED_BY(mutex_) = 1;
};

// Members of a gzip tar held in memory; none when it is not one.
std::optional<std::vector<std::pair<std::string, int64_t>>> TarMembers(const std::string& bytes);

} // namespace Quorvane::Lab
