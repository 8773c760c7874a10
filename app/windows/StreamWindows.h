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

#include <map>
#include <memory>
#include <set>

namespace Quorvane::Windows {

// The session controller, the app shell and the renderers as the windows see them.
class StreamWindowsHost {
public:
  virtual ~StreamWindowsHost() = default;
  virtual bool videoVisible() const = 0;
  virtual void requestKeyframeAll() = 0;
  // A per-monitor window closed by the user ends the application.
  virtual void terminateApplication() = 0;
  // The product interface comes back (the session is over).
  virtual void restoreProductUi() = 0;
  virtual void storeUseAllScreens(bool on) = 0;
  // The main renderer's drawable (pixels, under its lock); none without one.
  virtual std::optional<PixelSize> mainViewSize() = 0;
  // Makes the monitor's renderer for the window's stream view and registers it for decoding;
  // false when it could not be made.
  virtual bool makeHeadRenderer(uint8_t monitorId, WindowRef window) = 0;
  virtual void dropHeadRenderer(uint8_t monitorId) = 0;
  // The main view's renderer becomes monitor 0's again and input follows the main view.
  virtual void restoreMainRenderer() = 0;
  virtual bool hasInputHandler() const = 0;
  virtual void setMultiMonitor(const std::vector<HeadFacts>& heads,
                               const std::vector<QuorvaneMonitorDesc>& monitors) = 0;
  virtual void clearMultiMonitor() = 0;
  // Input maps onto this one per-monitor window's view.
  virtual void inputToHeadView(uint8_t monitorId, WindowRef window) = 0;
};

class StreamWindows final : public StreamSurfaces,
                            public std::enable_shared_from_this<StreamWindows> {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;      // required
    Platform::ScreenProvider* screens = nullptr; // required
    WindowSystem* windows = nullptr;             // required
    StreamWindowsHost* host = nullptr;           // required
    LayoutLink* link = nullptr;                  // required
    KioskFullscreen* kiosk = nullptr;            // required
    std::function<void(std::string_view)> log;   // CSLog when none
  };
  static std::shared_ptr<StreamWindows> Create(Environment env, LayoutState state);

  MonitorLayout& layout() { return *layout_; }

  // ---- Main stream window ----
  // The stream view was first shown: a window restored in the platform's full screen leaves it.
  void streamViewAppeared();
  void fullScreenStreamWindow();
  bool streamWindowWantsFullScreen();
  bool streamWindowShownWindowed();
  void bringStreamWindowsToFront();

  // ---- Session hooks ----
  // On the next main-queue turn: the per-monitor windows, the option turned off, or full screen.
  void presentSession(bool keepWindowed);
  // The layout part of the session announcement; deferred only while the stream window is about
  // to go full screen.
  void announceSession(bool deferLayout);
  void resendLayout(const std::string& reason) { layout_->resendLayout(reason); }
  void announceRefresh(uint16_t rate) { layout_->announceRefresh(rate); }
  // A per-monitor view's drawable changed.
  void headDrawableChanged() { layout_->resendPerMonitorLayout(); }
  void drawableSizeChanged(double width, double height) {
    layout_->drawableSizeChanged(width, height);
  }

  // ---- Per-monitor windows ----
  std::vector<Platform::Screen> orderedScreens() const;
  void setupPerMonitorWindows();
  void teardownPerMonitorWindows(bool restoreInput);
  void markMonitorFrameSeen(uint8_t monitorId);
  void screenParametersChanged();
  // The bridge's client option and the user interface's switch.
  void setUseAllScreens(bool on);
  void useAllScreensDidChange();
  std::string screenSignature() const;
  const std::map<uint8_t, WindowRef>& perMonitorWindows() const { return perMonitorWindows_; }
  bool placeholderShown(uint8_t monitorId) const { return placeholders_.count(monitorId) != 0; }
  // Delayed steps still held (fired ones are dropped as new ones are added).
  size_t timersHeld() const { return timers_.size(); }

  // StreamSurfaces.
  std::optional<PixelSize> mainViewSize() override;
  std::optional<PixelSize> streamScreenPixelSize() override;
  bool mainWindowMiniaturised() override;
  std::vector<HeadFacts> heads() override;
  void setMultiMonitor(const std::vector<HeadFacts>& heads,
                       const std::vector<QuorvaneMonitorDesc>& monitors) override;

private:
  StreamWindows(Environment env, LayoutState state);
  void log(const std::string& line) const;
  bool connected() const { return env_.link->connected(); }
  std::optional<WindowRef> streamWindow() { return env_.windows->findTagged(kStreamSurfaceTag); }
  bool inAnyFullscreen(WindowRef window) {
    return env_.windows->nativeFullscreen(window) || env_.kiosk->isFullscreen(window);
  }
  bool isHead(WindowRef window) const;
  void setUseAllScreensQuietly(bool on); // the program's own change: not stored
  void kioskEvent(KioskEvent event, WindowRef window);
  void kioskDidEnter(WindowRef window);
  void kioskDidExit(WindowRef window);
  void restoreMainPresentation();
  bool userClosed(WindowRef window); // true: the window may go
  // Kiosk full screen over the screen the head window was made for, once it is there.
  void enterKioskOnItsScreen(uint8_t monitorId, WindowRef window);
  template <class F> Platform::TimerHandle after(std::chrono::milliseconds delay, F work);
  // Holds a delayed step for the windows' lifetime, dropping the ones that have run.
  void keep(Platform::TimerHandle timer);

  Environment env_;
  LayoutState state_;
  std::shared_ptr<MonitorLayout> layout_;
  KioskFullscreen::Token kioskToken_;
  std::map<uint8_t, WindowRef> perMonitorWindows_;
  std::map<uint8_t, HeadWindowSpec> headScreens_; // what each head window was made for
  std::set<uint8_t> placeholders_;
  std::set<uint8_t> frameSeen_;
  bool programmaticallyClosingKiosk_ = false;
  bool isAdjustingUseAllScreens_ = false;
  std::string lastScreenSignature_;
  std::vector<Platform::TimerHandle> timers_;
};

} // namespace Quorvane::Windows
