// The renderer's presentation paths on a fake frame clock and a recording drawer: newest wins,
// the present queue with starved, busy and not-ready ticks, the video rectangle, the queue depth
// setting and the statistics.

#include "app/stream/media/StreamRenderer.h"

#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/render/testing/TestFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace Quorvane::Stream {
namespace {

using Platform::FakeClock;
using Platform::ManualExecutor;
using Platform::MemorySettings;
using Render::PixelRect;
using Render::UploadResult;

class FakeSurface final : public RenderSurface {
public:
  void RequestPaint() override { ++paintRequests; }
  void SetTickCallback(std::function<void()> tick) override { this->tick = std::move(tick); }
  bool Ready() const override { return isReady; }

  int paintRequests = 0;
  bool isReady = true;
  std::function<void()> tick;
};

class RecordingDrawer final : public FrameDrawer {
public:
  UploadResult Upload(const Video::VideoFrame& frame) override {
    if (!frame || frame.Width() == 0)
      return UploadResult::badFrame;
    uploaded.push_back(frame.Width());
    return UploadResult::ok;
  }
  bool Draw(const PixelRect& viewport, int, int) override {
    viewports.push_back(viewport);
    return !drawFails;
  }
  void ForgetPicture() override { ++forgotten; }
  std::vector<int> uploaded; // widths name the frames
  int forgotten = 0;
  std::vector<PixelRect> viewports;
  bool drawFails = false; // as a conversion or a put that fails: uploaded, never on the surface
};

// Frames told apart by their width.
Video::VideoFrame Frame(int width, int height = 8) {
  return Render::Testing::SolidFrame(Video::PixelFormat::yuv420p8, width, height, {16, 128, 128});
}

struct Harness {
  explicit Harness(std::optional<bool> queue = std::nullopt, std::optional<int> depth = {}) {
    if (queue)
      settings.Set("quorvane.displayLayer", *queue);
    if (depth)
      settings.Set("quorvane.presentQueueDepth", *depth);
    renderer = StreamRenderer::Create(
        {clock, executor, settings, [this](std::string_view l) { log.emplace_back(l); }});
    renderer->AttachSurface(&surface);
    renderer->onFirstFrameRendered = [this] { ++firstFrames; };
  }
  ~Harness() { renderer->AttachSurface(nullptr); }
  // What the GL area does when it was asked to paint.
  void PaintIfRequested() {
    executor.RunPending();
    while (surface.paintRequests > painted) {
      ++painted;
      renderer->Paint(drawer, 64, 64);
      executor.RunPending();
    }
  }
  void Tick() {
    ASSERT_TRUE(surface.tick);
    surface.tick();
    PaintIfRequested();
  }

  FakeClock clock;
  ManualExecutor executor{clock};
  MemorySettings settings;
  FakeSurface surface;
  RecordingDrawer drawer;
  std::vector<std::string> log;
  std::shared_ptr<StreamRenderer> renderer;
  int painted = 0;
  int firstFrames = 0;
};

TEST(StreamRendererNewestWins, TwoEnqueuesBeforeAPaintDrawOnlyTheNewer) {
  Harness h;
  EXPECT_FALSE(h.renderer->Enqueue(Frame(10)));
  EXPECT_TRUE(h.renderer->Enqueue(Frame(12)));
  h.PaintIfRequested();
  EXPECT_EQ(h.drawer.uploaded, std::vector<int>{12});
  EXPECT_EQ(h.surface.paintRequests, 1) << "one pass for both";
  auto stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.presentedFrames, 1u);
  EXPECT_EQ(stats.supersededFrames, 1u);
  EXPECT_EQ(stats.linkTicks, 0u);
  EXPECT_FALSE(h.surface.tick) << "no tick callback on this path";
}

// The window's state reaches the pipeline as it turns: shown again is said once per return, not
// at every state event while seen.
TEST(StreamRendererNewestWins, ShownAgainIsSaidOnceEachTimeTheWindowComesBack) {
  Harness h;
  int shown = 0;
  h.renderer->OnShownAgain([&] { ++shown; });
  EXPECT_TRUE(h.renderer->Showing());
  h.renderer->SetShowing(true);
  EXPECT_EQ(shown, 0);
  h.renderer->SetShowing(false);
  h.renderer->SetShowing(false);
  EXPECT_FALSE(h.renderer->Showing());
  EXPECT_EQ(shown, 0);
  h.renderer->SetShowing(true);
  h.renderer->SetShowing(true);
  EXPECT_TRUE(h.renderer->Showing());
  EXPECT_EQ(shown, 1);
}

TEST(StreamRendererNewestWins, FramesDuringAPassContinueThatPassAndFirstFrameIsReportedOnce) {
  Harness h;
  h.renderer->Enqueue(Frame(10));
  h.executor.RunPending();
  ASSERT_EQ(h.surface.paintRequests, 1);
  // Many in flight before and while the first one is drawn.
  for (int i = 0; i < 5; ++i)
    h.renderer->Enqueue(Frame(20 + i));
  EXPECT_EQ(h.surface.paintRequests, 1) << "enqueue leaves the running pass alone";
  h.PaintIfRequested();
  EXPECT_EQ(h.drawer.uploaded, std::vector<int>{24});
  h.renderer->Enqueue(Frame(30));
  h.PaintIfRequested();
  EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{24, 30}));
  EXPECT_EQ(h.firstFrames, 1);
  // An expose with nothing new draws the last picture again without counting it.
  h.renderer->Paint(h.drawer, 64, 64);
  EXPECT_EQ(h.drawer.uploaded.size(), 2u);
  EXPECT_EQ(h.drawer.viewports.size(), 3u);
  EXPECT_EQ(h.renderer->TakePresentStats().presentedFrames, 2u);
}

// The statistics and the run report read the running totals; only the frame ledger takes the
// interval's figures, so reading the totals leaves them for it.
TEST(StreamRendererNewestWins, ReadingTheTotalsLeavesTheIntervalFiguresToTheLedger) {
  Harness h;
  for (int i = 0; i < 3; ++i) {
    h.renderer->Enqueue(Frame(10 + i));
    h.PaintIfRequested();
    h.clock.Advance(std::chrono::milliseconds(20));
  }
  const auto totals = h.renderer->PresentTotals();
  EXPECT_EQ(totals.presentedFrames, 3u);
  EXPECT_EQ(totals.arrivalIntervalMeanMs, 0);
  EXPECT_EQ(h.renderer->PresentTotals().presentedFrames, 3u);
  const auto taken = h.renderer->TakePresentStats();
  EXPECT_EQ(taken.presentedFrames, 3u);
  EXPECT_DOUBLE_EQ(taken.arrivalIntervalMeanMs, 20);
  EXPECT_DOUBLE_EQ(taken.arrivalIntervalMaxMs, 20);
  EXPECT_EQ(h.renderer->TakePresentStats().arrivalIntervalMeanMs, 0) << "taken once";
}

TEST(StreamRendererNewestWins, BadFramesAreCountedAndNotDrawn) {
  Harness h;
  h.renderer->Enqueue(Video::VideoFrame{});
  h.PaintIfRequested();
  h.renderer->Enqueue(Frame(10));
  h.executor.RunPending();
  h.renderer->Paint(h.drawer, 0, 0); // zero size
  auto stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.skippedNoDrawable, 2u);
  EXPECT_EQ(stats.presentedFrames, 0u);
  EXPECT_EQ(h.firstFrames, 0);
  // The next picture starts a new pass.
  h.renderer->Enqueue(Frame(11));
  h.PaintIfRequested();
  EXPECT_EQ(h.drawer.uploaded, std::vector<int>{11});
}

// A picture that was uploaded but never reached the surface is no presented frame, on either
// path: it counts as skipped, starts no first-frame report, and a run of them is logged once.
TEST(StreamRendererBothPaths, AFailedDrawIsSkippedNotPresentedAndLoggedOncePerRun) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "present queue" : "newest wins");
    Harness h(queue);
    auto show = [&](int width) {
      h.renderer->Enqueue(Frame(width));
      if (queue)
        h.Tick();
      else
        h.PaintIfRequested();
    };
    auto failures = [&] {
      return std::count_if(h.log.begin(), h.log.end(), [](const std::string& line) {
        return line.find("not drawn") != std::string::npos;
      });
    };
    h.drawer.drawFails = true;
    show(10);
    show(12);
    EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{10, 12}));
    auto stats = h.renderer->PresentTotals();
    EXPECT_EQ(stats.presentedFrames, 0u);
    EXPECT_EQ(stats.skippedNoDrawable, 2u);
    EXPECT_EQ(h.firstFrames, 0);
    EXPECT_EQ(failures(), 1) << "one line for the run, not one a frame";
    EXPECT_EQ(h.renderer->TakePresentStats().toGlassP50Ms, 0) << "no glass time for them";

    h.drawer.drawFails = false;
    show(14);
    EXPECT_EQ(h.renderer->PresentTotals().presentedFrames, 1u);
    EXPECT_EQ(h.firstFrames, 1);
    h.drawer.drawFails = true;
    show(16);
    stats = h.renderer->PresentTotals();
    EXPECT_EQ(stats.presentedFrames, 1u);
    EXPECT_EQ(stats.skippedNoDrawable, 3u);
    EXPECT_EQ(failures(), 2) << "a new run of failures after a drawn picture is told again";
  }
}

// One renderer serves every session of a run: each session's first picture is reported, a
// picture of the session that ended is neither drawn nor reported, and a pass the end cut short
// does not hold up the next session's pictures. Both presentation paths.
TEST(StreamRendererBothPaths, EachSessionReportsItsOwnFirstPicture) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "present queue" : "newest wins");
    Harness h(queue);
    auto show = [&](int width) {
      h.renderer->Enqueue(Frame(width));
      if (queue)
        h.Tick();
      else
        h.PaintIfRequested();
    };
    show(10);
    show(11);
    EXPECT_EQ(h.firstFrames, 1);

    // The session ends with a picture waiting and one drawn whose report is still on its way.
    h.renderer->Enqueue(Frame(12));
    if (queue)
      h.surface.tick(); // a pass takes it; its paint has not come
    const auto before = h.renderer->SessionPictureTotals();
    EXPECT_EQ(before.presentedFrames, 2u);
    EXPECT_EQ(before.receivedFrames, 3u);
    h.renderer->ResetSession();
    h.PaintIfRequested();
    EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{10, 11})) << "the old picture is dropped";
    // The session's totals (the HUD's) begin again; the picture left waiting is the ended
    // session's, counted in the run's totals alone.
    const auto fresh = h.renderer->SessionPictureTotals();
    EXPECT_EQ(fresh.receivedFrames + fresh.presentedFrames + fresh.supersededFrames +
                  fresh.skippedNoDrawable + fresh.discardedFrames + fresh.waitingFrames,
              0u);
    EXPECT_EQ(h.drawer.forgotten, 1) << "the view shows black, not the last session's picture";
    EXPECT_EQ(h.renderer->CurrentFPS(), 0);

    show(20);
    EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{10, 11, 20}));
    EXPECT_EQ(h.firstFrames, 2) << "the next session's first picture is reported";
    show(21);
    EXPECT_EQ(h.firstFrames, 2);
    EXPECT_EQ(h.renderer->PresentTotals().presentedFrames, 4u) << "the run's totals stay";
    const auto second = h.renderer->SessionPictureTotals();
    EXPECT_EQ(second.presentedFrames, 2u) << "the next session counts only its own";
    EXPECT_EQ(second.receivedFrames, 2u);
  }
}

// The run report accounts for every picture the decoder handed over: whatever happened to it
// (drawn, replaced, a draw that failed, its session ended under it, still held), the totals add
// up at every step. Both presentation paths.
TEST(StreamRendererBothPaths, EveryPictureReceivedIsAccountedForAtEveryStep) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "present queue" : "newest wins");
    Harness h(queue, 2);
    auto settle = [&] {
      if (queue)
        h.Tick();
      else
        h.PaintIfRequested();
    };
    auto check = [&](const char* step) {
      const auto t = h.renderer->PresentTotals();
      EXPECT_EQ(t.receivedFrames, t.presentedFrames + t.supersededFrames + t.skippedNoDrawable +
                                      t.discardedFrames + t.waitingFrames)
          << step << ": received " << t.receivedFrames << ", presented " << t.presentedFrames
          << ", superseded " << t.supersededFrames << ", not drawn " << t.skippedNoDrawable
          << ", discarded " << t.discardedFrames << ", waiting " << t.waitingFrames;
    };
    int width = 10;
    for (int i = 0; i < 3; ++i)
      h.renderer->Enqueue(Frame(width++));
    check("three before a draw");
    settle();
    check("drawn");
    h.drawer.drawFails = true;
    h.renderer->Enqueue(Frame(width++));
    settle();
    h.drawer.drawFails = false;
    check("a draw that failed");
    // The connection moves or ends with pictures held, one taken by a pass whose paint never
    // came on the queue path.
    h.renderer->Enqueue(Frame(width++));
    h.renderer->Enqueue(Frame(width++));
    if (queue)
      h.surface.tick();
    check("held as the session ends");
    h.renderer->ResetSession();
    check("after the session ended");
    EXPECT_GT(h.renderer->PresentTotals().discardedFrames, 0u);
    h.PaintIfRequested();
    h.renderer->Enqueue(Frame(width++));
    settle();
    h.renderer->Enqueue(Frame(width++));
    check("one waiting at quit");
    EXPECT_EQ(h.renderer->PresentTotals().waitingFrames, 1u);
  }
}

TEST(StreamRendererNewestWins, AFirstPictureReportOfAnEndedSessionIsNotDelivered) {
  Harness h;
  h.renderer->Enqueue(Frame(10));
  h.executor.RunPending();
  h.renderer->Paint(h.drawer, 64, 64); // drawn; its report waits on the main queue
  h.renderer->ResetSession();
  h.executor.RunPending();
  EXPECT_EQ(h.firstFrames, 0);
  h.renderer->Enqueue(Frame(12));
  h.PaintIfRequested();
  EXPECT_EQ(h.firstFrames, 1);
}

TEST(StreamRendererPresentQueue, DepthThreeKeepsTheNewestAndPresentsTheOldestPerTick) {
  Harness h(true, 3);
  ASSERT_TRUE(h.renderer->UsesPresentQueue());
  int superseded = 0;
  for (int i = 1; i <= 5; ++i)
    superseded += h.renderer->Enqueue(Frame(i * 2));
  EXPECT_EQ(superseded, 2);
  h.executor.RunPending();
  EXPECT_EQ(h.surface.paintRequests, 0) << "intake starts nothing";
  h.Tick();
  h.Tick();
  h.Tick();
  EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{6, 8, 10}));
  h.Tick(); // empty
  auto stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.linkTicks, 4u);
  EXPECT_EQ(stats.ticksStarved, 1u);
  EXPECT_EQ(stats.ticksBusy, 0u);
  EXPECT_EQ(stats.presentedFrames, 3u);
  EXPECT_EQ(stats.supersededFrames, 2u);
  EXPECT_EQ(h.firstFrames, 1);
}

TEST(StreamRendererPresentQueue, TickWhileAPaintIsOutstandingIsBusy) {
  Harness h(true);
  h.renderer->Enqueue(Frame(2));
  h.renderer->Enqueue(Frame(4));
  h.surface.tick(); // starts a pass; its paint has not come yet
  h.surface.tick();
  EXPECT_EQ(h.surface.paintRequests, 1);
  h.PaintIfRequested();
  h.Tick();
  EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{2, 4}));
  auto stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.ticksBusy, 1u);
  EXPECT_EQ(stats.linkTicks, 3u);
}

TEST(StreamRendererPresentQueue, NotReadyKeepsTheHeadAndRetriesAtEachTickWithOnePass) {
  Harness h(true, 2);
  h.surface.isReady = false;
  h.renderer->Enqueue(Frame(2));
  h.Tick();                      // pass starts, surface not ready: head stays
  h.renderer->Enqueue(Frame(4)); // during the retry: no second pass
  h.Tick();
  EXPECT_EQ(h.surface.paintRequests, 0);
  auto stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.notReadyRetries, 2u);
  EXPECT_EQ(stats.ticksBusy, 1u);
  h.surface.isReady = true;
  h.Tick(); // the retry goes through with the head
  h.Tick();
  EXPECT_EQ(h.drawer.uploaded, (std::vector<int>{2, 4}));
  EXPECT_EQ(h.surface.paintRequests, 2);
  stats = h.renderer->TakePresentStats();
  EXPECT_EQ(stats.presentedFrames, 2u);
  EXPECT_EQ(stats.ticksBusy, 2u);
  EXPECT_EQ(stats.notReadyRetries, 2u);
}

TEST(StreamRendererSettings, PresentQueueDepthTable) {
  struct Case {
    std::optional<nlohmann::json> value;
    int want;
  };
  const Case cases[] = {{std::nullopt, 3}, {0, 3},  {7, 3}, {-1, 3}, {1, 1}, {6, 6},
                        {2.5, 3},          {"4", 3}};
  for (const auto& c : cases) {
    MemorySettings settings;
    if (c.value)
      settings.Set("quorvane.presentQueueDepth", *c.value);
    EXPECT_EQ(PresentDepthFrom(settings), c.want) << (c.value ? c.value->dump() : "absent");
  }
}

TEST(StreamRendererStats, ToGlassPercentilesAndReset) {
  Harness h;
  for (int ms = 1; ms <= 10; ++ms) {
    h.renderer->Enqueue(Frame(8));
    h.executor.RunPending();
    h.clock.Advance(std::chrono::milliseconds(ms));
    h.PaintIfRequested();
  }
  auto stats = h.renderer->TakePresentStats();
  EXPECT_DOUBLE_EQ(stats.toGlassP50Ms, 6);
  EXPECT_DOUBLE_EQ(stats.toGlassP95Ms, 10);
  EXPECT_TRUE(stats.toGlassIsRenderEnd);
  // Arrivals 1, 2, ..., 9 ms apart.
  EXPECT_DOUBLE_EQ(stats.arrivalIntervalMeanMs, 5);
  EXPECT_DOUBLE_EQ(stats.arrivalIntervalMaxMs, 9);
  auto again = h.renderer->TakePresentStats();
  EXPECT_EQ(again.toGlassP50Ms, 0);
  EXPECT_EQ(again.toGlassP95Ms, 0);
  EXPECT_EQ(again.arrivalIntervalMeanMs, 0);
  EXPECT_EQ(again.arrivalIntervalMaxMs, 0);
  EXPECT_EQ(again.presentedFrames, 10u) << "counters are cumulative";
}

TEST(VideoRect, Table) {
  struct Case {
    int w, h, tw, th;
    double top;
    bool fullscreen;
    PixelRect want;
  };
  const Case cases[] = {
      {1921, 1079, 1920, 1080, 0, false, {0, 0, 1921, 1079}},    // within 2 px: stretched
      {2560, 1600, 1920, 1080, 0, false, {0, 80, 2560, 1440}},   // wider picture
      {1920, 1080, 1280, 1024, 0, false, {285, 0, 1350, 1080}},  // narrower picture
      {1920, 1080, 1920, 1080, 0, true, {0, 0, 1920, 1080}},     // full screen
      {1920, 1080, 1920, 1080, 40, false, {35, 40, 1850, 1040}}, // top band kept free
      {1920, 1080, 1920, 1080, 40, true, {0, 0, 1920, 1080}},    // not in full screen
      {1000, 1000, 3, 1, 0, false, {0, 333, 1000, 334}},         // integral: outward
  };
  for (const auto& c : cases) {
    auto rect = ComputeVideoRect(c.w, c.h, c.tw, c.th, c.top, c.fullscreen);
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, c.want) << c.w << "x" << c.h << " " << c.tw << "x" << c.th;
  }
  EXPECT_FALSE(ComputeVideoRect(0, 1080, 1920, 1080, 0, false));
  EXPECT_FALSE(ComputeVideoRect(1920, 1080, 0, 0, 0, false));
}

TEST(VideoRect, AFullScreenChangeIsLoggedEvenWhenThePictureStaysInPlace) {
  // A window that reached its screen's size before it was told it is full screen: the picture's
  // place is the same, and the line still says the state changed (once).
  Harness h;
  h.renderer->Enqueue(Frame(32, 16));
  h.PaintIfRequested();
  ASSERT_EQ(h.log.size(), 1u);
  h.renderer->SetFullscreen(true);
  h.renderer->SetFullscreen(true);
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_EQ(h.log[1], "[Renderer] videoRect view=(64.0, 64.0) texture=(32.0, 16.0) "
                      "rect=(0.0, 16.0, 64.0, 32.0) offset=0.0 fs=true");
  h.renderer->SetFullscreen(false);
  ASSERT_EQ(h.log.size(), 3u);
  EXPECT_NE(h.log[2].find("fs=false"), std::string::npos);
}

TEST(VideoRect, LoggedOnceWhenItChangesAndSizeCallbackFires) {
  Harness h;
  std::vector<std::pair<int, int>> sizes;
  h.renderer->onDrawableSizeChanged = [&](int w, int hgt) { sizes.push_back({w, hgt}); };
  h.renderer->Enqueue(Frame(32, 16));
  h.PaintIfRequested(); // drawable 64 x 64
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0], "[Renderer] videoRect view=(64.0, 64.0) texture=(32.0, 16.0) "
                      "rect=(0.0, 16.0, 64.0, 32.0) offset=0.0 fs=false");
  EXPECT_EQ(h.drawer.viewports.back(), (PixelRect{0, 16, 64, 32}));
  h.renderer->Enqueue(Frame(32, 16));
  h.PaintIfRequested();
  EXPECT_EQ(h.log.size(), 1u);
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{64, 64}}));
}

// Arrival-to-glass ends at the render until the window system reports a presentation time;
// from then on only presentation times count, render ends are not mixed in.
TEST(StreamRendererStats, PresentationTimesReplaceRenderEndOnceReported) {
  using namespace std::chrono_literals;
  Harness h;
  h.renderer->Enqueue(Frame(10));
  h.clock.Advance(3ms);
  h.executor.RunPending();
  ASSERT_EQ(h.surface.paintRequests, 1);
  auto arrival = h.renderer->Paint(h.drawer, 64, 64);
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(h.renderer->Paint(h.drawer, 64, 64), std::nullopt) << "a redraw is not a new picture";
  auto stats = h.renderer->TakePresentStats();
  EXPECT_TRUE(stats.toGlassIsRenderEnd);
  EXPECT_DOUBLE_EQ(stats.toGlassP50Ms, 3);

  h.renderer->Enqueue(Frame(12));
  h.executor.RunPending();
  auto second = h.renderer->Paint(h.drawer, 64, 64);
  ASSERT_TRUE(second.has_value());
  h.renderer->NotePresentationTime(*second, *second - 1ms); // another time base: ignored
  EXPECT_TRUE(h.renderer->TakePresentStats().toGlassIsRenderEnd);
  h.renderer->Enqueue(Frame(14));
  h.executor.RunPending();
  auto third = h.renderer->Paint(h.drawer, 64, 64); // a render-end sample of 0 ms
  h.renderer->NotePresentationTime(*third, *third + 7ms);
  stats = h.renderer->TakePresentStats();
  EXPECT_FALSE(stats.toGlassIsRenderEnd);
  EXPECT_DOUBLE_EQ(stats.toGlassP50Ms, 7) << "the render end of the same period is dropped";
  EXPECT_DOUBLE_EQ(stats.toGlassP95Ms, 7);
  h.renderer->Enqueue(Frame(16));
  h.executor.RunPending();
  h.renderer->Paint(h.drawer, 64, 64); // no presentation time reported for it (yet)
  stats = h.renderer->TakePresentStats();
  EXPECT_FALSE(stats.toGlassIsRenderEnd);
  EXPECT_DOUBLE_EQ(stats.toGlassP50Ms, 0);
}

TEST(PresentationTimesTest, FramesWaitForCompleteTimingsAndThoseWithoutATimeAreDropped) {
  using namespace std::chrono_literals;
  using Timing = PresentationTimes::Timing;
  const PresentationTimes::TimePoint t0{1s};
  PresentationTimes times;
  times.Painted(1, t0);
  times.Painted(2, t0 + 16ms);
  times.Painted(2, t0 + 20ms); // painted again in the same frame: the later picture shows
  times.Painted(3, t0 + 33ms);
  times.Painted(4, t0 + 50ms);
  std::map<int64_t, std::optional<Timing>> clock = {
      {1, Timing{true, 1'010'000}}, // presented 10 ms after arrival
      {2, Timing{false, 0}},        // not complete yet
      {3, std::nullopt},            // forgotten by the clock
      {4, Timing{true, 0}},         // complete, no presentation time (no compositor)
  };
  auto lookup = [&](int64_t counter) { return clock.at(counter); };
  auto presented = times.Collect(lookup);
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].arrival, t0);
  EXPECT_EQ(presented[0].presented - presented[0].arrival, 10ms);
  EXPECT_EQ(times.Pending(), 1u);
  clock[2] = Timing{true, 1'036'000};
  presented = times.Collect(lookup);
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0].presented - presented[0].arrival, 16ms);
  EXPECT_EQ(times.Pending(), 0u);

  for (int64_t i = 0; i < 40; ++i)
    times.Painted(100 + i, t0);
  EXPECT_EQ(times.Pending(), PresentationTimes::kMaxPending) << "a clock that never completes";
}

TEST(LiveResizeTrackerTest, ARunOfSizeChangesIsALiveResizeUntilItQuietsDown) {
  using namespace std::chrono_literals;
  FakeClock clock;
  ManualExecutor main{clock};
  LiveResizeTracker tracker(main);
  tracker.WindowConfigured(800, 600);
  EXPECT_FALSE(tracker.Active()) << "the first size is the window's own";
  tracker.WindowConfigured(800, 600);
  EXPECT_FALSE(tracker.Active()) << "a move keeps the size";
  tracker.WindowConfigured(810, 600);
  EXPECT_TRUE(tracker.Active());
  main.Advance(200ms);
  tracker.WindowConfigured(820, 610);
  main.Advance(200ms);
  EXPECT_TRUE(tracker.Active()) << "each change restarts the quiet time";
  main.Advance(60ms);
  EXPECT_FALSE(tracker.Active());

  // Maximising: the state change and the size change it brings are no live resize.
  tracker.WindowStateChanged();
  tracker.WindowConfigured(1920, 1080);
  EXPECT_FALSE(tracker.Active());
  main.Advance(LiveResizeTracker::kQuiet);
  tracker.WindowConfigured(1900, 1000);
  EXPECT_TRUE(tracker.Active());
  tracker.WindowStateChanged();
  EXPECT_FALSE(tracker.Active());

  // A press that reaches the view ends it; the next change starts another.
  main.Advance(LiveResizeTracker::kQuiet);
  tracker.WindowConfigured(1800, 1000);
  ASSERT_TRUE(tracker.Active());
  tracker.PointerPressed();
  EXPECT_FALSE(tracker.Active());
  tracker.WindowConfigured(1700, 1000);
  EXPECT_TRUE(tracker.Active());
}

} // namespace
} // namespace Quorvane::Stream
