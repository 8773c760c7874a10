// Each support part refuses to be made without a collaborator it needs, naming it: one left out
// would otherwise fail only when the user first sends a report or an update check runs.

#include "app/support/BugReports.h"
#include "app/support/EndpointDiagnostics.h"
#include "app/support/LogCollection.h"
#include "app/support/ShellSupport.h"
#include "app/support/SupportReplies.h"
#include "app/support/SupportServices.h"
#include "app/support/UpdateController.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Support {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

TEST(SupportPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  auto random = [](uint8_t*, size_t) {};
  auto* queue = StandIn<Platform::SerialQueue>();

  SupportReplies::Environment replies;
  replies.shell = StandIn<SupportShell>();
  replies.api = StandIn<PortalApi>();
  replies.settings = StandIn<Platform::Settings>();
  replies.worker = queue;
  replies.timers = queue;
  replies.random = random;
  replies.log = [](std::string_view) {};
  ExpectEachOmissionRefused<SupportReplies::Environment>(
      "support replies", replies,
      {{"shell", [](auto& e) { e.shell = nullptr; }},
       {"api", [](auto& e) { e.api = nullptr; }},
       {"settings", [](auto& e) { e.settings = nullptr; }},
       {"worker", [](auto& e) { e.worker = nullptr; }},
       {"timers", [](auto& e) { e.timers = nullptr; }},
       {"random", [](auto& e) { e.random = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](SupportReplies::Environment env) { SupportReplies part(std::move(env)); });

  BugReports::Environment reports;
  reports.shell = StandIn<SupportShell>();
  reports.api = StandIn<PortalApi>();
  reports.replies = StandIn<SupportReplies>();
  reports.random = random;
  reports.logFilePath = [] { return std::filesystem::path("/logs/run.log"); };
  reports.startUpload = [](const std::string&, const std::string&) {};
  reports.log = [](std::string_view) {};
  ExpectEachOmissionRefused<BugReports::Environment>(
      "bug reports", reports,
      {{"shell", [](auto& e) { e.shell = nullptr; }},
       {"api", [](auto& e) { e.api = nullptr; }},
       {"replies", [](auto& e) { e.replies = nullptr; }},
       {"random", [](auto& e) { e.random = nullptr; }},
       {"logFilePath", [](auto& e) { e.logFilePath = nullptr; }},
       {"startUpload", [](auto& e) { e.startUpload = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](BugReports::Environment env) { BugReports part(std::move(env)); });

  UpdateController::Environment updates;
  updates.main = StandIn<Platform::MainExecutor>();
  updates.worker = queue;
  updates.timers = queue;
  updates.clock = StandIn<Platform::Clock>();
  updates.settings = StandIn<Platform::Settings>();
  updates.http = StandIn<Platform::HttpClient>();
  updates.accessToken = [] { return WipedString(); };
  updates.videoVisible = [] { return false; };
  updates.watchVideoVisible = [](std::function<void(bool)>) {};
  updates.showMessage = [](const std::string&) {};
  updates.relaunch = [](const std::filesystem::path&) {};
  updates.localMinuteOfDay = [] { return 0; };
  updates.log = [](std::string_view) {};
  ExpectEachOmissionRefused<UpdateController::Environment>(
      "update controller", updates,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"worker", [](auto& e) { e.worker = nullptr; }},
       {"timers", [](auto& e) { e.timers = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"settings", [](auto& e) { e.settings = nullptr; }},
       {"http", [](auto& e) { e.http = nullptr; }},
       {"accessToken", [](auto& e) { e.accessToken = nullptr; }},
       {"videoVisible", [](auto& e) { e.videoVisible = nullptr; }},
       {"watchVideoVisible", [](auto& e) { e.watchVideoVisible = nullptr; }},
       {"showMessage", [](auto& e) { e.showMessage = nullptr; }},
       {"relaunch", [](auto& e) { e.relaunch = nullptr; }},
       {"localMinuteOfDay", [](auto& e) { e.localMinuteOfDay = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](UpdateController::Environment env) { UpdateController part(std::move(env)); });

  // The whole support side, as the program makes it: no clock of the process's own in its place.
  ShellSupportOptions parts;
  parts.main = StandIn<Platform::MainExecutor>();
  parts.settings = StandIn<Platform::Settings>();
  parts.http = StandIn<Platform::HttpClient>();
  parts.clock = StandIn<Platform::Clock>();
  parts.logFilePath = [] { return std::string("/logs/run.log"); };
  parts.log = [](std::string_view) {};
  ExpectEachOmissionRefused<ShellSupportOptions>(
      "support parts", parts,
      {{"main", [](auto& o) { o.main = nullptr; }},
       {"settings", [](auto& o) { o.settings = nullptr; }},
       {"http", [](auto& o) { o.http = nullptr; }},
       {"clock", [](auto& o) { o.clock = nullptr; }},
       {"logFilePath", [](auto& o) { o.logFilePath = nullptr; }},
       {"log", [](auto& o) { o.log = nullptr; }}},
      [](ShellSupportOptions o) { ShellSupportParts part(std::move(o)); });

  // The support host, the endpoint checks and the log upload, each made by the parts above.
  ShellSupportHost::Environment host{.main = *StandIn<Platform::MainExecutor>()};
  host.logFilePath = [] { return std::string("/logs/run.log"); };
  ExpectEachOmissionRefused<ShellSupportHost::Environment>(
      "support host", host, {{"logFilePath", [](auto& e) { e.logFilePath = nullptr; }}},
      [](ShellSupportHost::Environment e) { ShellSupportHost part(std::move(e)); });
  EndpointDiagnostics::Environment diagnostics;
  diagnostics.http = StandIn<Platform::HttpClient>();
  diagnostics.clock = StandIn<Platform::Clock>();
  diagnostics.log = [](std::string_view) {};
  ExpectEachOmissionRefused<EndpointDiagnostics::Environment>(
      "endpoint diagnostics", diagnostics,
      {{"http", [](auto& e) { e.http = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"random", [](auto& e) { e.random = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](EndpointDiagnostics::Environment e) { EndpointDiagnostics::Run(e); });
  LogUploadEnvironment upload;
  upload.http = StandIn<Platform::HttpClient>();
  upload.portalBase = "https://portal.test";
  upload.log = [](std::string_view) {};
  ExpectEachOmissionRefused<LogUploadEnvironment>(
      "log upload", upload,
      {{"http", [](auto& e) { e.http = nullptr; }},
       {"portalBase", [](auto& e) { e.portalBase.clear(); }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](LogUploadEnvironment e) { UploadLogArchive(e, "ref", "token"); });
}

} // namespace
} // namespace Quorvane::Support
