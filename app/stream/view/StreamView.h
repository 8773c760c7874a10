#pragma once
// The stream view: a widget that shows one monitor's pictures through its StreamRenderer. Where a
// GPU draws OpenGL it is a GtkGLArea that renders only when the renderer asks (auto-render off)
// and has no alpha; where GL is a software rasteriser or missing, or GTK makes no GL context
// (whatever chose GL), it is a drawing area whose pictures are converted with libswscale and put
// as X shared-memory images (ShmFrameDrawer). Either way the drawable is the allocation times the
// scale factor, and GTK draws the overlays over the picture. It shows the machine's cursor shapes
// as named cursors and hands clicks and scrolls to the input handler; the first click into an
// inactive window reaches the machine too. MakeMainStreamView wires one for the main stream
// window.
//
// Threads: main thread only.

#include "app/channels/InputHandler.h"
#include "app/channels/InputSeams.h"
#include "app/stream/media/StreamRenderer.h"
#include "app/stream/view/ShmFrameDrawer.h"
#include "platform/render/PresentPath.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkFrameClock GdkFrameClock;
typedef struct _cairo cairo_t;

namespace Quorvane::Stream {

class StreamView final : public RenderSurface, public Channels::InputView {
public:
  // Takes a reference on the area; the renderer is attached to it until the view goes. The
  // context is OpenGL 3.3 core, else OpenGL ES 3.0 (drivers with ES only); openGlEs asks for ES
  // from the start. GTK 3's X11 (GLX) back-end passes over a context's ES request and makes ES
  // contexts only when GDK_GL=gles was set before GTK started; UsesEs() tells what was made.
  // Without `path` the machine's GL decides (MachinePresentChoice); the choice is logged. A GL
  // path for which GTK makes no context goes through shared memory instead.
  explicit StreamView(std::shared_ptr<StreamRenderer> renderer, bool openGlEs = false,
                      std::optional<Render::PresentPath> path = std::nullopt);
  ~StreamView() override;
  StreamView(const StreamView&) = delete;
  StreamView& operator=(const StreamView&) = delete;

  GtkWidget* Widget() const { return area_; }
  const std::shared_ptr<StreamRenderer>& Renderer() const { return renderer_; }
  // Not owned; the session controller keeps it. Without one, events go on to GTK.
  void SetInputDelegate(Channels::InputHandler* handler) { inputDelegate_ = handler; }
  Channels::InputHandler* InputDelegate() const { return inputDelegate_; }
  // Runs inside each paint (with the GL context current), after the picture was drawn (tests,
  // screenshots and the benchmark read the view back here).
  std::function<void(int drawableWidth, int drawableHeight)> afterPaint;
  Render::PresentPath PresentPath() const { return path_; }
  // Inside afterPaint: the view as drawn, RGBA rows from the top.
  std::vector<uint8_t> ReadBack(int drawableWidth, int drawableHeight) const;
  // Inside afterPaint: what draws the pictures, for the HUD (the GL renderer's name, or the
  // shared-memory path with the GL it stands in for).
  std::string DeviceName() const;
  // The area's context is OpenGL ES (after realize).
  bool UsesEs() const;
  // The session that fed the view is over: its renderer starts again (ResetSession) and the
  // presentation times still awaited for its pictures are dropped.
  void ResetSession();
  // The drawable as the last resize gave it (pixels).
  std::pair<int, int> DrawableSize() const { return {drawableWidth_, drawableHeight_}; }
  // Marks a widget laid over the view (a GtkOverlay child) as a holder that draws nothing of
  // its own: only what it holds covers the picture. Without the mark a widget over the view
  // covers all of its allocation, and a holder as large as the view would send every picture
  // through GTK's paint instead of straight onto the window.
  static void MarkSeeThroughHolder(GtkWidget* holder);

  // RenderSurface.
  void RequestPaint() override;
  void SetTickCallback(std::function<void()> tick) override;
  bool Ready() const override;

  // InputView.
  Channels::WindowId Window() const override;
  double ScaleFactor() const override;
  Channels::Rect Bounds() const override;
  Channels::Rect VideoRect() const override;
  // While the user drags the window to a new size (see LiveResizeTracker).
  bool InLiveResize() const override { return liveResize_.Active(); }
  void SetHostCursor(const std::string& cursorName) override;

private:
  static void* OnCreateContext(GtkWidget* area, StreamView* self);
  static void OnRealize(GtkWidget* area, StreamView* self);
  static void OnUnrealize(GtkWidget* area, StreamView* self);
  static int OnRender(GtkWidget* area, void* context, StreamView* self);
  static int OnDraw(GtkWidget* area, cairo_t* cr, StreamView* self);
  static void OnSizeAllocate(GtkWidget* area, void* allocation, StreamView* self);
  static void OnGlAllocate(GtkWidget* area, void* allocation, StreamView* self);
  void ConnectGlSignals();
  void LogPath(Render::PresentPath path, const std::string& reason);
  // True when a new picture was drawn.
  bool PaintWith(FrameDrawer& drawer, int width, int height, bool onFrameClock);
  // The shared-memory path puts a new picture on the window at once, rather than at the frame
  // clock's next paint, which comes at most once a refresh interval after the last: pictures
  // that arrive unevenly would otherwise replace each other before they were shown. False when
  // it cannot (not shown, no shared memory, no X window).
  bool PresentNow();
  // Whether anyone can see the view: its window is neither minimised nor hidden.
  bool OnScreen() const;
  // The current picture straight onto the window, around the floating widgets.
  void PutDirect(int width, int height);
  std::optional<ShmFrameDrawer::DirectTarget> DirectTarget() const;
  void AddCoveredRects(int scale, ShmFrameDrawer::DirectTarget& out) const;
  void LogCovered(const ShmFrameDrawer::DirectTarget& target);
  void QueuePaint();
  static void OnResize(GtkWidget* area, int width, int height, StreamView* self);
  static int OnButtonPress(GtkWidget* area, void* event, StreamView* self);
  static int OnScroll(GtkWidget* area, void* event, StreamView* self);
  static int OnTick(GtkWidget* widget, GdkFrameClock* clock, void* data);
  static void OnAfterPaint(GdkFrameClock* clock, StreamView* self);
  static int OnConfigure(GtkWidget* window, void* event, StreamView* self);
  static int OnWindowState(GtkWidget* window, void* event, StreamView* self);
  void ConnectWindowSignals();
  void DisconnectWindowSignals();
  void ApplyCursor();

  std::shared_ptr<StreamRenderer> renderer_;
  const Render::PresentPath path_;
  GtkWidget* area_;
  const bool openGlEs_;
  std::unique_ptr<Render::GlVideoDrawer> drawer_;
  std::unique_ptr<ShmFrameDrawer> shmDrawer_; // the shared-memory path, while realized
  Channels::InputHandler* inputDelegate_ = nullptr;
  std::string hostCursor_ = "default";
  std::function<void()> tick_;
  unsigned tickId_ = 0;
  int drawableWidth_ = 0;
  int drawableHeight_ = 0;
  // Signals of the frame clock and the toplevel, connected while the area is realized.
  GdkFrameClock* frameClock_ = nullptr;
  unsigned long afterPaintId_ = 0;
  GtkWidget* toplevel_ = nullptr;
  unsigned long configureId_ = 0;
  unsigned long windowStateId_ = 0;
  // GtkGLArea clears its render request after the render signal returns, so a request made
  // during a render would be lost: it is made again once the frame has been painted.
  bool rendering_ = false;
  bool repaintAfterPaint_ = false;
  unsigned presentIdle_ = 0; // a present queued after a pass that a newer picture extended
  // How many floating widgets GTK paints and how many are laid over the picture, as last told.
  std::optional<std::pair<size_t, size_t>> loggedCovered_;
  PresentationTimes presentation_;
  LiveResizeTracker liveResize_;
};

// The session controller as the main stream view sees it (main thread).
class StreamViewOwner {
public:
  virtual ~StreamViewOwner() = default;
  virtual bool UseAllScreens() const = 0;
  virtual void SetMainViewRenderer(std::weak_ptr<StreamRenderer> renderer) = 0;
  // Monitor 0's renderer; none removes it.
  virtual void AttachMainRenderer(std::shared_ptr<FrameSink> renderer) = 0;
  virtual void DrawableSizeChanged(int width, int height) = 0;
  virtual void FirstFrameRendered() = 0;
  virtual Channels::InputHandler* InputHandler() = 0;
  // Makes and keeps the one input handler for this view (the channels' constructor).
  virtual Channels::InputHandler* MakeInputHandler(Channels::InputView& view) = 0;
  virtual bool HudVisible() const = 0;
  virtual bool HasTransport() const = 0;
};

// Builds the main window's view with its renderer and wires it: the renderer is remembered as
// the main view's, registered as monitor 0 unless every screen has its own window, its callbacks
// reach the owner (held weakly) on the main thread, and the one input handler is reused or made.
std::unique_ptr<StreamView> MakeMainStreamView(std::weak_ptr<StreamViewOwner> owner,
                                               RendererEnvironment env);

} // namespace Quorvane::Stream
