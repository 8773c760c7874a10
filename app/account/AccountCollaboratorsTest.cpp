// Each account part is made with every collaborator it needs, instead of standing the process's
// own client or clock in for it behind the caller's back: the API client, the connect services
// and the branding store refuse at creation, naming the one left out; the others cannot be made
// without it.

#include "app/account/AccountConnectServices.h"
#include "app/account/ApiClient.h"
#include "app/account/AuthSystemClient.h"
#include "app/account/BrandingStore.h"
#include "app/account/ConnectFlow.h"
#include "app/account/MachineList.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/account/Session.h"
#include "app/account/SessionTokenClient.h"
#include "app/account/ShellAccountServices.h"
#include "app/health/NetworkHealth.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/http/HttpClient.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

namespace Quorvane::Account {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

TEST(AccountPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  auto* main = StandIn<Platform::MainExecutor>();
  auto* clock = StandIn<Platform::Clock>();
  auto* http = StandIn<Platform::HttpClient>();
  const LogSink log = [](std::string_view) {};

  ApiClient::Environment api;
  api.http = http;
  api.main = main;
  api.clock = clock;
  api.healthIfAny = StandIn<Health::NetworkHealth>();
  api.log = log;
  ExpectEachOmissionRefused<ApiClient::Environment>(
      "API client", api,
      {{"http", [](auto& e) { e.http = nullptr; }},
       {"main", [](auto& e) { e.main = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](ApiClient::Environment env) { ApiClient part(std::move(env)); });

  AccountConnectServices::Environment services;
  services.main = main;
  services.worker = StandIn<Platform::SerialQueue>();
  services.tokenWorker = StandIn<Platform::SerialQueue>();
  services.clock = clock;
  services.sessions = StandIn<SessionStore>();
  services.cache = StandIn<MachineListCache>();
  services.liveness = [](const Machine&) { return MachineLiveness{}; };
  services.log = log;
  ExpectEachOmissionRefused<AccountConnectServices::Environment>(
      "connect services", services,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"worker", [](auto& e) { e.worker = nullptr; }},
       {"tokenWorker", [](auto& e) { e.tokenWorker = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"sessions", [](auto& e) { e.sessions = nullptr; }},
       {"cache", [](auto& e) { e.cache = nullptr; }},
       {"liveness", [](auto& e) { e.liveness = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](AccountConnectServices::Environment env) { AccountConnectServices part(std::move(env)); });

  BrandingStore::Environment branding;
  branding.main = main;
  branding.worker = StandIn<Platform::SerialQueue>();
  branding.settings = StandIn<Platform::Settings>();
  branding.isKioskSession = [] { return false; };
  branding.log = log;
  ExpectEachOmissionRefused<BrandingStore::Environment>(
      "branding store", branding,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"worker", [](auto& e) { e.worker = nullptr; }},
       {"settings", [](auto& e) { e.settings = nullptr; }},
       {"isKioskSession", [](auto& e) { e.isKioskSession = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](BrandingStore::Environment env) { BrandingStore::Create(std::move(env)); });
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
