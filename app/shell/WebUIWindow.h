#pragma once
// The product UI window: an undecorated GTK window whose whole content is the web view showing
// quorvane-app://ui/index.html, with the bridge installed, a drag strip along its top edge, the
// navigation policy, file pickers, page-driven resizes and the kiosk presentation.
//
// Threads: main thread only.

#include "app/shell/AppShell.h"
#include "app/shell/Bridge.h"
#include "app/shell/ClientUIScheme.h"
#include "app/shell/FilePicker.h"
#include "platform/core/Required.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/webview/WebView.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Shell {

// GTK: full screen on the window's monitor and undecorated backdrop windows.
class GtkKioskPresentation final : public KioskPresentation {
public:
  ~GtkKioskPresentation() override;
  void EnterFullscreen(GtkWidget* window) override;
  void ExitFullscreen(GtkWidget* window) override;
  void SetBackdrops(const std::vector<Platform::Rect>& frames) override;
  // Inside a kiosk session the compositor already holds the desktop; the flag is kept for the
  // log lines and for windows made later.
  void SetLocked(bool locked) override { locked_ = locked; }
  int Options() override;
  size_t BackdropCount() const { return backdrops_.size(); }

private:
  std::vector<GtkWidget*> backdrops_;
  bool locked_ = false;
};

enum class NavigationVerdict { allow, cancel, openExternally };

// What the page may navigate to: only the app's own origin shows in the view; a web link the
// user followed opens in the browser unless kiosk lockdown refuses it; everything else stops.
NavigationVerdict DecideNavigation(const Platform::NavigationRequest& request,
                                   KioskServices* kiosk);
// A response the view cannot show goes on (a download) unless kiosk lockdown refuses it.
bool AllowResponse(const std::string& uri, bool canShow, KioskServices* kiosk);
// window.open and target links: web links open in the browser (lockdown permitting).
bool ShouldOpenNewWindow(const Platform::NavigationRequest& request, KioskServices* kiosk);

class WebUIWindowController final : public ProductUIHost {
public:
  struct Environment {
    // Every neighbour and hook is required (a window made without one would pass a page's links,
    // screens or kiosk rules by silently); enforceNavigationPolicy is a setting.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<KioskServices*> kiosk;
    Platform::Required<KioskPresentation*> presentation;
    Platform::Required<BrandingPhotoSource*> photos;
    Platform::Required<std::filesystem::path> pagesRoot; // the client-ui folder
    Platform::RequiredFn<void(const std::string& uri)> openLink;
    Platform::RequiredFn<void(std::string_view, std::optional<CSLevel>)> log;
    bool enforceNavigationPolicy = true;   // off only in the test that loads a foreign page
    Platform::Required<FilePicker*> files; // GTK's file chooser in the program
    // The window manager's close (the title bar's button, Alt+F4): true hides the window, false
    // keeps it where it is (the program is quitting, or refused to).
    Platform::RequiredFn<bool()> closeRequested;
  };

  explicit WebUIWindowController(Environment env);
  ~WebUIWindowController() override;

  // Builds the view and window and starts loading the page; the window is not shown.
  void Attach(std::weak_ptr<BridgeHandler> shell);

  // ProductUIHost
  void Show() override;
  void OrderOut() override;
  void SetKiosk(bool on) override;
  void Resize(std::optional<double> width, std::optional<double> height) override;
  void Miniaturise() override;
  bool HasPage() override { return view_ != nullptr; }
  bool Visible() override;
  std::pair<double, double> FrameSize() override;
  void Evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override;

  GtkWidget* Window() const { return window_; }
  Platform::WebKitView* View() const { return view_.get(); }
  bool IsKiosk() const { return isKiosk_; }
  // Content size as the window has it now.
  std::pair<int, int> ContentSize() const;

  static constexpr int kWidth = 1200, kHeight = 650, kMinWidth = 320, kMinHeight = 240;

private:
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt);
  void BuildWindow();
  void CenterOnScreen();
  void ChooseFiles(bool multiple, std::function<void(std::vector<std::string>)> answer);

  Environment env_;
  ClientUISchemeHandler scheme_;
  std::unique_ptr<BridgeDispatcher> dispatcher_;
  std::unique_ptr<Platform::WebKitView> view_;
  GtkWidget* window_ = nullptr;
  bool isKiosk_ = false;
};

} // namespace Quorvane::Shell
