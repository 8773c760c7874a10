#pragma once
// The in-stream settings panel: an undecorated, keep-above GTK window over the stream window with
// its own web view on quorvane-app://ui/index.html?panel=stream-settings, dark scrim windows over
// the stream (or over the kiosk full-screen windows), an idle close after 30 minutes, and events
// held until its page has loaded. Its web view takes the product window's navigation policy and
// the bridge's origin check, so a link never loads a foreign page next to the bridge.
//
// Threads: main thread only.

#include "app/shell/AppShell.h"
#include "app/shell/Bridge.h"
#include "app/shell/ClientUIScheme.h"
#include "app/shell/FilePicker.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/webview/WebView.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Shell {

inline constexpr const char* kPanelUri = "quorvane-app://ui/index.html?panel=stream-settings";

// Where the panel goes inside `area` (top-left origin, y down): 24 from the top and right edges,
// at most 700 × 720 (1120 × 1152 large) and the area less 48 on each axis, then held inside the
// screen's visible frame. None when the area leaves no positive size.
std::optional<Platform::Rect> PanelFrame(const Platform::Rect& area,
                                         const std::optional<Platform::Rect>& screenVisible,
                                         bool large);

class StreamSettingsPanel final : public PanelPort {
public:
  struct Environment {
    // Every member is required but pagesRoot (empty: the pages are not found): a page's file
    // input would otherwise find no picker, the idle fade no timers, the scrims no stream window
    // and a link it cannot show nowhere to open.
    Platform::Required<Platform::MainExecutor*> main;
    // Runs the idle timer and the fade (the main executor in the program; tests pass a manual
    // one).
    Platform::Required<Platform::MainExecutor*> timers;
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<KioskServices*> kiosk;
    std::filesystem::path pagesRoot{};
    Platform::Required<BrandingPhotoSource*> photos;
    // The visible stream window, null without one.
    Platform::RequiredFn<GtkWidget*()> streamWindow;
    // Visible windows in kiosk full screen, in stacking order.
    Platform::RequiredFn<std::vector<GtkWidget*>()> kioskFullscreenWindows;
    Platform::RequiredFn<void(const std::string& uri)> openLink;
    Platform::RequiredFn<void(std::string_view, std::optional<CSLevel>)> log;
    // The support-reply check each opening runs.
    Platform::RequiredFn<void()> onOpened;
    Platform::Required<FilePicker*> files; // GTK's file chooser in the program
    // Whether the screen has a compositor, which translucent windows need (the program asks
    // GDK).
    Platform::RequiredFn<bool()> composited;
  };

  static constexpr int kIdleSeconds = 1800;
  // The scrims fade in and out over about a quarter second (the usual length of a window
  // animation) in steps on the timer executor.
  static constexpr int kFadeSteps = 15;
  static constexpr std::chrono::milliseconds kFadeStep{16};

  // While open and focused, the panel holds the user's input in `inputHold` (the program's one,
  // which the stream's input reads).
  StreamSettingsPanel(Environment env, Platform::LocalInputHold& inputHold);
  ~StreamSettingsPanel() override;
  StreamSettingsPanel(const StreamSettingsPanel&) = delete;
  StreamSettingsPanel& operator=(const StreamSettingsPanel&) = delete;

  void SetShell(std::weak_ptr<BridgeHandler> shell) { shell_ = std::move(shell); }

  void Open();
  void Toggle();
  bool IsOpen() const { return window_ != nullptr; }
  bool Visible() const;
  void Layout();

  // PanelPort
  void Emit(const std::string& event, const Json& payload) override;
  void OpenIfHidden() override;
  void RestartIdleTimer() override;
  void Close() override;
  void SetLarge(bool large) override;

  bool Large() const { return large_; }
  bool Loaded() const { return loaded_; }
  size_t PendingEvents() const { return pending_.size(); }
  GtkWidget* Window() const { return window_; }
  const std::vector<GtkWidget*>& Scrims() const { return scrims_; }
  // The scrims' opacity as the fade stands (1 when shown, 0 when faded out).
  double ScrimAlpha() const { return scrimAlpha_; }
  bool Fading() const { return fadeTimer_.Active(); }
  Platform::WebKitView* View() const { return view_.get(); }
  // Focus changes as the window system reports them.
  void OnFocus(bool focused);

private:
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt);
  void BuildView();
  void BuildWindow();
  void AddScrims();
  void RemoveScrims();
  void FollowParent(GtkWidget* parent);
  void StopFollowing();
  void OnParentResized();
  void OnLoadFinished();
  void EvaluateEvent(const std::string& event, const Json& payload);
  void FadeScrims(double target);
  void FadeStep();
  void SetScrimAlpha(double alpha);

  Environment env_;
  Platform::LocalInputHold& inputHold_;
  std::weak_ptr<BridgeHandler> shell_;
  ClientUISchemeHandler scheme_;
  std::unique_ptr<BridgeDispatcher> dispatcher_;
  std::unique_ptr<Platform::WebKitView> view_;
  GtkWidget* window_ = nullptr;
  std::vector<GtkWidget*> scrims_;
  GtkWidget* parent_ = nullptr; // weak: cleared if the parent goes first
  unsigned long parentHandler_ = 0;
  Platform::TimerHandle idleTimer_;
  Platform::TimerHandle fadeTimer_;
  double scrimAlpha_ = 1.0, fadeFrom_ = 1.0, fadeTarget_ = 1.0;
  int fadeStepsDone_ = 0;
  bool large_ = false;
  bool loaded_ = false;
  std::vector<std::pair<std::string, Json>> pending_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace Quorvane::Shell
