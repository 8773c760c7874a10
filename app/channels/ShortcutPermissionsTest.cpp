/*
 * Drives PermissionCheck through a fake permission service and a fake alert presenter, and
 * compares the log lines, prompts, alerts and opened links that result. A test sets the two
 * grants, reports a failed grab and then runs the posted tasks by hand, because alerts come
 * through the post hop and not from the report itself. What was already asked or shown is
 * remembered in the check, so a second report on the same Rig exercises the once-per-run rules,
 * while a new Rig stands for a new run.
 */
#include "app/channels/ShortcutPermissions.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace ShortcutPermissionsTestLocal {
namespace {

class FakePermissions final : public PermissionService {
public:
  bool InputMonitoringGranted() override { return listen; }
  bool AccessibilityTrusted() override { return ax; }
  void RequestInputMonitoring() override { ++listenRequests; }
  void PromptAccessibility() override { ++axPrompts; }
  void OpenSettings(const std::string& url) override { opened.push_back(url); }
  // Both granted unless a test says otherwise, so a test switches off just the grant it wants
  // missing.
  bool listen = true, ax = true;
  int listenRequests = 0, axPrompts = 0;
  std::vector<std::string> opened;
};

class FakeAlerts final : public AlertPresenter {
public:
  void Show(const AlertSpec& alert, std::function<void(int)> done) override {
    shown.push_back(alert);
    // Answers inside Show, so whatever the button triggers has already happened when RunPosted
    // returns.
    done(answer);
  }
  std::vector<AlertSpec> shown;
  // Index into the alert's buttons. In the permission alert 0 is "Open System Settings" and 1 is
  // "Cancel".
  int answer = 0;
};

struct Rig {
  // The check keeps pointers to this Rig's members and lambdas that capture it, so a Rig must stay
  // where it was built.
  Rig() {
    PermissionCheck::Environment env{
        .service = &service,
        .alerts = &alerts,
        .post = [this](std::function<void()> f) { posted.push_back(std::move(f)); },
        .kioskRefusesIfAny =
            [this](const std::string& action) {
              refusals.push_back(action);
              return lockdown;
            },
        .log = [this](std::string_view l) { log.emplace_back(l); }};
    check = std::make_unique<PermissionCheck>(std::move(env));
  }
  void RunPosted() {
    // The queue is emptied before its tasks run: a task that posts again waits for the next
    // RunPosted instead of growing the vector being walked.
    auto tasks = std::move(posted);
    posted.clear();
    for (auto& t : tasks)
      t();
  }
  FakePermissions service;
  FakeAlerts alerts;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> refusals, log;
  bool lockdown = false;
  // Declared last, so it is destroyed first, while the service and alerts it points to still
  // exist.
  std::unique_ptr<PermissionCheck> check;
};

const std::string kTail =
    "; Escape, Command and F13 use the key monitor, system shortcuts stay local";

TEST(ShortcutPermissionsTest, InputMonitoringMissingPromptsOnceAndOpensItsPane) {
  Rig rig;
  rig.service.listen = false;
  rig.check->ReportEventTapFailure();
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[0],
            "[InputHandler] WARNING: Failed to take the keyboard grab — Input Monitoring not "
            "granted (ListenEvent=false Accessibility=true)" +
                kTail);
  EXPECT_EQ(rig.log[1], "[InputHandler] Requested Input Monitoring permission");
  EXPECT_EQ(rig.service.listenRequests, 1);
  EXPECT_EQ(rig.service.axPrompts, 0);
  EXPECT_TRUE(rig.alerts.shown.empty()); // shown asynchronously
  rig.RunPosted();
  ASSERT_EQ(rig.alerts.shown.size(), 1u);
  EXPECT_EQ(rig.alerts.shown[0].message, "Input Monitoring access required");
  EXPECT_EQ(rig.alerts.shown[0].informative,
            "Quorvane needs Input Monitoring permission to send system shortcuts such "
            "as Command-Tab to the remote PC. Open System Settings → Privacy & Security → Input "
            "Monitoring, switch on Quorvane, then restart Quorvane.");
  EXPECT_EQ(rig.alerts.shown[0].buttons,
            (std::vector<std::string>{"Open System Settings", "Cancel"}));
  EXPECT_EQ(rig.service.opened,
            (std::vector<std::string>{"x-settings:privacy?Privacy_ListenEvent"}));

  // The same failure again: logged, but no prompt and no alert.
  rig.check->ReportEventTapFailure();
  rig.RunPosted();
  // Two lines from the first report plus one new warning; a repeated request line would make it
  // four.
  EXPECT_EQ(rig.log.size(), 3u);
  EXPECT_EQ(rig.service.listenRequests, 1);
  EXPECT_EQ(rig.alerts.shown.size(), 1u);
}

TEST(ShortcutPermissionsTest, BothMissingNameBothAndOpenTheFirst) {
  Rig rig;
  rig.service.listen = rig.service.ax = false;
  rig.check->ReportEventTapFailure();
  rig.RunPosted();
  EXPECT_EQ(rig.log[0],
            "[InputHandler] WARNING: Failed to take the keyboard grab — Input Monitoring and "
            "Accessibility not granted (ListenEvent=false Accessibility=false)" +
                kTail);
  EXPECT_EQ(rig.log[1], "[InputHandler] Requested Input Monitoring and Accessibility permission");
  EXPECT_EQ(rig.service.axPrompts, 1);
  ASSERT_EQ(rig.alerts.shown.size(), 1u);
  EXPECT_EQ(rig.alerts.shown[0].message, "Input Monitoring and Accessibility access required");
  EXPECT_EQ(rig.service.opened,
            (std::vector<std::string>{"x-settings:privacy?Privacy_ListenEvent"}));
  // Now only Accessibility is missing: a new combination gets its own alert, no new prompt.
  rig.service.listen = true;
  rig.check->ReportEventTapFailure();
  rig.RunPosted();
  EXPECT_EQ(rig.alerts.shown.size(), 2u);
  EXPECT_EQ(rig.service.axPrompts, 1);
  EXPECT_EQ(rig.service.opened.back(), "x-settings:privacy?Privacy_Accessibility");
}

TEST(ShortcutPermissionsTest, GrantedFailuresWarnAndAskForARestartOnlyAfterAMissingOne) {
  Rig rig; // what X11 always answers: both granted
  rig.check->ReportEventTapFailure();
  rig.RunPosted();
  // Comparing the whole log also shows that no request line follows the warning when nothing is
  // missing.
  EXPECT_EQ(rig.log, (std::vector<std::string>{
                         "[InputHandler] WARNING: Failed to take the keyboard grab with Input "
                         "Monitoring and Accessibility granted" +
                         kTail}));
  EXPECT_TRUE(rig.alerts.shown.empty());

  // Three reports: the first finds Accessibility missing, the next two find both granted. Two
  // alerts in total mean one for the missing permission and one for the restart, the third report
  // adding none.
  Rig later;
  later.service.ax = false;
  later.check->ReportEventTapFailure();
  later.service.ax = true;
  later.check->ReportEventTapFailure();
  later.check->ReportEventTapFailure();
  later.RunPosted();
  EXPECT_EQ(later.log.back(), "[InputHandler] WARNING: Failed to take the keyboard grab with Input "
                              "Monitoring and Accessibility granted — granted after launch, macOS "
                              "applies it on restart" +
                                  kTail);
  ASSERT_EQ(later.alerts.shown.size(), 2u);
  EXPECT_EQ(later.alerts.shown[1].message, "Restart Quorvane to send system shortcuts");
  EXPECT_EQ(later.alerts.shown[1].buttons, (std::vector<std::string>{"OK"}));
}

TEST(ShortcutPermissionsTest, LockdownRefusingOpensNothing) {
  Rig rig;
  // The default answer presses the settings button, so the gate is asked; its true means refused,
  // and no link may reach the service.
  rig.lockdown = true;
  rig.service.listen = false;
  rig.check->ReportEventTapFailure();
  rig.RunPosted();
  EXPECT_EQ(rig.refusals, (std::vector<std::string>{"open System Settings"}));
  EXPECT_TRUE(rig.service.opened.empty());
  // With Cancel pressed the gate must not be asked at all, since there is no action to refuse.
  Rig cancel;
  cancel.alerts.answer = 1;
  cancel.service.ax = false;
  cancel.check->ReportEventTapFailure();
  cancel.RunPosted();
  EXPECT_TRUE(cancel.service.opened.empty());
  EXPECT_TRUE(cancel.refusals.empty());
}

} // namespace
} // namespace ShortcutPermissionsTestLocal
} // namespace Quorvane::Channels
