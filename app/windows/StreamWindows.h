#pragma once
// The stream windows during a session: the main stream window's full screen and its kiosk
// transitions, the per-monitor windows (one per local screen, at most four) with their
// placeholders, the reaction to screens coming and going, and the layout announcer that follows
// them (MonitorLayout, owned here).
//
// For the app entry: make one StreamWindows with the app's window system, screens, link and
// host, forward the session controller's window hooks (presentSession, announceSession,
// resendLayout, teardownPerMonitorWindows, streamWindowShownWindowed) to it, feed the main view's
// drawable sizes to drawableSizeChanged and the screens' changes to screenParametersChanged.
//
// Threads: main thread only. Timers hold it weakly. Lifetime: made by Create().

#include "app/windows/KioskFullscreen.h"
#include "app/windows/MonitorLayout.h"
#include "app/windows/WindowSystem.h"
#include "platform/core/Required.h"

#include <map>
#include <memory>
#include <set>

namespace Quorvane::Windows {

// The session controller, the app shell and the renderers as the windows see them.
class StreamWindowsHost {
public:
  virtual ~StreamWindowsHost() = default;
  virtual bool VideoVisible() const = 0;
  virtual void RequestKeyframeAll() = 0;
  // A per-monitor window closed by the user ends the application.
  virtual void TerminateApplication() = 0;
  // The product interface comes back (the session is over).
  virtual void RestoreProductUi() = 0;
  virtual void StoreUseAllScreens(bool on) = 0;
  // The main renderer's drawable (pixels, under its lock); none without one.
  virtual std::optional<PixelSize> MainViewSize() = 0;
  // Makes the monitor's renderer for the window's stream view and registers it for decoding;
  // false when it could not be made.
  virtual bool MakeHeadRenderer(uint8_t monitorId, WindowRef window) = 0;
  virtual void DropHeadRenderer(uint8_t monitorId) = 0;
  // The main view's renderer becomes monitor 0's again and input follows the main view.
  virtual void RestoreMainRenderer() = 0;
  virtual bool HasInputHandler() const = 0;
  virtual void SetMultiMonitor(const std::vector<HeadFacts>& heads,
                               const std::vector<QuorvaneMonitorDesc>& monitors) = 0;
  virtual void ClearMultiMonitor() = 0;
  // Input maps onto this one per-monitor window's view.
  virtual void InputToHeadView(uint8_t monitorId, WindowRef window) = 0;
};

class StreamWindows final : public StreamSurfaces,
                            public std::enable_shared_from_this<StreamWindows> {
public:
  struct Environment {
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<WindowSystem*> windows;
    Platform::Required<StreamWindowsHost*> host;
    Platform::Required<LayoutLink*> link;
    Platform::Required<KioskFullscreen*> kiosk;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  static std::shared_ptr<StreamWindows> Create(Environment env, LayoutState state);

  MonitorLayout& Layout() { return *layout_; }

  // ---- Main stream window ----
  // The stream view was first shown: a window restored in the platform's full screen leaves it.
  void StreamViewAppeared();
  void FullScreenStreamWindow();
  bool StreamWindowWantsFullScreen();
  bool StreamWindowShownWindowed();
  void BringStreamWindowsToFront();

  // ---- Session hooks ----
  // On the next main-queue turn: the per-monitor windows, the option turned off, or full screen.
  void PresentSession(bool keepWindowed);
  // Whether a session presented now shows in the per-monitor windows (the option on, more than
  // one screen), so the main stream window is to stay hidden.
  bool PerMonitorWindowsPresent() const {
    return state_.useAllScreens && (!perMonitorWindows_.empty() || env_.screens->All().size() > 1);
  }
  // A connect begins (not a reconnect), before its session starts: the option turned off for
  // the last session alone, because one screen was attached, is on again as stored, so every
  // session of the run decides as the first one did.
  void NewConnect();
  // The layout part of the session announcement; deferred only while the stream window is about
  // to go full screen.
  void AnnounceSession(bool deferLayout);
  void ResendLayout(const std::string& reason) { layout_->ResendLayout(reason); }
  void AnnounceRefresh(uint16_t rate) { layout_->AnnounceRefresh(rate); }
  // A per-monitor view's drawable changed.
  void HeadDrawableChanged() { layout_->ResendPerMonitorLayout(); }
  void DrawableSizeChanged(double width, double height) {
    layout_->DrawableSizeChanged(width, height);
  }

  // ---- Per-monitor windows ----
  std::vector<Platform::Screen> OrderedScreens() const;
  void SetupPerMonitorWindows();
  void TeardownPerMonitorWindows(bool restoreInput);
  void MarkMonitorFrameSeen(uint8_t monitorId);
  void ScreenParametersChanged();
  // The bridge's client option and the user interface's switch.
  void SetUseAllScreens(bool on);
  void UseAllScreensDidChange();
  const std::map<uint8_t, WindowRef>& PerMonitorWindows() const { return perMonitorWindows_; }
  bool PlaceholderShown(uint8_t monitorId) const { return placeholders_.count(monitorId) != 0; }
  // Delayed steps still held (fired ones are dropped as new ones are added).
  size_t TimersHeld() const { return timers_.size(); }

  // StreamSurfaces.
  std::optional<PixelSize> MainViewSize() override;
  std::optional<PixelSize> StreamScreenPixelSize() override;
  bool MainWindowMiniaturised() override;
  std::vector<HeadFacts> Heads() override;
  void SetMultiMonitor(const std::vector<HeadFacts>& heads,
                       const std::vector<QuorvaneMonitorDesc>& monitors) override;

private:
  StreamWindows(Environment env, LayoutState state);
  void Log(const std::string& line) const;
  bool Connected() const { return env_.link->Connected(); }
  std::optional<WindowRef> StreamWindow() { return env_.windows->FindTagged(kStreamSurfaceTag); }
  // The drawable pixels of the view in the window (the main view, or a head's own view).
  std::optional<PixelSize> PictureSize(WindowRef window);
  bool InAnyFullscreen(WindowRef window) {
    return env_.windows->NativeFullscreen(window) || env_.kiosk->IsFullscreen(window);
  }
  bool IsHead(WindowRef window) const;
  void SetUseAllScreensQuietly(bool on); // the program's own change: not stored
  void OnKioskEvent(KioskEvent event, WindowRef window);
  void KioskDidEnter(WindowRef window);
  void KioskDidExit(WindowRef window);
  void RestoreMainPresentation();
  bool UserClosed(WindowRef window); // true: the window may go
  // Kiosk full screen over the screen the head window was made for, once it is there.
  void EnterKioskOnItsScreen(uint8_t monitorId, WindowRef window);
  template <class F> Platform::TimerHandle After(std::chrono::milliseconds delay, F work);
  // Holds a delayed step for the windows' lifetime, dropping the ones that have run.
  void Keep(Platform::TimerHandle timer);

  Environment env_;
  LayoutState state_;
  std::shared_ptr<MonitorLayout> layout_;
  KioskFullscreen::Token kioskToken_;
  std::map<uint8_t, WindowRef> perMonitorWindows_;
  std::map<uint8_t, HeadWindowSpec> headScreens_; // what each head window was made for
  std::set<uint8_t> placeholders_;
  std::set<uint8_t> frameSeen_;
  // The option was turned off only for the session that found one screen.
  bool fellBackToOneScreen_ = false;
  bool programmaticallyClosingKiosk_ = false;
  bool isAdjustingUseAllScreens_ = false;
  std::string lastScreenSignature_;
  std::vector<Platform::TimerHandle> timers_;
};

} // namespace Quorvane::Windows
