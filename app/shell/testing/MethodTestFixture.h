/*
 * Builds a started shell for each test on top of the fakes, with deferred work run by hand. A test
 * sets fields on the fakes, sends a method through Call, then reads what the fakes recorded. The
 * constructor replaces some of the neighbours' default callbacks with ones that write into the
 * fixture, so connect flows, log lines and remote tags can be read back.
 */
#pragma once
// The shell on fakes of every neighbour and the manual executor, for the method group tests.

#include "app/shell/testing/ShellTestFakes.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

namespace Quorvane::Shell::Testing {

class MethodFixture : public ::testing::Test {
protected:
  MethodFixture() {
    main.RunPending(); // this thread is the main one
    AppShell::Environment env = neighbours.Environment(main, main.Clock());
    // Each flow is kept as well as handed over, so a test can call Finish on the one the shell is
    // running.
    env.makeConnectFlow = [this] {
      auto flow = std::make_shared<FakeConnectFlow>();
      flows.push_back(flow);
      return flow;
    };
    env.log = [this](std::string_view line, std::optional<CSLevel> level) {
      logs.emplace_back(std::string(line), level);
    };
    env.setRemoteSession = [this](const std::string& m, const std::string& s) {
      remoteTags.emplace_back(m, s);
    };
    // These callbacks read the fixture's fields when called, so a test can still change logPath,
    // truncate or supportSource after the shell has started.
    env.logFilePath = [this] { return logPath; };
    env.truncateLog = [this]() -> std::optional<std::string> { return truncate(); };
    env.supportCodeSource = [this] { return supportSource; };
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
    main.RunPending();
    // Account answers wait in a queue of their own. They run after the executor, whose tasks may
    // queue them, and the executor then runs again for whatever the answers post.
    if (runServices)
      accounts.RunPending();
    main.RunPending();
    // With runServices false a missing reply is allowed and just yields the noReply object.
    // Otherwise the test is marked failed, but the call still returns.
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
  // Compares the whole line. Without a level, any entry with that text counts; with one, an entry
  // logged without a level does not match.
  bool Logged(const std::string& line, std::optional<CSLevel> level = std::nullopt) const {
    for (const auto& [text, l] : logs)
      if (text == line && (!level || l == level))
        return true;
    return false;
  }

  // Members are built in this order and destroyed in reverse: neighbours needs main, the
  // references need neighbours, and the shell lets go first, while the fakes it points to still
  // exist.
  Platform::ManualExecutor main;
  ShellNeighbours neighbours{main, main.Clock()};
  FakeStream& stream = neighbours.stream;
  FakeKiosk& kiosk = neighbours.kiosk;
  FakeSurface& surface = neighbours.surface;
  FakePresentation& presentation = neighbours.presentation;
  FakeProductUI ui;
  FakePanel& panel = neighbours.panel;
  FakeRevealer& revealer = neighbours.revealer;
  Platform::FakeScreenProvider& screens = neighbours.screens;
  ShellNetworkHealth& health = neighbours.health;
  FakeClientView& clientView = neighbours.clientView;
  FakeAccounts& accounts = neighbours.accounts;
  FakeBranding& branding = neighbours.branding;
  FakeMachines& machines = neighbours.machines;
  FakeApi& api = neighbours.api;
  std::vector<std::shared_ptr<FakeConnectFlow>> flows;
  FakeControls& controls = neighbours.controls;
  FakeSupport& support = neighbours.support;
  FakeDiagnostics& diagnostics = neighbours.diagnostics;
  FakeUpdates& updates = neighbours.updates;
  FakeTerminal& terminal = neighbours.terminal;
  FakeQuit& quit = neighbours.quit;
  FakeLinks& links = neighbours.links;
  FakePasteboard& pasteboard = neighbours.pasteboard;
  Platform::MemorySettings& settings = neighbours.settings;
  std::vector<std::pair<std::string, std::optional<CSLevel>>> logs;
  std::vector<std::pair<std::string, std::string>> remoteTags;
  std::string logPath = "/nonexistent/quorvane.log";
  std::function<std::optional<std::string>()> truncate = [] { return std::nullopt; };
  std::string supportSource = "machine-id-1";
  std::shared_ptr<AppShell> shell;
};

} // namespace Quorvane::Shell::Testing
