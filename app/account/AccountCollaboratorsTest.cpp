// Each account part refuses to be made without a collaborator it needs, naming it, instead of
// standing the process's own client or clock in for it behind the caller's back.

#include "app/account/ApiClient.h"
#include "app/account/ConnectFlow.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/health/NetworkHealth.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Account {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

TEST(AccountPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  auto* main = StandIn<Platform::MainExecutor>();
  auto* clock = StandIn<Platform::Clock>();
  auto* http = StandIn<Platform::HttpClient>();

  ApiClient::Environment api;
  api.http = http;
  api.clock = clock;
  ExpectEachOmissionRefused<ApiClient::Environment>(
      "API client", api,
      {{"http", [](auto& e) { e.http = nullptr; }}, {"clock", [](auto& e) { e.clock = nullptr; }}},
      [](ApiClient::Environment env) { ApiClient part(std::move(env)); });

  ConnectFlowEnvironment flow;
  flow.main = main;
  flow.clock = clock;
  flow.services = StandIn<ConnectServices>();
  flow.session = StandIn<ConnectSession>();
  flow.health = StandIn<Health::NetworkHealth>();
  ExpectEachOmissionRefused<ConnectFlowEnvironment>(
      "connect flow", flow,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"clock", [](auto& e) { e.clock = nullptr; }},
       {"services", [](auto& e) { e.services = nullptr; }},
       {"session", [](auto& e) { e.session = nullptr; }},
       {"health", [](auto& e) { e.health = nullptr; }}},
      [](ConnectFlowEnvironment env) { ConnectFlow::Create(std::move(env)); });

  MicrosoftSignIn::Environment signIn;
  signIn.main = main;
  signIn.worker = StandIn<Platform::SerialQueue>();
  signIn.http = http;
  signIn.presenter = StandIn<SignInPresenter>();
  ExpectEachOmissionRefused<MicrosoftSignIn::Environment>(
      "sign-in", signIn,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"worker", [](auto& e) { e.worker = nullptr; }},
       {"http", [](auto& e) { e.http = nullptr; }},
       {"presenter", [](auto& e) { e.presenter = nullptr; }}},
      [](MicrosoftSignIn::Environment env) { MicrosoftSignIn part(std::move(env)); });
}

} // namespace
} // namespace Quorvane::Account
