/*
 * Explains a failed keyboard grab to the log and to the user. Each failure reads both permissions
 * afresh, logs what is missing, asks the system for it the first time and puts up an alert whose
 * first button can open the settings. The object remembers that it has asked and which alerts it
 * has shown, so repeated failures go on logging without asking or alerting again for the same
 * reason.
 */
#include "app/channels/ShortcutPermissions.h"

#include "platform/input/GtkAlert.h"

namespace Quorvane::Channels {

PermissionCheck::PermissionCheck(Environment env) : env_(std::move(env)) {}

namespace {

const char* kAppName = "Quorvane";

std::string Join(const std::vector<std::string>& names, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i ? sep : "") + names[i];
  return out;
}

const char* Bool(bool b) {
  return b ? "true" : "false";
}

} // namespace

void GtkAlertPresenter::Show(const AlertSpec& alert, std::function<void(int)> done) {
  Platform::ShowWarningAlert(alert.message, alert.informative, alert.buttons, std::move(done));
}

void PermissionCheck::Log(const std::string& line) const {
  env_.log(line);
}

std::string PermissionCheck::SettingsUrl(const std::string& anchor) {
  return "x-settings:privacy?" + anchor;
}

// With both permissions granted, the restart alert appears only if an earlier call on this object
// found one missing. If they were there from the first failure, a restart is no explanation, and
// only the log line is written.
void PermissionCheck::ReportEventTapFailure() {
  bool listen = env_.service->InputMonitoringGranted();
  bool ax = env_.service->AccessibilityTrusted();
  std::vector<std::string> missing;
  if (!listen)
    missing.push_back("Input Monitoring");
  if (!ax)
    missing.push_back("Accessibility");
  const std::string tail =
      "; Escape, Command and F13 use the key monitor, system shortcuts stay local";
  if (missing.empty()) {
    Log(std::string(
            "[InputHandler] WARNING: Failed to take the keyboard grab with Input Monitoring "
            "and Accessibility granted") +
        (requestedThisRun_ ? " — granted after launch, macOS applies it on restart" : "") + tail);
    if (requestedThisRun_)
      ShowShortcutPermissionAlertOnce("restart", {});
    return;
  }
  requestedThisRun_ = true;
  std::string names = Join(missing, " and ");
  Log("[InputHandler] WARNING: Failed to take the keyboard grab — " + names +
      " not granted (ListenEvent=" + Bool(listen) + " Accessibility=" + Bool(ax) + ")" + tail);
  // The system is asked once for each object, and only for what is missing at that moment.
  if (!promptedOnce_) {
    promptedOnce_ = true;
    if (!listen)
      env_.service->RequestInputMonitoring();
    if (!ax)
      env_.service->PromptAccessibility();
    Log("[InputHandler] Requested " + names + " permission");
  }
  ShowShortcutPermissionAlertOnce(Join(missing, "+"), missing);
}

void PermissionCheck::ShowShortcutPermissionAlertOnce(const std::string& key,
                                                      const std::vector<std::string>& missing) {
  // The key names the set of missing permissions. After "Input Monitoring+Accessibility", a later
  // failure with only "Accessibility" missing is a new key and gets its own alert; the same set
  // again does not.
  if (!alertKeysShown_.insert(key).second)
    return;
  AlertSpec alert;
  std::string anchor;
  if (missing.empty()) {
    alert.message = std::string("Restart ") + kAppName + " to send system shortcuts";
    alert.informative = std::string("Input Monitoring and Accessibility are switched on for ") +
                        kAppName +
                        ". macOS applies them after the app restarts. Until then, shortcuts such "
                        "as Command-Tab stay on this Mac.";
    alert.buttons = {"OK"};
  } else {
    std::string names = Join(missing, " and ");
    alert.message = names + " access required";
    alert.informative = std::string(kAppName) + " needs " + names +
                        " permission to send system shortcuts such as Command-Tab to the remote "
                        "PC. Open System Settings → Privacy & Security → " +
                        names + ", switch on " + kAppName + ", then restart " + kAppName + ".";
    alert.buttons = {"Open System Settings", "Cancel"};
    // With both missing, the first in the list wins, so the Input Monitoring page opens.
    anchor =
        missing.front() == "Input Monitoring" ? "Privacy_ListenEvent" : "Privacy_Accessibility";
  }
  // The text and the anchor are copied in, as the alert may be shown and answered after this
  // method has returned.
  auto present = [this, alert, anchor] {
    env_.alerts->Show(alert, [this, anchor](int button) {
      // Button 0 is "OK" in the restart alert, which has no page to open; the empty anchor tells
      // the two apart.
      if (button != 0 || anchor.empty())
        return;
      // The kiosk check is optional; when set, its refusal keeps the settings closed.
      if (env_.kioskRefusesIfAny && env_.kioskRefusesIfAny("open System Settings"))
        return;
      env_.service->OpenSettings(SettingsUrl(anchor));
    });
  };
  env_.post(present);
}

} // namespace Quorvane::Channels
