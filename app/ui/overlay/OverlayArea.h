#pragma once
// One transparent GtkDrawingArea above a stream window's GL view (in the window's GtkOverlay)
// that draws the window's overlay scene. Its input shape is the union of the scene's hit areas:
// every other pointer event falls through to the stream view beneath, as if the overlay were not
// there. Over a hit area it tracks hover per owner (OverlayHover, so the input handler stops
// forwarding while any owner holds the pointer), runs the buttons' actions on release, and scrolls
// the developer panel by its own offset. While the reconnect overlay shows, the window's Escape
// cancels reconnecting. It repaints only when the scene changes; the frame clock runs only while
// something in it moves. A paint with no change in the scene lays the scene as last drawn over
// the stream beneath (SceneCache).
//
// Threads: main thread only. Lifetime: the widget holds a reference to itself until destroyed;
// the OverlayArea owns one reference and drops it in its destructor.

#include "app/ui/overlay/OverlayHover.h"
#include "app/ui/overlay/OverlayLayers.h"
#include "app/ui/overlay/OverlayMotion.h"
#include "app/ui/overlay/OverlayPainter.h"
#include "app/ui/overlay/SceneCache.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkFrameClock GdkFrameClock;
typedef struct _GdkEventWindowState GdkEventWindowState;
typedef struct _cairo_region cairo_region_t;
typedef struct _cairo_surface cairo_surface_t;

namespace Quorvane::Overlay {

class OverlayArea {
public:
  enum class Kind { mainWindow, perMonitor, connecting };
  struct Actions {
    std::function<void()> cancelReconnect, audioReclaim, audioClose, menuTab;
    // The join card's buttons: primary and secondary of the card showing.
    std::function<void(const std::string& kind, bool primary)> joinAnswer;
    // The USB plug banner: "Connect" (true) or "Not now" (false).
    std::function<void(bool connect)> usbAnswer;
  };
  struct Environment {
    // Values: kind, monitorId, actions (each empty one does nothing), resources,
    // pollMilliseconds. Optional: the members named so.
    Kind kind = Kind::mainWindow;
    std::optional<uint8_t> monitorId; // per-monitor and connecting windows
    // The published values, read on every check; compared with the last read.
    Platform::RequiredFn<OverlayInputs()> inputs;
    Actions actions;
    // Monotonic seconds (the join deadlines' clock).
    Platform::RequiredFn<double()> now;
    // Seconds of the animation clock (spinner, bar, fades, the reconfiguring change); none: the
    // wall clock counted from 1 January 2001.
    std::function<double()> optionalAnimationClock;
    std::filesystem::path resources = OverlayPainter::DefaultResources();
    Platform::RequiredFn<void(std::string_view)> log;
    // The menu tab's frame reporters: the tab's clickable area and the surface (the area's own
    // bounds), in the area's coordinates, whenever either changes; no tab once it leaves. Feeds
    // MenuHintBackdrop::setTabFrame / setSurfaceFrame. None where the area has no tab (the
    // connecting placeholder's).
    std::function<void(std::optional<Rect> tab, Rect surface)> tabFrameIfAny;
    // How often the inputs are read again (at least every 10 ms), for the controller's few plain
    // fields that have no change feed; the program calls Refresh() itself when a published value
    // changes.
    int pollMilliseconds = 100;
  };
  // The poll runs on `main`'s timers, and only while the area is on the screen (mapped, its
  // window not minimised): coming back reads the inputs at once.
  // `hover` is the one every view over the stream shares; it must outlive the area.
  OverlayArea(Platform::MainExecutor& main, OverlayHover& hover, Environment env);
  ~OverlayArea();
  OverlayArea(const OverlayArea&) = delete;
  OverlayArea& operator=(const OverlayArea&) = delete;

  GtkWidget* Widget() const { return area_; }
  // The window's own facts (full screen, revealed menu, tab look and style, appearance, notch):
  // change them through update(), which rebuilds and repaints when the scene changed.
  const WindowFacts& Facts() const { return facts_; }
  void Update(const std::function<void(WindowFacts&)>& change);
  // Reads the inputs now (the poll does it on its own).
  void Refresh();
  const Scene& GetScene() const { return scene_; }
  // Paints made so far (tests and the benchmark count them), and how many of them drew the scene
  // anew (the others laid the scene as last drawn over the paint).
  size_t Paints() const { return paints_; }
  size_t SceneDraws() const { return cache_.Draws(); }
  bool FrameClockRunning() const { return tickId_ != 0; }
  bool Polling() const { return poll_.Active(); }
  // One frame of the frame clock (its tick calls this); false once nothing moves.
  bool Tick();
  OverlayPainter& Painter() { return painter_; }

  // Pointer events in the area's coordinates (the widget's handlers call these). True when the
  // event was the overlay's own.
  bool PointerMoved(double x, double y);
  void PointerLeft();
  bool PointerPressed(double x, double y);
  bool PointerReleased(double x, double y);
  bool Scrolled(double x, double y, double dy);
  // The window's key press; true when taken.
  bool EscapePressed();

private:
  static int OnDraw(GtkWidget* widget, void* cr, OverlayArea* self);
  static int OnTick(GtkWidget* widget, GdkFrameClock* clock, void* data);
  static void OnRealize(GtkWidget* widget, OverlayArea* self);
  static void OnUnrealize(GtkWidget* widget, OverlayArea* self);
  static int OnWindowState(GtkWidget* window, GdkEventWindowState* event, OverlayArea* self);
  void ShownChanged();
  void Rebuild();
  void ApplyInputShape();
  void PublishDrawnRegion();
  cairo_surface_t* DrawnPixels(const cairo_region_t* region);
  void SetHoverOwner(const std::string& owner);
  void Run(const std::string& action);
  void LogJoinCard();
  void LogReconnectWords(const Scene& next);
  void ReportTabFrame();
  std::string OwnerKey(const std::string& owner) const;
  double AnimationTime() const;

  Platform::MainExecutor& main_;
  Environment env_;
  OverlayHover& hover_;
  OverlayPainter painter_;
  GtkWidget* area_;
  WindowFacts facts_;
  OverlayMotion motion_;
  LayerFades fades_;
  OverlayInputs inputs_;
  Scene scene_;
  SceneCache cache_;
  size_t paints_ = 0;
  unsigned tickId_ = 0;
  unsigned long keyHandler_ = 0;
  unsigned long stateHandler_ = 0;
  GtkWidget* keyWindow_ = nullptr;
  bool minimised_ = false; // the toplevel's last window state
  std::optional<std::pair<double, double>> pointer_;
  std::string heldOwner_;
  std::string shownCard_;
  std::string shownReconnect_;
  std::optional<std::pair<std::optional<Rect>, Rect>> reportedTab_;
  // The input shape applied to the realized window; none until it has been.
  std::optional<std::vector<std::array<int, 4>>> shape_;
  // Last, so that it goes first: the poll reads and rebuilds everything above.
  Platform::TimerHandle poll_;
};

} // namespace Quorvane::Overlay
