// Each account part is made with every collaborator it needs, instead of standing the process's
// own client or clock in for it behind the caller's back: left out, the environment does not
// compile; given empty (a null pointer or an empty hook passed on from elsewhere), it stops at
// once. Only what may be off is left to the caller, named so.

#include "app/account/AccountConnectServices.h"
#include "app/account/ApiClient.h"
#include "app/account/AuthSystemClient.h"
#include "app/account/BrandingStore.h"
#include "app/account/ClientViewStore.h"
#include "app/account/ConnectFlow.h"
#include "app/account/MachineList.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/account/Session.h"
#include "app/account/SessionTokenClient.h"
#include "app/account/ShellAccountParts.h"
#include "app/account/ShellAccountServices.h"
#include "app/health/NetworkHealth.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/http/HttpClient.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Quorvane::Account {
namespace {

using Platform::Testing::StandIn;
using Flag = std::function<bool()>;
using Liveness = std::function<MachineLiveness(const Machine&)>;
using MenuTab = std::function<void(const std::optional<nlohmann::json>&)>;

static_assert(!std::is_default_constructible_v<ApiClient::Environment>);
static_assert(!std::is_default_constructible_v<ApiClient::HealthReports>);
static_assert(!std::is_default_constructible_v<AccountConnectServices::Environment>);
static_assert(!std::is_default_constructible_v<BrandingStore::Environment>);
static_assert(!std::is_default_constructible_v<ClientViewStore::Environment>);
static_assert(!std::is_default_constructible_v<ShellAccountOptions>);

// The API client's health reports may be off (the support portal's requests say nothing of this
// device's network); on, they come with the main thread they are posted to.
template <class E>
constexpr bool kApiWhole = requires(Platform::HttpClient* h, Platform::Clock* c, LogSink l) {
  E{.http = h, .clock = c, .log = l};
};
template <class E>
constexpr bool kApiWithoutLog = requires(Platform::HttpClient* h, Platform::Clock* c) {
  E{.http = h, .clock = c};
};
template <class R>
constexpr bool kReportsWhole = requires(Health::NetworkHealth* n, Platform::MainExecutor* m) {
  R{.health = n, .main = m};
};
template <class R> constexpr bool kReportsWithoutMain = requires(Health::NetworkHealth* n) {
  R{.health = n};
};
static_assert(kApiWhole<ApiClient::Environment>, "health reports and origins left out");
static_assert(!kApiWithoutLog<ApiClient::Environment>);
static_assert(kReportsWhole<ApiClient::HealthReports>);
static_assert(!kReportsWithoutMain<ApiClient::HealthReports>);

// Without the liveness rule every machine would count as unknown, and the connect flow would wait
// for a machine that is running.
template <class E>
constexpr bool kServicesWhole = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                         Platform::Clock* c, SessionStore* s, MachineListCache* k,
                                         ApiClient::Environment a, Liveness v, LogSink l) {
  E{.main = m,
    .worker = w,
    .tokenWorker = w,
    .clock = c,
    .sessions = s,
    .cache = k,
    .api = a,
    .liveness = v,
    .log = l};
};
template <class E>
constexpr bool kServicesWithoutLiveness = requires(Platform::MainExecutor* m,
                                                   Platform::SerialQueue* w, Platform::Clock* c,
                                                   SessionStore* s, MachineListCache* k,
                                                   ApiClient::Environment a, LogSink l) {
  E{.main = m,
    .worker = w,
    .tokenWorker = w,
    .clock = c,
    .sessions = s,
    .cache = k,
    .api = a,
    .log = l};
};
static_assert(kServicesWhole<AccountConnectServices::Environment>);
static_assert(!kServicesWithoutLiveness<AccountConnectServices::Environment>);

// Without its kiosk question the branding store would write a kiosk terminal's branding into the
// person's settings. The photo cache and the helper's folder may be left out.
template <class E>
constexpr bool kBrandingWhole = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                         Platform::Settings* s, ApiClient::Environment a, Flag k,
                                         LogSink l) {
  E{.main = m, .worker = w, .settings = s, .api = a, .isKioskSession = k, .log = l};
};
template <class E>
constexpr bool kBrandingWithoutKiosk = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                                Platform::Settings* s, ApiClient::Environment a,
                                                LogSink l) {
  E{.main = m, .worker = w, .settings = s, .api = a, .log = l};
};
static_assert(kBrandingWhole<BrandingStore::Environment>);
static_assert(!kBrandingWithoutKiosk<BrandingStore::Environment>);

// Without the helper's channel the client view would take a kiosk terminal for an ordinary
// computer.
using Current = std::function<std::optional<QuorvaneSession>()>;
using Switch = std::function<void(bool)>;
using Hosts = std::function<void(std::optional<std::vector<std::string>>)>;
template <class E>
constexpr bool kViewWhole = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                     Platform::Settings* s, Platform::CredentialStore* c,
                                     ApiClient::Environment a, Current current, Flag f,
                                     Kiosk::HelperChannel* h, Switch lockdown, Hosts x, MenuTab tab,
                                     BrandingStore* b, LogSink l) {
  E{.main = m,
    .worker = w,
    .settings = s,
    .credentials = c,
    .api = a,
    .currentSession = current,
    .streamLive = f,
    .helper = h,
    .helperInstalled = f,
    .isKioskUser = f,
    .isKioskShell = f,
    .setLockdown = lockdown,
    .setSignInExtraHosts = x,
    .applyMenuTab = tab,
    .branding = b,
    .log = l};
};
template <class E>
constexpr bool kViewWithoutHelper = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                             Platform::Settings* s, Platform::CredentialStore* c,
                                             ApiClient::Environment a, Current current, Flag f,
                                             Switch lockdown, Hosts x, MenuTab tab,
                                             BrandingStore* b, LogSink l) {
  E{.main = m,
    .worker = w,
    .settings = s,
    .credentials = c,
    .api = a,
    .currentSession = current,
    .streamLive = f,
    .helperInstalled = f,
    .isKioskUser = f,
    .isKioskShell = f,
    .setLockdown = lockdown,
    .setSignInExtraHosts = x,
    .applyMenuTab = tab,
    .branding = b,
    .log = l};
};
static_assert(kViewWhole<ClientViewStore::Environment>);
static_assert(!kViewWithoutHelper<ClientViewStore::Environment>);

// The program's account side as a whole: without the network health the API's reports and the
// connect flows would have nowhere to go. The origins, the sign-in endpoints and the branding's
// folders may be left to their defaults.
using Reporter = ShellClientView::TerminalReporter;
template <class O>
constexpr bool kPartsWhole = requires(
    Platform::MainExecutor* m, ConnectSession* session, Platform::Clock* c, Platform::HttpClient* h,
    Platform::CredentialStore* credentials, SessionStore* s, MachineListCache* k,
    SignInPresenter* p, Health::NetworkHealth* n, Liveness v, Platform::Settings* settings, Flag f,
    MenuTab tab, Kiosk::HelperChannel* helper, Switch lockdown, Reporter r, LogSink l) {
  O{.main = m,
    .session = session,
    .clock = c,
    .http = h,
    .credentials = credentials,
    .sessions = s,
    .cache = k,
    .presenter = p,
    .health = n,
    .liveness = v,
    .settings = settings,
    .isKioskSession = f,
    .applyMenuTab = tab,
    .helper = helper,
    .helperInstalled = f,
    .isKioskUser = f,
    .isKioskShell = f,
    .setLockdown = lockdown,
    .terminalReport = r,
    .log = l};
};
template <class O>
constexpr bool kPartsWithoutHealth = requires(
    Platform::MainExecutor* m, ConnectSession* session, Platform::Clock* c, Platform::HttpClient* h,
    Platform::CredentialStore* credentials, SessionStore* s, MachineListCache* k,
    SignInPresenter* p, Liveness v, Platform::Settings* settings, Flag f, MenuTab tab,
    Kiosk::HelperChannel* helper, Switch lockdown, Reporter r, LogSink l) {
  O{.main = m,
    .session = session,
    .clock = c,
    .http = h,
    .credentials = credentials,
    .sessions = s,
    .cache = k,
    .presenter = p,
    .liveness = v,
    .settings = settings,
    .isKioskSession = f,
    .applyMenuTab = tab,
    .helper = helper,
    .helperInstalled = f,
    .isKioskUser = f,
    .isKioskShell = f,
    .setLockdown = lockdown,
    .terminalReport = r,
    .log = l};
};
static_assert(kPartsWhole<ShellAccountOptions>);
static_assert(!kPartsWithoutHealth<ShellAccountOptions>);

TEST(AccountPartsDeathTest, AnEmptyCollaboratorIsRefused) {
  // Health reports on, with no health to take them: each request's report would be posted to
  // nothing.
  Health::NetworkHealth* noHealth = nullptr;
  const auto reports = [&] {
    ApiClient::HealthReports r{.health = noHealth, .main = StandIn<Platform::MainExecutor>()};
    (void)r;
  };
  // An empty kiosk question handed on from elsewhere: the store would fail at its first poll.
  const Flag noAnswer;
  const auto view = [&] {
    ClientViewStore::Create({.main = StandIn<Platform::MainExecutor>(),
                             .worker = StandIn<Platform::SerialQueue>(),
                             .settings = StandIn<Platform::Settings>(),
                             .credentials = StandIn<Platform::CredentialStore>(),
                             .api = {.http = StandIn<Platform::HttpClient>(),
                                     .clock = StandIn<Platform::Clock>(),
                                     .log = [](std::string_view) {}},
                             .currentSession = [] { return std::optional<QuorvaneSession>(); },
                             .streamLive = [] { return false; },
                             .helper = StandIn<Kiosk::HelperChannel>(),
                             .helperInstalled = [] { return false; },
                             .isKioskUser = noAnswer,
                             .isKioskShell = [] { return false; },
                             .setLockdown = [](bool) {},
                             .setSignInExtraHosts = [](std::optional<std::vector<std::string>>) {},
                             .applyMenuTab = [](const std::optional<nlohmann::json>&) {},
                             .branding = StandIn<BrandingStore>(),
                             .log = [](std::string_view) {}});
  };
  Platform::Testing::UseSafeDeathTestStyle();
  EXPECT_DEATH(reports(), "a required collaborator was given empty.*NetworkHealth");
  Platform::Testing::UseSafeDeathTestStyle();
  EXPECT_DEATH(view(), "a required collaborator was given empty.*function<bool");
}

// The connect flow, the sign-in and the account services are made with every collaborator they
// need, or not at all; the sign-in may be left out of the services, where it is unavailable.
static_assert(!std::is_default_constructible_v<ConnectFlowEnvironment>);
static_assert(!std::is_default_constructible_v<MicrosoftSignIn::Environment>);
template <class E>
constexpr bool kServicesWithoutSignIn = requires(Platform::MainExecutor* m,
                                                 Platform::SerialQueue* w, Platform::Clock* c,
                                                 SessionStore* s, AuthSystemClient* a,
                                                 MachineListCache* k) {
  E{.main = m, .worker = w, .clock = c, .sessions = s, .auth = a, .cache = k};
};
template <class E>
constexpr bool kServicesWithoutCache = requires(Platform::MainExecutor* m, Platform::SerialQueue* w,
                                                Platform::Clock* c, SessionStore* s,
                                                AuthSystemClient* a) {
  E{.main = m, .worker = w, .clock = c, .sessions = s, .auth = a};
};
static_assert(kServicesWithoutSignIn<ShellAccountServices::Environment>);
static_assert(!kServicesWithoutCache<ShellAccountServices::Environment>);
template <class E>
constexpr bool kFlowWithoutHealth = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                             ConnectServices* v, ConnectSession* s, LogSink l) {
  E{.main = m, .clock = c, .services = v, .session = s, .log = l};
};
static_assert(!kFlowWithoutHealth<ConnectFlowEnvironment>);

// The clients made with a log sink of their caller's: none may fall back to the process's log.
// Made without one, or with a literal none, they do not compile; an empty sink passed on from
// elsewhere stops the process at once.
static_assert(!std::is_constructible_v<SessionStore, Platform::CredentialStore&, Platform::Clock&,
                                       Platform::SerialQueue&, std::nullptr_t>);
static_assert(std::is_constructible_v<SessionStore, Platform::CredentialStore&, Platform::Clock&,
                                      Platform::SerialQueue&, LogSink>);
static_assert(!std::is_constructible_v<MachineListClient, const ApiClient&, MachineListCache&,
                                       std::nullptr_t>);
static_assert(!std::is_constructible_v<SessionTokenClient, const ApiClient&, std::nullptr_t>);
static_assert(!std::is_constructible_v<AuthSystemClient, std::string, Platform::HttpClient&,
                                       Platform::Clock&, std::nullptr_t>);
static_assert(std::is_constructible_v<AuthSystemClient, std::string, Platform::HttpClient&,
                                      Platform::Clock&, LogSink>);

TEST(AccountPartsDeathTest, EachClientRefusesAnEmptyLog) {
  auto& http = *StandIn<Platform::HttpClient>();
  auto& clock = *StandIn<Platform::Clock>();
  auto& credentials = *StandIn<Platform::CredentialStore>();
  auto& io = *StandIn<Platform::SerialQueue>();
  const ApiClient& api = *StandIn<ApiClient>();
  MachineListCache& cache = *StandIn<MachineListCache>();
  const LogSink none;
  const struct {
    const char* part;
    std::function<void()> make;
  } cases[] = {
      {"session store", [&] { SessionStore part(credentials, clock, io, none); }},
      {"machine list", [&] { MachineListClient part(api, cache, none); }},
      {"session token client", [&] { SessionTokenClient part(api, none); }},
      {"auth client", [&] { AuthSystemClient part("https://auth.test", http, clock, none); }},
  };
  for (const auto& c : cases) {
    Platform::Testing::UseSafeDeathTestStyle();
    EXPECT_DEATH(c.make(), "a required collaborator was given empty") << c.part;
  }
}

} // namespace
} // namespace Quorvane::Account
