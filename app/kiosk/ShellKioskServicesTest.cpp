// The shell's power methods and lockdown gate answered by the kiosk code, through
// AppShell::handle, with a scripted helper and a recorded logind request.

#include "app/kiosk/ShellKioskServices.h"

#include "app/shell/AppShell.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <deque>

namespace Quorvane::Kiosk {
namespace {

using nlohmann::json;

// Answers inside Send itself, so the requests of one call take their answers strictly in the order
// they are made.
struct ScriptedHelper : HelperChannel {
  std::vector<std::string> commands;
  std::deque<std::optional<json>> answers; // by order of the requests; none left: no answer
  void Send(json request, double, Done done) override {
    commands.push_back(request.value("cmd", ""));
    std::optional<json> answer;
    // An empty optional in the queue also means no answer, but it uses up a place, which an empty
    // queue does not.
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    done(answer);
  }
};

struct NoPresentation : PresentationOptions {
  void Apply(int) override {}
};

class ShellKiosk : public ::testing::Test {
protected:
  // The lockdown takes presentation by reference and its log callback writes to logs, so both are
  // declared ahead of it.
  ShellKiosk()
      : lockdown(presentation,
                 [this](std::string_view l, std::optional<CSLevel>) { logs.emplace_back(l); }) {
    main.RunPending(); // this thread is the main one
    ShellKioskServices::Environment k;
    k.main = &main;
    k.worker = &worker;
    k.lockdown = &lockdown;
    k.helper = &helper;
    k.helperInstalled = [this] { return installed; };
    k.isKioskMode = [this] { return kioskMode; };
    k.requestPower = [this](bool restart) {
      power.push_back(restart ? "restart" : "poweroff");
      return powerError;
    };
    kiosk = std::make_unique<ShellKioskServices>(k);

    Shell::AppShell::Environment env;
    env.main = &main;
    env.clock = &main.Clock();
    env.kiosk = kiosk.get();
    env.settings = &settings;
    env.log = [this](std::string_view l, std::optional<CSLevel>) { logs.emplace_back(l); };
    shell = Shell::AppShell::Create(env);
  }

  // Runs one bridge method to its end and turns the three outcomes into JSON: the reply, a bridge
  // error under "bridgeError", or "noReply" when the callback never ran.
  json Call(const std::string& method) {
    std::optional<Shell::BridgeResult> result;
    shell->Handle(method, json::array(), [&](Shell::BridgeResult r) { result = std::move(r); });
    // Work hops between the two queues: the main one posts the logind request to the worker, which
    // posts its result back. Four rounds leave room for several hops, and the last run of the main
    // queue picks up a final answer.
    for (int i = 0; i < 4; ++i) {
      main.RunPending();
      worker.RunPending();
    }
    main.RunPending();
    if (!result)
      return json{{"noReply", true}};
    if (auto* error = std::get_if<Shell::BridgeError>(&*result))
      return json{{"bridgeError", error->Description()}};
    return std::get<json>(*result);
  }

  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  NoPresentation presentation;
  std::vector<std::string> logs;
  KioskLockdown lockdown;
  ScriptedHelper helper;
  bool installed = true, kioskMode = false;
  std::vector<std::string> power;
  std::optional<std::string> powerError;
  Platform::MemorySettings settings;
  // Declared after the queues, lockdown and helper it points to, and before the shell that points
  // to it, so destruction runs from the user to the used.
  std::unique_ptr<ShellKioskServices> kiosk;
  std::shared_ptr<Shell::AppShell> shell;
};

TEST_F(ShellKiosk, RestartIsBroughtForwardByTheHelperWhenItAccepts) {
  helper.answers = {json{{"ok", true}}};
  EXPECT_EQ(Call("power.restart"), json({{"ok", true}}));
  EXPECT_EQ(helper.commands, std::vector<std::string>{"restart.now"});
  // An accepted request ends there; logind is not asked as well.
  EXPECT_TRUE(power.empty());
}

TEST_F(ShellKiosk, PowerGoesToLogindOnlyForAKioskTerminal) {
  // In the first row the helper answers {"ok": 1}. That is a number and not true, so it counts as
  // a refusal; the status then says not provisioned, and the restart ends as "not_kiosk" with no
  // power request made.
  struct Case {
    const char* method;
    bool installed, kioskMode;
    std::optional<json> restartAnswer, status;
    json reply;
    std::vector<std::string> power;
  } cases[] = {
      // Not a kiosk, helper refuses the early restart, not provisioned: refused.
      {"power.restart",
       true,
       false,
       json{{"ok", 1}},
       json{{"ok", true}, {"provisioned", false}},
       json{{"ok", false}, {"error", "not_kiosk"}},
       {}},
      // Provisioned by the helper: a restart is allowed outside the kiosk session.
      {"power.restart",
       true,
       false,
       json{{"ok", false}},
       json{{"ok", true}, {"provisioned", true}},
       json{{"ok", true}},
       {"restart"}},
      // A shutdown needs the kiosk session itself.
      {"power.shutdown",
       true,
       false,
       std::nullopt,
       json{{"ok", true}, {"provisioned", true}},
       json{{"ok", false}, {"error", "not_kiosk"}},
       {}},
      {"power.shutdown", true, true, std::nullopt, std::nullopt, json{{"ok", true}}, {"poweroff"}},
      // No helper: nothing is asked of it, the kiosk session still may power off.
      {"power.restart", false, true, std::nullopt, std::nullopt, json{{"ok", true}}, {"restart"}},
  };
  for (const auto& c : cases) {
    installed = c.installed;
    kioskMode = c.kioskMode;
    helper.commands.clear();
    helper.answers.clear();
    power.clear();
    // A restart sends "restart.now" before it asks for the status, so its answer must come first
    // in the queue. A shutdown has no such step, and an extra answer would be taken for the
    // status.
    if (std::string(c.method) == "power.restart" && c.installed)
      helper.answers.push_back(c.restartAnswer);
    // Stays unused when no helper is installed, as nothing is sent then.
    helper.answers.push_back(c.status);
    EXPECT_EQ(Call(c.method), c.reply) << c.method << " kiosk=" << c.kioskMode;
    // Checks the side effect besides the reply: a refused method must leave this list empty.
    EXPECT_EQ(power, c.power) << c.method;
  }
}

TEST_F(ShellKiosk, LogindRefusalIsReportedAsAFailure) {
  kioskMode = true;
  installed = false;
  // The text returned by the power request reaches the page unchanged as the error.
  powerError = "Interactive authentication required.";
  EXPECT_EQ(Call("power.shutdown"),
            json({{"ok", false}, {"error", "Interactive authentication required."}}));
}

TEST_F(ShellKiosk, LockdownRefusesRevealingTheLogs) {
  EXPECT_FALSE(kiosk->LockdownOn());
  lockdown.SetEnabled(true);
  EXPECT_TRUE(kiosk->LockdownOn());
  EXPECT_TRUE(kiosk->Refuses("open a link"));
  lockdown.SetEnabled(false);
  // The gate follows the lockdown at the moment of the call; nothing is remembered from the time
  // it was on.
  EXPECT_FALSE(kiosk->Refuses("open a link"));
}

} // namespace
} // namespace Quorvane::Kiosk
