/*
 * Carries each decoded picture from Enqueue to the screen and counts what became of it. Enqueue
 * stamps the arrival time and stores the picture; a pass then starts through a task posted to the
 * main executor, or on the queue path through OnTick. Paint takes the stored picture, uploads and
 * draws it, records the outcome, and FinishPass either keeps the pass going or clears
 * renderScheduled_. Code under mutex_ hands its decisions out in local flags and log lines, which
 * are acted on after the lock is released. Two helpers stand apart from the renderer: one matches
 * painted frames with their presentation times, the other tells a live resize from other size
 * changes.
 */
#include "app/stream/media/StreamRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace Quorvane::Stream {
namespace {

// Bounds the samples held between two calls of TakePresentStats. Once full, later samples are
// dropped, so the percentiles then describe the first 1024 of the interval.
constexpr size_t kToGlassCap = 1024;

std::string SizeText(int w, int h) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.1f, %.1f)", double(w), double(h));
  return text;
}

std::string RectText(const Render::PixelRect& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%.1f, %.1f, %.1f, %.1f)", double(r.x), double(r.y),
                double(r.width), double(r.height));
  return text;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

std::optional<Render::PixelRect> ComputeVideoRect(int w, int h, int tw, int th, double topOffset,
                                                  bool fullscreen) {
  // Besides giving no rectangle for an empty size, this keeps th from being zero in the aspect
  // division below.
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0)
    return std::nullopt;
  double top = fullscreen ? 0 : topOffset;
  double usable = h - top;
  double x = 0, y = top, width = w, height = usable;
  // Both sides must be within 2 pixels to stretch. A 1920x1080 picture in a 1921x1079 view is off
  // by 1 each way and fills it, where exact fitting would leave thin bars.
  if (std::abs(tw - w) > 2 || std::abs(th - usable) > 2) {
    double aspect = double(tw) / th;
    // A view narrower in proportion than the picture is filled in width. 1920x1080 in 2560x1600
    // compares 1.6 with 1.78, so the height becomes 1440 and y 80. 1280x1024 in 1920x1080 compares
    // 1.78 with 1.25, so the height is filled, the width becomes 1350 and x 285.
    if (w / usable < aspect) {
      width = w;
      height = w / aspect;
    } else {
      height = usable;
      width = aspect * usable;
    }
    x = (w - width) * 0.5;
    y = top + (usable - height) * 0.5;
  }
  // The smallest integral rectangle holding it.
  double left = std::floor(x), upper = std::floor(y);
  // The size is taken between the rounded edges, not rounded by itself. A 3x1 picture in 1000x1000
  // spans y from 333.33 to 666.67, which gives edges 333 and 667 and a height of 334.
  double right = std::ceil(x + width), lower = std::ceil(y + height);
  return Render::PixelRect{int(left), int(upper), int(right - left), int(lower - upper)};
}

int PresentDepthFrom(const Platform::Settings& settings) {
  auto value = settings.GetNumber("quorvane.presentQueueDepth");
  // The floor test turns away fractions: 2.5 is in range but still yields 3.
  if (value && *value >= 1 && *value <= 6 && std::floor(*value) == *value)
    return int(*value);
  return 3;
}

std::shared_ptr<StreamRenderer> StreamRenderer::Create(RendererEnvironment env) {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // weak_from_this guards the posted tasks and the tick callback.
  return std::shared_ptr<StreamRenderer>(new StreamRenderer(std::move(env)));
}

// The settings are read through env_, already initialised because it is declared first; the
// argument has been moved from by then. Both values are const, so a later change of the settings
// does not reach this renderer.
StreamRenderer::StreamRenderer(RendererEnvironment env)
    : env_(std::move(env)),
      useQueue_(env_.settings.GetBool("quorvane.displayLayer").value_or(false)),
      presentDepth_(PresentDepthFrom(env_.settings)) {
  toGlassMs_.reserve(kToGlassCap);
}

StreamRenderer::~StreamRenderer() = default;

void StreamRenderer::SetShowing(bool showing) {
  // exchange gives the previous state, so only a turn from hidden to shown gets past this line. As
  // showing_ starts true, a first SetShowing(true) reports nothing.
  if (showing_.exchange(showing, std::memory_order_relaxed) || !showing)
    return;
  std::function<void()> shown;
  {
    Platform::MutexLock lock(mutex_);
    // Copied so that the callback runs without mutex_ and may call back into the renderer.
    shown = shownAgain_;
  }
  if (shown)
    shown();
}

void StreamRenderer::OnShownAgain(std::function<void()> shown) {
  Platform::MutexLock lock(mutex_);
  shownAgain_ = std::move(shown);
}

bool StreamRenderer::Enqueue(const Video::VideoFrame& frame) {
  TimePoint now = env_.clock.MonotonicNow();
  bool replaced = false;
  bool schedule = false;
  {
    Platform::MutexLock lock(mutex_);
    // The first picture of a session has no predecessor: three arrivals 20 ms apart give two
    // intervals.
    if (lastArrival_) {
      double interval = Ms(now - *lastArrival_);
      arrivalSum_ += interval;
      arrivalMax_ = std::max(arrivalMax_, interval);
      ++arrivalCount_;
    }
    lastArrival_ = now;
    ++counters_.receivedFrames;
    if (useQueue_) {
      // The tick takes frames; intake never touches the pass's flag.
      queue_.push_back({frame, now});
      // With depth 3 and five pictures before any tick, the first two are dropped and the last
      // three stay. A call adds one picture to a queue already within its depth, so it drops at
      // most one, which matches the single count below.
      while (queue_.size() > size_t(presentDepth_)) {
        queue_.pop_front();
        replaced = true;
      }
    } else {
      replaced = pending_.has_value();
      pending_ = Queued{frame, now};
      // If a pass is already running, it will find the new picture in Paint or FinishPass, so no
      // second request is posted.
      if (!renderScheduled_) {
        renderScheduled_ = true;
        schedule = true;
      }
    }
    if (replaced)
      ++counters_.supersededFrames;
  }
  if (schedule)
    RequestPaintOnMain();
  return replaced;
}

void StreamRenderer::RequestPaintOnMain() {
  // surface_ belongs to the main thread while Enqueue may run on another, hence the post. The weak
  // pointer keeps a waiting task from prolonging the renderer's life. With no surface attached the
  // request is lost but renderScheduled_ stays set, and AttachSurface asks again.
  env_.main.Post([weak = weak_from_this()] {
    if (auto self = weak.lock(); self && self->surface_)
      self->surface_->RequestPaint();
  });
}

void StreamRenderer::AttachSurface(RenderSurface* surface) {
  // The old surface's callback must be stopped while surface_ still points to it.
  if (surface_ && useQueue_)
    surface_->SetTickCallback({});
  surface_ = surface;
  if (!surface_)
    return;
  if (useQueue_) {
    surface_->SetTickCallback([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->OnTick();
    });
    env_.log("[Renderer] present queue active — depth " + std::to_string(presentDepth_) +
             ", one frame per frame-clock tick");
  }
  bool paintNow = false;
  {
    Platform::MutexLock lock(mutex_);
    // Pictures may have arrived before there was a surface, leaving a pass started but never
    // painted. The queue path needs no request here, as its ticks start the painting.
    paintNow = renderScheduled_ && !useQueue_;
  }
  if (paintNow)
    surface_->RequestPaint();
}

void StreamRenderer::OnTick() {
  bool paintNow = false;
  {
    Platform::MutexLock lock(mutex_);
    ++counters_.linkTicks;
    bool ready = surface_ && surface_->Ready();
    // The tick that starts a pass on an unready surface counts a retry but is not busy; the
    // following ones count as both. Two unready ticks in a row give 2 retries and 1 busy tick.
    if (waitingForSurface_) {
      // The pass started at an earlier tick still holds the head: a busy tick, and a retry.
      ++counters_.ticksBusy;
      if (!ready) {
        ++counters_.notReadyRetries;
        while (queue_.size() > size_t(presentDepth_)) {
          queue_.pop_back();
          ++counters_.discardedFrames;
        }
        return;
      }
      waitingForSurface_ = false;
    } else if (renderScheduled_) {
      // The paint asked for at an earlier tick has not finished, so the queue is left as it is.
      ++counters_.ticksBusy;
      return;
    } else if (queue_.empty()) {
      ++counters_.ticksStarved;
      return;
    } else {
      renderScheduled_ = true;
      if (!ready) {
        // The head stays in queue_ during the wait, so Enqueue can still drop it when the queue
        // overflows.
        waitingForSurface_ = true;
        ++counters_.notReadyRetries;
        return;
      }
    }
    if (queue_.empty()) { // emptied meanwhile: the pass ends with nothing to show
      renderScheduled_ = false;
      return;
    }
    // From here on the picture is out of reach of Enqueue, which trims only queue_.
    inPass_ = std::move(queue_.front());
    queue_.pop_front();
    paintNow = true;
  }
  if (paintNow)
    surface_->RequestPaint();
}

std::optional<StreamRenderer::TimePoint>
StreamRenderer::Paint(FrameDrawer& drawer, int drawableWidth, int drawableHeight) {
  std::optional<Queued> fresh;
  std::optional<std::string> rectLine;
  bool sizeChanged = false;
  bool forget = false;
  {
    Platform::MutexLock lock(mutex_);
    // Paint may learn of a new size before DrawableSizeChanged does. Both compare with the same
    // stored size, so whichever comes first reports the change and the other finds none.
    if (drawableWidth != viewWidth_ || drawableHeight != viewHeight_) {
      viewWidth_ = drawableWidth;
      viewHeight_ = drawableHeight;
      sizeChanged = true;
      rectLine = RecomputeRectLocked();
    }
    // Taking the picture out leaves nothing behind, so a repaint caused by an expose cannot upload
    // or count it twice.
    if (useQueue_)
      fresh = std::exchange(inPass_, std::nullopt);
    else
      fresh = std::exchange(pending_, std::nullopt);
    forget = std::exchange(forgetPicture_, false);
  }
  // This has to come before Upload, or the new session's first picture would be forgotten along
  // with the old one.
  if (forget)
    drawer.ForgetPicture();
  if (rectLine)
    env_.log(*rectLine);
  if (sizeChanged && onDrawableSizeChanged)
    onDrawableSizeChanged(drawableWidth, drawableHeight);

  bool uploaded = false;
  if (fresh) {
    // A drawable without area skips the upload and is treated like a bad picture: it counts in
    // skippedNoDrawable and the pass still ends.
    auto result = drawableWidth > 0 && drawableHeight > 0 ? drawer.Upload(fresh->frame)
                                                          : Render::UploadResult::badFrame;
    Platform::MutexLock lock(mutex_);
    if (result == Render::UploadResult::ok) {
      uploaded = true;
      // The texture size changes only after a successful upload, so a rejected picture does not
      // move the one still shown.
      int tw = fresh->frame.Width(), th = fresh->frame.Height();
      if (tw != textureWidth_ || th != textureHeight_) {
        textureWidth_ = tw;
        textureHeight_ = th;
        rectLine = RecomputeRectLocked();
      }
    } else {
      ++counters_.skippedNoDrawable;
    }
  }
  if (rectLine && fresh)
    env_.log(*rectLine);
  // VideoRect locks mutex_ itself and so must be called outside the locked blocks.
  Render::PixelRect rect = VideoRect();
  // Draw stands first so that it also runs when nothing was uploaded, which is how the last
  // picture is redrawn. Uploaded then keeps such a redraw from counting as presented.
  const bool drawn = drawer.Draw(rect, drawableWidth, drawableHeight) && uploaded;

  bool first = false, failuresBegan = false;
  uint64_t session = 0;
  if (uploaded) {
    Platform::MutexLock lock(mutex_);
    // Remembered for the posted report below, which may run after ResetSession has moved session_
    // on.
    session = session_;
    if (drawn)
      NotePresentedLocked(fresh->arrival, env_.clock.MonotonicNow(), &first);
    else
      failuresBegan = NoteDrawFailedLocked();
  }
  if (failuresBegan)
    env_.log("[Renderer] a picture was uploaded but not drawn; such frames are counted as "
             "skipped until one is drawn again");
  if (first && onFirstFrameRendered)
    env_.main.Post([weak = weak_from_this(), session] {
      auto self = weak.lock();
      if (!self || !self->onFirstFrameRendered)
        return;
      {
        // The inner scope releases mutex_ before the callback is called.
        Platform::MutexLock lock(self->mutex_);
        if (self->session_ != session)
          return; // that session is over
      }
      self->onFirstFrameRendered();
    });
  // A paint that took no picture must not end the pass: on the queue path, one may still be
  // waiting for the surface.
  if (fresh)
    FinishPass();
  if (drawn)
    return fresh->arrival;
  return std::nullopt;
}

void StreamRenderer::NotePresentationTime(TimePoint arrival, TimePoint presented) {
  if (presented < arrival)
    return; // not of this clock's time base
  Platform::MutexLock lock(mutex_);
  // The first real presentation time switches the measure for good; NotePresentedLocked adds no
  // render-end samples after that, not even in later sessions.
  if (counters_.toGlassIsRenderEnd) {
    counters_.toGlassIsRenderEnd = false;
    toGlassMs_.clear(); // render-end samples do not mix with presentation times
  }
  if (toGlassMs_.size() < kToGlassCap)
    toGlassMs_.push_back(Ms(presented - arrival));
}

void PresentationTimes::Painted(int64_t frameCounter, TimePoint arrival) {
  if (!pending_.empty() && pending_.back().first == frameCounter)
    pending_.back().second = arrival; // painted twice in one frame: the later picture shows
  else
    pending_.emplace_back(frameCounter, arrival);
  // Keeps the deque bounded when timings never complete: after frames 100 to 139, the 16 from 124
  // on remain.
  while (pending_.size() > kMaxPending)
    pending_.pop_front();
}

std::vector<PresentationTimes::Presented> PresentationTimes::Collect(const Lookup& lookup) {
  std::vector<Presented> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::optional<Timing> timing = lookup(it->first);
    // Only frames with incomplete timings stay for the next call; the others leave the deque, with
    // or without a result.
    if (timing && !timing->complete) {
      ++it;
      continue;
    }
    if (timing && timing->presentationUs > 0)
      out.push_back({it->second, TimePoint(std::chrono::microseconds(timing->presentationUs))});
    it = pending_.erase(it);
  }
  return out;
}

void LiveResizeTracker::WindowConfigured(int width, int height) {
  const std::pair<int, int> size{width, height};
  const bool changed = size_ && *size_ != size;
  // Stored even while a state change settles, so the next comparison is made with the latest size.
  size_ = size;
  // Returning while stateSettling_ is set also leaves quiet_ alone: it then holds the timer that
  // clears that flag, and a new one would take its place.
  if (!changed || stateSettling_)
    return;
  active_ = true;
  // Changes at 0 and 200 ms keep active_ true at 400 ms; by 460 ms it is false.
  quiet_ = main_.PostAfter(kQuiet, [this] { active_ = false; });
}

void LiveResizeTracker::WindowStateChanged() {
  // Cleared by hand because quiet_ is about to be reused, and the timer it held was the one to
  // clear active_.
  active_ = false;
  stateSettling_ = true;
  quiet_ = main_.PostAfter(kQuiet, [this] { stateSettling_ = false; });
}

void LiveResizeTracker::PointerPressed() {
  active_ = false;
}

void StreamRenderer::FinishPass() {
  bool again = false;
  {
    Platform::MutexLock lock(mutex_);
    // renderScheduled_ stays true here, so Enqueue posts nothing while this pass asks for its own
    // next paint. On the queue path the next picture waits for a tick.
    if (!useQueue_ && pending_) {
      again = true; // a newer picture came during the pass: the pass goes on with it
    } else {
      renderScheduled_ = false;
    }
  }
  if (again && surface_)
    surface_->RequestPaint();
}

// A drawer that keeps failing would log every frame: only the first of a run is told.
bool StreamRenderer::NoteDrawFailedLocked() {
  ++counters_.skippedNoDrawable;
  return !std::exchange(drawFailing_, true);
}

void StreamRenderer::NotePresentedLocked(TimePoint arrival, TimePoint now, bool* first) {
  ++counters_.presentedFrames;
  drawFailing_ = false;
  lastDrawnArrival_ = arrival;
  if (counters_.toGlassIsRenderEnd && toGlassMs_.size() < kToGlassCap)
    toGlassMs_.push_back(Ms(now - arrival));
  *first = !hasRenderedFrame_;
  hasRenderedFrame_ = true;
  // The first picture only opens the window and is not counted, so frames match intervals: 21
  // pictures 50 ms apart count 20 over 1 second, giving 20. The figure changes only when a picture
  // is drawn, so it stands still while none come.
  if (!fpsWindowStarted_) {
    fpsWindowStarted_ = true;
    fpsWindowStart_ = now;
    return;
  }
  ++fpsFrames_;
  double elapsed = std::chrono::duration<double>(now - fpsWindowStart_).count();
  if (elapsed >= 1.0) {
    currentFps_ = fpsFrames_ / elapsed;
    fpsFrames_ = 0;
    fpsWindowStart_ = now;
  }
}

std::optional<std::string> StreamRenderer::RecomputeRectLocked() {
  auto rect = ComputeVideoRect(viewWidth_, viewHeight_, textureWidth_, textureHeight_, topOffset_,
                               fullscreen_);
  // Before the first upload, or with an empty view, the previous videoRect_ is kept.
  if (!rect)
    return std::nullopt;
  videoRect_ = *rect;
  // The line names the full-screen state too: a window that reached its screen's size before it
  // was told it is full screen lays the picture out the same, and the change is still told.
  if (lastLoggedRect_ == *rect && lastLoggedFullscreen_ == fullscreen_)
    return std::nullopt;
  lastLoggedRect_ = *rect;
  lastLoggedFullscreen_ = fullscreen_;
  char offset[32];
  std::snprintf(offset, sizeof offset, "%.1f", topOffset_);
  return "[Renderer] videoRect view=" + SizeText(viewWidth_, viewHeight_) +
         " texture=" + SizeText(textureWidth_, textureHeight_) + " rect=" + RectText(*rect) +
         " offset=" + offset + " fs=" + (fullscreen_ ? "true" : "false");
}

void StreamRenderer::DrawableSizeChanged(int width, int height) {
  std::optional<std::string> line;
  bool changed = false;
  {
    Platform::MutexLock lock(mutex_);
    // Must be worked out before the stored size is overwritten.
    changed = width != viewWidth_ || height != viewHeight_;
    viewWidth_ = width;
    viewHeight_ = height;
    line = RecomputeRectLocked();
  }
  if (line)
    env_.log(*line);
  if (changed && onDrawableSizeChanged)
    onDrawableSizeChanged(width, height);
  if (changed && surface_)
    surface_->RequestPaint(); // the last picture again, in its new place
}

void StreamRenderer::SetFullscreen(bool fullscreen) {
  std::optional<std::string> line;
  {
    Platform::MutexLock lock(mutex_);
    fullscreen_ = fullscreen;
    line = RecomputeRectLocked();
  }
  if (line)
    env_.log(*line);
  if (surface_)
    surface_->RequestPaint();
}

void StreamRenderer::ResetSession() {
  {
    Platform::MutexLock lock(mutex_);
    ++session_;
    // A pass that was started ends here with nothing to draw: a paint already asked for finds
    // nothing new, and the next session's first picture starts a pass of its own. What it let go
    // undrawn is counted, so the run's totals still account for every picture received.
    counters_.discardedFrames += WaitingLocked();
    // Copied after the waiting pictures were added to discardedFrames, so they fall to the ended
    // session and the new one starts from zero.
    sessionBase_ = counters_;
    pending_.reset();
    queue_.clear();
    inPass_.reset();
    renderScheduled_ = false;
    waitingForSurface_ = false;
    forgetPicture_ = true;
    hasRenderedFrame_ = false;
    drawFailing_ = false;
    lastDrawnArrival_.reset();
    // The pause between sessions is no arrival interval, and the last session's samples are not
    // the next one's.
    lastArrival_.reset();
    arrivalSum_ = arrivalMax_ = 0;
    arrivalCount_ = 0;
    toGlassMs_.clear();
    fpsWindowStarted_ = false;
    fpsFrames_ = 0;
    currentFps_ = 0;
  }
  if (surface_)
    surface_->RequestPaint(); // black, not the last session's picture
}

bool StreamRenderer::Fullscreen() const {
  Platform::MutexLock lock(mutex_);
  return fullscreen_;
}

// Closes the account between paints: received equals presented, superseded, skipped, discarded and
// waiting together. ResetSession must therefore read it before emptying the three holders.
uint64_t StreamRenderer::WaitingLocked() const {
  return (pending_ ? 1 : 0) + queue_.size() + (inPass_ ? 1 : 0);
}

PresentStats StreamRenderer::PresentTotals() const {
  Platform::MutexLock lock(mutex_);
  PresentStats stats = counters_;
  stats.waitingFrames = WaitingLocked();
  stats.arrivalIntervalMeanMs = stats.arrivalIntervalMaxMs = 0;
  stats.toGlassP50Ms = stats.toGlassP95Ms = 0;
  return stats;
}

PresentStats StreamRenderer::SessionPictureTotals() const {
  Platform::MutexLock lock(mutex_);
  PresentStats stats;
  AddPictureTotals(stats, counters_);
  SubtractPictureTotals(stats, sessionBase_);
  // Set directly, not as a difference from sessionBase_, because it is a present amount and not a
  // running total.
  stats.waitingFrames = WaitingLocked();
  return stats;
}

PresentStats StreamRenderer::TakePresentStats() {
  Platform::MutexLock lock(mutex_);
  PresentStats stats = counters_;
  stats.waitingFrames = WaitingLocked();
  stats.arrivalIntervalMeanMs = arrivalCount_ ? arrivalSum_ / double(arrivalCount_) : 0;
  stats.arrivalIntervalMaxMs = arrivalMax_;
  // lastArrival_ is kept, so the interval that spans two calls is counted in the later one.
  arrivalSum_ = arrivalMax_ = 0;
  arrivalCount_ = 0;
  // A copy, not a move, so toGlassMs_ keeps its reserved storage when cleared.
  std::vector<double> sorted = toGlassMs_;
  toGlassMs_.clear();
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  if (n) {
    // For ten samples of 1 to 10 ms, index 5 gives a median of 6 and index 9 a 95th percentile of
    // 10.
    stats.toGlassP50Ms = sorted[n / 2];
    stats.toGlassP95Ms = sorted[std::min(n * 95 / 100, n - 1)];
  }
  return stats;
}

Render::PixelRect StreamRenderer::VideoRect() const {
  Platform::MutexLock lock(mutex_);
  return videoRect_;
}

double StreamRenderer::CurrentFPS() const {
  Platform::MutexLock lock(mutex_);
  return currentFps_;
}

std::pair<int, int> StreamRenderer::ViewSize() const {
  Platform::MutexLock lock(mutex_);
  return {viewWidth_, viewHeight_};
}

} // namespace Quorvane::Stream
