// Each support part is made with every collaborator it needs: one left out would otherwise fail
// only when the user first sends a report or an update check runs. Left out, the environment
// does not compile; given empty (an empty hook or text passed on from elsewhere), it stops at once.

#include "app/support/BugReports.h"
#include "app/support/EndpointDiagnostics.h"
#include "app/support/LogCollection.h"
#include "app/support/ShellSupport.h"
#include "app/support/SupportReplies.h"
#include "app/support/UpdateController.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/http/HttpClient.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <type_traits>

namespace Quorvane::Support {
namespace {

using Platform::Testing::StandIn;
using Log = std::function<void(std::string_view)>;

static_assert(!std::is_default_constructible_v<SupportReplies::Environment>);
static_assert(!std::is_default_constructible_v<BugReports::Environment>);
static_assert(!std::is_default_constructible_v<UpdateController::Environment>);
static_assert(!std::is_default_constructible_v<ShellSupportOptions>);
static_assert(!std::is_default_constructible_v<EndpointDiagnostics::Environment>);
static_assert(!std::is_default_constructible_v<LogUploadEnvironment>);

// The whole support side, as the program makes it: no clock of the process's own in its place,
// and the notifier and the reply loop's timers may be left out.
template <class O>
constexpr bool kPartsWithoutOptions = requires(Platform::MainExecutor* m, Platform::Settings* s,
                                               Platform::HttpClient* h, Platform::Clock* c,
                                               std::function<std::string()> path, Log log) {
  O{.main = m, .settings = s, .http = h, .clock = c, .logFilePath = path, .log = log};
};
template <class O>
constexpr bool kPartsWithoutClock = requires(Platform::MainExecutor* m, Platform::Settings* s,
                                             Platform::HttpClient* h,
                                             std::function<std::string()> path, Log log) {
  O{.main = m, .settings = s, .http = h, .logFilePath = path, .log = log};
};
static_assert(kPartsWithoutOptions<ShellSupportOptions>);
static_assert(!kPartsWithoutClock<ShellSupportOptions>);

// Without the upload an accepted report would go without its log archive.
template <class E>
constexpr bool kReportsWithoutUpload = requires(SupportShell* s, PortalApi* a, SupportReplies* r,
                                                std::function<void(uint8_t*, size_t)> f,
                                                std::function<std::filesystem::path()> path,
                                                Log log) {
  E{.shell = s, .api = a, .replies = r, .random = f, .logFilePath = path, .log = log};
};
static_assert(!kReportsWithoutUpload<BugReports::Environment>);

// The endpoint checks draw their random bytes from the system unless told otherwise.
template <class E>
constexpr bool kDiagnosticsWithDefaultRandom = requires(Platform::HttpClient* h, Platform::Clock* c,
                                                        Log log) {
  E{.http = h, .clock = c, .log = log};
};
static_assert(kDiagnosticsWithDefaultRandom<EndpointDiagnostics::Environment>);

TEST(SupportPartsDeathTest, AnEmptyCollaboratorIsRefused) {
  Platform::Testing::UseSafeDeathTestStyle();
  // The upload's portal address: an archive sent nowhere would be lost without a word.
  const std::string noPortal;
  const auto upload = [&] {
    LogUploadEnvironment env{.http = StandIn<Platform::HttpClient>(),
                             .portalBase = noPortal,
                             .log = [](std::string_view) {}};
    (void)env;
  };
  EXPECT_DEATH(upload(), "a required collaborator was given empty.*string");
  const std::function<void(uint8_t*, size_t)> noRandom;
  const auto diagnostics = [&] {
    EndpointDiagnostics::Environment env{.http = StandIn<Platform::HttpClient>(),
                                         .clock = StandIn<Platform::Clock>(),
                                         .random = noRandom,
                                         .log = [](std::string_view) {}};
    (void)env;
  };
  EXPECT_DEATH(diagnostics(), "a required collaborator was given empty");
}

} // namespace
} // namespace Quorvane::Support
