#pragma once
// The page's four support methods: file a bug report (with diagnostics, the log tail, attachments
// and afterwards the log archive), list the user's reports, mark one seen and reply on one.
//
// Threads: the handlers block on the portal and the diagnostics; the bridge runs them on a worker,
// never on the main thread. The log archive upload is handed to `startUpload` and not awaited.

#include "app/support/SupportReplies.h"
#include "app/support/SupportServices.h"
#include "platform/core/Required.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Quorvane::Support {

class BugReports {
public:
  struct Environment {
    // Every member is required: without the upload an accepted report would go without its log
    // archive, and without the path without its log's tail, with nothing said.
    Platform::Required<SupportShell*> shell;
    Platform::Required<PortalApi*> api;
    Platform::Required<SupportReplies*> replies;
    Platform::RequiredFn<void(uint8_t*, size_t)> random;
    Platform::RequiredFn<std::filesystem::path()> logFilePath; // this launch's log file
    // Runs the log archive upload for an accepted report in the background (reference, token).
    Platform::RequiredFn<void(const std::string&, const std::string&)> startUpload;
    Platform::RequiredFn<void(std::string_view)> log;
  };

  explicit BugReports(Environment env);

  nlohmann::json SubmitBug(const nlohmann::json& args);
  nlohmann::json MyReports();
  nlohmann::json MarkSeen(const std::string& reference);
  nlohmann::json ReplyBug(const std::string& reference, const std::string& body);

  // Element i of a bridge call's args as text: a string unchanged, a number in decimal, else "".
  static std::string StringArgument(const nlohmann::json& args, size_t index);

private:
  void Log(const std::string& line) const;

  Environment env_;
};

} // namespace Quorvane::Support
