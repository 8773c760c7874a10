/*
 * Builds a started shell for each test, wired by pointer to fakes that the fixture itself owns. A
 * test sets up the fakes, sends a bridge method through Call, then checks the reply along with
 * what the fakes, logs, remoteTags and flows recorded. Nothing posted to the manual executor runs
 * until it is drained, so the helpers drain it before they return.
 */
#pragma once
// The shell on fakes of every neighbour and the manual executor, for the method group tests.

#include "app/shell/ShellTestFakes.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

namespace Quorvane::Shell::Testing {

class MethodFixture : public ::testing::Test {
protected:
  MethodFixture() : stream(main) {
    main.RunPending(); // this thread is the main one
    AppShell::Environment env;
    env.main = &main;
    env.clock = &main.Clock();
    env.stream = &stream;
    env.kiosk = &kiosk;
    env.surface = &surface;
    env.presentation = &presentation;
    env.panel = &panel;
    env.revealer = &revealer;
    env.screens = &screens;
    env.cameras = [] { return std::vector<Camera>{}; };
    env.clearRemoteSession = [] {};
    env.resetMicPermission = [] {};
    env.networkHealth = health.Get();
    env.clientView = &clientView;
    env.accounts = &accounts;
    env.branding = &branding;
    env.machines = &machines;
    env.api = &api;
    // The fixture keeps a share of each flow, so a test can still drive or inspect it through
    // flows after the shell lets go of its own.
    env.makeConnectFlow = [this] {
      auto flow = std::make_shared<FakeConnectFlow>();
      flows.push_back(flow);
      return flow;
    };
    env.controls = &controls;
    env.support = &support;
    env.diagnostics = &diagnostics;
    env.updates = &updates;
    env.terminal = &terminal;
    env.quit = &quit;
    env.links = &links;
    env.pasteboard = &pasteboard;
    env.settings = &settings;
    env.log = [this](std::string_view line, std::optional<CSLevel> level) {
      logs.emplace_back(std::string(line), level);
    };
    env.setRemoteSession = [this](const std::string& m, const std::string& s) {
      remoteTags.emplace_back(m, s);
    };
    // This hook and the next two read their members when called, not now, so a test can change
    // logPath, truncate or supportSource after the shell is built.
    env.logFilePath = [this] { return logPath; };
    env.truncateLog = [this]() -> std::optional<std::string> { return truncate(); };
    env.supportCodeSource = [this] { return supportSource; };
    env.newTraceId = [] { return std::string(32, 'a'); };
    env.clearStoredSession = [this] { accounts.Clear(); };
    // Startup work is drained here as well, so whatever it logs or sends to the panel is already
    // recorded when the test body begins.
    shell = AppShell::Create(env);
    shell->AttachProductUI(&ui);
    shell->Start();
    main.RunPending();
  }

  // The reply of one call, after the executor and the waiting service answers have run.
  Json Call(const std::string& method, Json args = Json::array(), bool runServices = true) {
    // A reply that comes after the call returns (a connect still running) lands here unread.
    auto result = std::make_shared<std::optional<BridgeResult>>();
    shell->Handle(method, args, [result](BridgeResult r) { *result = std::move(r); });
    // The first drain runs what the call posted, the accounts then deliver their waiting answers,
    // and the second drain runs what those answers posted in turn. With runServices false the
    // account answers stay waiting, and a missing reply is then accepted as {"noReply": true}
    // instead of failing the test.
    main.RunPending();
    if (runServices)
      accounts.RunPending();
    main.RunPending();
    if (!*result) {
      EXPECT_FALSE(runServices) << method << " gave no reply";
      return Json{{"noReply", true}};
    }
    if (auto* error = std::get_if<BridgeError>(&**result))
      return Json{{"bridgeError", error->Description()}};
    return std::get<Json>(**result);
  }
  void SetConnection(ConnectionKind kind) {
    stream.connection.Set(ConnectionState{kind, 0});
    main.RunPending();
  }
  // Page events in order, by name.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : panel.events)
      names.push_back(name);
    return names;
  }
  std::vector<Json> Events(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& [n, payload] : panel.events)
      if (n == name)
        found.push_back(payload);
    return found;
  }
  bool Logged(const std::string& line, std::optional<CSLevel> level = std::nullopt) const {
    // Without a level, any entry with this text matches. With one, an entry logged without a level
    // does not match, since an empty optional never equals a set one.
    for (const auto& [text, l] : logs)
      if (text == line && (!level || l == level))
        return true;
    return false;
  }

  // Declared first because stream and health are constructed from it. Members are destroyed in
  // reverse order, so shell, the last, drops its reference while the fakes it points to still
  // exist.
  Platform::ManualExecutor main;
  FakeStream stream;
  FakeKiosk kiosk;
  FakeSurface surface;
  FakePresentation presentation;
  FakeProductUI ui;
  FakePanel panel;
  FakeRevealer revealer;
  Platform::FakeScreenProvider screens;
  ShellNetworkHealth health{main, main.Clock()};
  FakeClientView clientView;
  FakeAccounts accounts;
  FakeBranding branding;
  FakeMachines machines;
  FakeApi api;
  std::vector<std::shared_ptr<FakeConnectFlow>> flows;
  FakeControls controls;
  FakeSupport support;
  FakeDiagnostics diagnostics;
  FakeUpdates updates;
  FakeTerminal terminal;
  FakeQuit quit;
  FakeLinks links;
  FakePasteboard pasteboard;
  Platform::MemorySettings settings;
  std::vector<std::pair<std::string, std::optional<CSLevel>>> logs;
  std::vector<std::pair<std::string, std::string>> remoteTags;
  std::string logPath = "/nonexistent/quorvane.log";
  std::function<std::optional<std::string>()> truncate = [] { return std::nullopt; };
  std::string supportSource = "machine-id-1";
  std::shared_ptr<AppShell> shell;
};

} // namespace Quorvane::Shell::Testing
