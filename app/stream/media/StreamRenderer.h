#pragma once
// One monitor's renderer: it takes the decoder's pictures (the monitor's FrameSink), keeps only
// what the presentation path needs and draws on the main thread when the frame clock paints. Two
// paths, chosen at creation by "quorvane.displayLayer":
// - newest wins (false, the default): one pending picture, drawn at the next paint; a picture
//   that arrives before it was drawn replaces it;
// - present queue (true): a FIFO of "quorvane.presentQueueDepth" pictures (1 to 6, else 3), one
//   taken per frame-clock tick; while the surface has no usable GL context the head waits and
//   is retried at the next tick.
// Either way a pass owns `renderScheduled` from the moment it is started until it ends; enqueue
// only adds pictures, so a pass never starts behind another one.
//
// Threads: enqueue runs on the decode lane (any thread). Everything else, the surface's calls
// included, runs on the main thread. One mutex guards the state; it is never held while the
// surface or the drawer is called, nor while a callback or the log runs.

#include "app/stream/media/MediaState.h"
#include "app/stream/media/PresentStats.h"
#include "base/LogSink.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/render/GlVideoDrawer.h"
#include "platform/settings/Settings.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// The frame clock and GL surface a renderer draws through (a GtkGLArea, or a fake in tests).
class RenderSurface {
public:
  virtual ~RenderSurface() = default;
  // A paint at the next frame; the surface then calls StreamRenderer::paint with its context
  // current.
  virtual void RequestPaint() = 0;
  // Called once per frame-clock tick until stopped (an empty function stops it).
  virtual void SetTickCallback(std::function<void()> tick) = 0;
  // The surface has a usable GL context and can paint.
  virtual bool Ready() const = 0;
};

// Uploads and draws; GlVideoDrawer in the app, a recorder in tests.
class FrameDrawer {
public:
  virtual ~FrameDrawer() = default;
  virtual Render::UploadResult Upload(const Video::VideoFrame& frame) = 0;
  // True only when the uploaded picture reached the surface: a frame is counted presented by
  // that alone.
  virtual bool Draw(const Render::PixelRect& viewport, int drawableWidth, int drawableHeight) = 0;
  // Lets go of the uploaded picture: until the next upload a draw shows black.
  virtual void ForgetPicture() = 0;
};

class GlFrameDrawer final : public FrameDrawer {
public:
  explicit GlFrameDrawer(Render::GlVideoDrawer& gl) : gl_(gl) {}
  Render::UploadResult Upload(const Video::VideoFrame& frame) override { return gl_.Upload(frame); }
  bool Draw(const Render::PixelRect& viewport, int width, int height) override {
    return gl_.Draw(viewport, width, height);
  }
  void ForgetPicture() override { gl_.ForgetPicture(); }

private:
  Render::GlVideoDrawer& gl_;
};

// Where a picture of texture size goes in a drawable of view size, origin at the top-left.
// Fits within 2 pixels: stretched to the full area; otherwise letterboxed, centred. Nothing for
// a zero size.
std::optional<Render::PixelRect> ComputeVideoRect(int viewWidth, int viewHeight, int textureWidth,
                                                  int textureHeight, double topOffset,
                                                  bool fullscreen);
// "quorvane.presentQueueDepth" when it lies in 1...6, else 3.
int PresentDepthFrom(const Platform::Settings& settings);

// What a renderer is made with: every member required (references, and the log checked at
// creation).
struct RendererEnvironment {
  Platform::Clock& clock;
  Platform::MainExecutor& main;
  Platform::Settings& settings;
  Platform::Required<Base::LogSink> log; // "[Renderer] ..." lines
};

class StreamRenderer final : public FrameSink, public std::enable_shared_from_this<StreamRenderer> {
public:
  static std::shared_ptr<StreamRenderer> Create(RendererEnvironment env);
  ~StreamRenderer() override;

  // FrameSink, any thread: true when an undrawn picture was dropped to make room.
  bool Enqueue(const Video::VideoFrame& frame) override;
  bool Showing() const override { return showing_.load(std::memory_order_relaxed); }
  // Whether the surface's window can be seen (main thread, as the window system tells).
  void SetShowing(bool showing);
  void OnShownAgain(std::function<void()> shown) override;

  // Main thread.
  void AttachSurface(RenderSurface* surface); // nullptr detaches (before the surface goes)
  // Draws into the bound framebuffer with the surface's context current: the picture of the
  // running pass, else the last one drawn again (after a resize or an expose). Gives the arrival
  // time of a picture drawn for the first time, for the surface to match with its presentation.
  std::optional<std::chrono::steady_clock::time_point> Paint(FrameDrawer& drawer, int drawableWidth,
                                                             int drawableHeight);
  // The window system reported when a picture that arrived at `arrival` reached the screen (in
  // the renderer clock's time base).
  void NotePresentationTime(std::chrono::steady_clock::time_point arrival,
                            std::chrono::steady_clock::time_point presented);
  void DrawableSizeChanged(int width, int height);
  void SetFullscreen(bool fullscreen);
  bool Fullscreen() const;
  // The session that fed this renderer is over (main thread). The next one starts as on a new
  // renderer: its first picture is reported again, the last session's pictures are neither drawn
  // nor counted into its rates (they are counted discarded), and the view shows black until it
  // has one. The running totals (received, presented, skipped, superseded, discarded) are the
  // run's and stay; the session's begin again from zero.
  void ResetSession();
  PresentStats TakePresentStats();
  // The running totals alone, taking nothing from the interval figures the ledger reads.
  PresentStats PresentTotals() const;
  // The picture totals of this session alone (since the last ResetSession): what the HUD and
  // the session's statistics count.
  PresentStats SessionPictureTotals() const;

  // Callbacks, set before frames flow; both run on the main thread.
  std::function<void(int width, int height)> onDrawableSizeChanged;
  std::function<void()> onFirstFrameRendered;

  // Read by the input handler and the statistics (any thread).
  bool UsesPresentQueue() const { return useQueue_; }
  int PresentDepth() const { return presentDepth_; }
  Render::PixelRect VideoRect() const;
  double CurrentFPS() const;
  std::pair<int, int> ViewSize() const;
  const Base::LogSink& EnvironmentLog() const { return env_.log; }
  Platform::MainExecutor& MainExecutor() const { return env_.main; }

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Queued {
    Video::VideoFrame frame;
    TimePoint arrival;
  };
  explicit StreamRenderer(RendererEnvironment env);
  void OnTick();
  void RequestPaintOnMain();
  void FinishPass();
  // Under mutex_: recompute the video rectangle; the log line when it changed.
  std::optional<std::string> RecomputeRectLocked() QV_REQUIRES(mutex_);
  void NotePresentedLocked(TimePoint arrival, TimePoint now, bool* first) QV_REQUIRES(mutex_);
  // The pictures held for a draw: pending, queued or taken by the running pass.
  uint64_t WaitingLocked() const QV_REQUIRES(mutex_);
  // A picture uploaded but not drawn; true when it is the first since one was drawn.
  bool NoteDrawFailedLocked() QV_REQUIRES(mutex_);

  RendererEnvironment env_;
  const bool useQueue_;
  const int presentDepth_;
  RenderSurface* surface_ = nullptr; // main thread only
  std::atomic<bool> showing_{true};

  mutable Platform::Mutex mutex_; // guards everything below
  std::optional<Queued> pending_ QV_GUARDED_BY(mutex_);
  std::function<void()> shownAgain_ QV_GUARDED_BY(mutex_);
  std::deque<Queued> queue_ QV_GUARDED_BY(mutex_);
  std::optional<Queued> inPass_ QV_GUARDED_BY(mutex_); // the picture the running pass draws
  bool renderScheduled_ QV_GUARDED_BY(mutex_) = false;
  bool waitingForSurface_ QV_GUARDED_BY(mutex_) =
      false; // the queue's head waits for a usable context
  std::optional<TimePoint> lastDrawnArrival_ QV_GUARDED_BY(mutex_);
  int viewWidth_ QV_GUARDED_BY(mutex_) = 0;
  int viewHeight_ QV_GUARDED_BY(mutex_) = 0;
  int textureWidth_ QV_GUARDED_BY(mutex_) = 0;
  int textureHeight_ QV_GUARDED_BY(mutex_) = 0;
  Render::PixelRect videoRect_ QV_GUARDED_BY(mutex_);
  std::optional<Render::PixelRect> lastLoggedRect_ QV_GUARDED_BY(mutex_);
  bool lastLoggedFullscreen_ QV_GUARDED_BY(mutex_) = false;
  double topOffset_ QV_GUARDED_BY(mutex_) = 0;
  bool fullscreen_ QV_GUARDED_BY(mutex_) = false;
  bool hasRenderedFrame_ QV_GUARDED_BY(mutex_) = false; // in this session
  // Counts the sessions: a first-picture report made in an earlier one is not delivered.
  uint64_t session_ QV_GUARDED_BY(mutex_) = 0;
  bool forgetPicture_ QV_GUARDED_BY(mutex_) = false; // the drawer lets go at the next paint
  bool drawFailing_ QV_GUARDED_BY(mutex_) = false;   // since the last picture that was drawn
  PresentStats counters_ QV_GUARDED_BY(mutex_);
  PresentStats sessionBase_ QV_GUARDED_BY(mutex_); // counters_ when this session began
  std::optional<TimePoint> lastArrival_ QV_GUARDED_BY(mutex_);
  double arrivalSum_ QV_GUARDED_BY(mutex_) = 0;
  double arrivalMax_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t arrivalCount_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<double> toGlassMs_ QV_GUARDED_BY(mutex_);
  TimePoint fpsWindowStart_ QV_GUARDED_BY(mutex_){};
  bool fpsWindowStarted_ QV_GUARDED_BY(mutex_) = false;
  uint64_t fpsFrames_ QV_GUARDED_BY(mutex_) = 0;
  double currentFps_ QV_GUARDED_BY(mutex_) = 0;
};

// The pictures a surface painted, by the frame clock's counter, until the window system says
// when each frame reached the screen (GdkFrameTimings). Frames whose timings complete without a
// presentation time, or that the clock has forgotten, are dropped.
class PresentationTimes {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaxPending = 16;
  struct Timing {
    bool complete = false;
    int64_t presentationUs = 0; // 0: not reported
  };
  // None: the clock no longer holds timings for that frame.
  using Lookup = std::function<std::optional<Timing>(int64_t frameCounter)>;
  struct Presented {
    TimePoint arrival;
    TimePoint presented;
  };

  void Painted(int64_t frameCounter, TimePoint arrival);
  // The frames whose presentation is now known; presentation times are monotonic microseconds,
  // the base of both GLib's monotonic time and the steady clock on Linux.
  std::vector<Presented> Collect(const Lookup& lookup);
  size_t Pending() const { return pending_.size(); }

private:
  std::deque<std::pair<int64_t, TimePoint>> pending_;
};

// X11 has no live-resize state of its own: a window the user drags to a new size sees a run of
// size changes. The view counts as in a live resize from a change of its window's size until
// kQuiet passes without another. A change of window state (maximise, full screen) and the size
// changes that follow it within kQuiet are not a live resize.
// A press that reaches the view ends it at once: the window manager holds the pointer for as long
// as it resizes a window interactively, so such a press was made after the resize, and the quiet
// time alone would swallow a click made just after any size change (one the program, a script or
// a tiling key made).
class LiveResizeTracker {
public:
  static constexpr std::chrono::milliseconds kQuiet{250};
  explicit LiveResizeTracker(Platform::MainExecutor& main) : main_(main) {}
  void WindowConfigured(int width, int height);
  void WindowStateChanged();
  void PointerPressed();
  bool Active() const { return active_; }

private:
  Platform::MainExecutor& main_;
  std::optional<std::pair<int, int>> size_;
  bool active_ = false;
  bool stateSettling_ = false;
  Platform::TimerHandle quiet_;
};

} // namespace Quorvane::Stream
