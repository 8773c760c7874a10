#pragma once
// What happens when the keyboard capture cannot be made: find out which permission is missing,
// log it, have the system ask once per run, and explain it in an alert once per run.
//
// On X11 no such permission exists: the service reports both granted, so a failed grab (another
// client holds the keyboard) only logs the warning. The fake drives every other case.
// Threads: main thread only.

#include "app/channels/InputTypes.h"
#include "platform/core/Required.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Channels {

class PermissionService {
public:
  virtual ~PermissionService() = default;
  virtual bool InputMonitoringGranted() = 0; // preflight, no prompt
  virtual bool AccessibilityTrusted() = 0;   // no prompt
  virtual void RequestInputMonitoring() = 0;
  virtual void PromptAccessibility() = 0;
  virtual void OpenSettings(const std::string& url) = 0;
};

// Both granted, nothing to open: what stands in on X11.
class X11PermissionService final : public PermissionService {
public:
  bool InputMonitoringGranted() override { return true; }
  bool AccessibilityTrusted() override { return true; }
  void RequestInputMonitoring() override {}
  void PromptAccessibility() override {}
  void OpenSettings(const std::string&) override {}
};

struct AlertSpec {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons; // the first is the default
};

// Shows a modal warning alert and reports the index of the button pressed.
class AlertPresenter {
public:
  virtual ~AlertPresenter() = default;
  virtual void Show(const AlertSpec& alert, std::function<void(int button)> done) = 0;
};

// The alerts as GtkMessageDialogs.
class GtkAlertPresenter final : public AlertPresenter {
public:
  void Show(const AlertSpec& alert, std::function<void(int button)> done) override;
};

class PermissionCheck {
public:
  struct Environment {
    Platform::Required<PermissionService*> service;
    Platform::Required<AlertPresenter*> alerts;
    Platform::RequiredFn<void(std::function<void()>)> post; // main-queue hop before an alert
    // The lockdown gate on opening the settings; none: never refused.
    std::function<bool(const std::string&)> kioskRefusesIfAny{};
    Platform::Required<LogSink> log;
  };
  explicit PermissionCheck(Environment env);
  virtual ~PermissionCheck() = default;

  virtual void ReportEventTapFailure();
  void ShowShortcutPermissionAlertOnce(const std::string& key,
                                       const std::vector<std::string>& missing);

  // "x-settings:privacy?<anchor>": the Linux desktops have no such pane; the link is still formed
  // for the service, which on X11 opens nothing.
  static std::string SettingsUrl(const std::string& anchor);

private:
  void Log(const std::string& line) const;

  Environment env_;
  bool requestedThisRun_ = false;
  bool promptedOnce_ = false;
  std::set<std::string> alertKeysShown_;
};

} // namespace Quorvane::Channels
