// overlay_bench: a full repaint of the busiest main-window scene (developer HUD, pills, banner,
// watermark) at 2560 × 1440, a repaint of a spinner's rectangle alone, and how many repaints a
// second with nothing changing asks for (counted: the scene compares equal, so none).
#include "app/ui/overlay/OverlayLayers.h"
#include "app/ui/overlay/OverlayPainter.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace Quorvane::Overlay {
namespace {

// Fills the inputs by hand with fixed values, so each run lays out the same content: five HUD
// sections of eight rows, which is 40 rows, plus twelve event rows.
OverlayInputs Busiest() {
  OverlayInputs in;
  in.connection = Connection::connected;
  in.hudMode = Hud::HudMode::dev;
  Hud::HudFrame frame;
  frame.mode = Hud::HudMode::dev;
  frame.topPad = 40;
  frame.devH = 1200;
  for (const char* title : {"SESSION", "VIDEO", "NETWORK", "DECODE", "DISPLAY"}) {
    Hud::HudDevSection section{title, {}};
    // The row index modulo 5 cycles the grades 0 to 4, so rows 0 and 5 share a grade and each
    // section uses all five values.
    for (int i = 0; i < 8; ++i)
      section.rows.push_back({"Row label " + std::to_string(i), "123.4 ms · 60 fps",
                              static_cast<Hud::HudGrade>(i % 5)});
    frame.sections.push_back(section);
  }
  frame.events.summary = "12 events";
  // The modulo 10 keeps the seconds at two digits: rows 10 and 11 repeat 12:00:00 and 12:00:01.
  for (int i = 0; i < 12; ++i)
    frame.events.rows.push_back({"12:00:0" + std::to_string(i % 10), "Keyframe requested",
                                 static_cast<Hud::HudGrade>(i % 5)});
  in.hud = frame;
  in.pictureStale = true;
  in.pictureStaleSeconds = 5;
  in.clipboardStatus = "Copied to the machine";
  in.audioNoticeMask = 3;
  in.showWatermark = true;
  in.missingHostAudioDevices = 1;
  return in;
}

// Owns an off-screen ARGB image and its drawing context. The surface must stay declared before the
// context, because members are initialised in declaration order and the context is created from
// the surface.
struct Canvas {
  cairo_surface_t* surface;
  cairo_t* cr;
  Canvas(int w, int h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(surface)) {}
  ~Canvas() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The CLEAR operator erases to transparent, where painting a transparent colour with the default
  // operator would leave the old pixels. Save and restore keep that operator from reaching later
  // drawing.
  void Clear() {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
  }
};

// Sorts the caller's samples in place and picks by index without interpolating: 200 samples give
// indexes 100 and 190, and a single sample serves as both. The empty check matters because size()
// - 1 would wrap round.
void ReportPercentile(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty())
    return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_FullRepaintBusiest2560x1440(benchmark::State& state) {
  OverlayPainter painter(OverlayPainter::DefaultResources());
  WindowFacts facts;
  facts.width = 2560;
  facts.height = 1440;
  facts.hasLogo = painter.HasLogo();
  facts.logoAspect = painter.LogoAspect();
  OverlayInputs in = Busiest();
  Canvas canvas(2560, 1440);
  std::vector<double> ms;
  // Each sample covers building the scene, clearing, painting and flushing. The end time is read
  // before push_back runs, so growth of the vector stays out of the sample.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    facts.animationTime += 1.0 / 60;
    Scene scene = MainWindowScene(in, facts, painter.Measure());
    canvas.Clear();
    painter.Paint(canvas.cr, scene);
    cairo_surface_flush(canvas.surface);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  ReportPercentile(state, ms);
}
BENCHMARK(BM_FullRepaintBusiest2560x1440)->Unit(benchmark::kMillisecond);

void BM_SpinnerOnlyRepaint(benchmark::State& state) {
  OverlayPainter painter(OverlayPainter::DefaultResources());
  WindowFacts facts;
  facts.width = 2560;
  facts.height = 1440;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.pictureStale = true;
  Canvas canvas(2560, 1440);
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    facts.animationTime += 1.0 / 60;
    Scene scene = MainWindowScene(in, facts, painter.Measure());
    // Only the spinner moved: GTK hands the draw a clip of its rectangle.
    Rect spin;
    // Looks in the first layer only, which must exist; with several spinners the last one would
    // win.
    for (const Node& node : scene.layers.front().nodes)
      if (node.kind == NodeKind::spinner)
        spin = node.frame;
    // cairo_clip can only narrow the current clip, so the save and restore pair gives each
    // iteration a fresh one. The whole scene still goes to Paint, with the clip limiting which
    // pixels change.
    cairo_save(canvas.cr);
    cairo_rectangle(canvas.cr, spin.x, spin.y, spin.width, spin.height);
    cairo_clip(canvas.cr);
    painter.Paint(canvas.cr, scene);
    cairo_restore(canvas.cr);
    cairo_surface_flush(canvas.surface);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  ReportPercentile(state, ms);
}
// The unit applies to the benchmark's own time column; the percentile counters stay in
// milliseconds.
BENCHMARK(BM_SpinnerOnlyRepaint)->Unit(benchmark::kMicrosecond);

// A second of polls (ten) with nothing changed and nothing moving: the scene compares equal each
// time, so the area asks for no repaint.
void BM_IdleSecondRepaints(benchmark::State& state) {
  OverlayPainter painter(OverlayPainter::DefaultResources());
  WindowFacts facts;
  facts.width = 2560;
  facts.height = 1440;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.showWatermark = true;
  in.audioNoticeMask = 1;
  int repaints = 0;
  for (auto _ : state) {
    Scene last = MainWindowScene(in, facts, painter.Measure());
    // Reset for each iteration, so the counter reports the last simulated second, from 0 to 10,
    // and not a running total.
    repaints = 0;
    for (int poll = 0; poll < 10; ++poll) {
      // Ten steps of 0.1 make up the second. The clock still advances, so a scene that depended on
      // animation time could compare unequal here.
      facts.animationTime += 0.1;
      Scene next = MainWindowScene(in, facts, painter.Measure());
      repaints += !(next == last);
      // Each poll is compared with the one just before it, not with the first scene.
      last = std::move(next);
    }
  }
  state.counters["repaints"] = repaints;
}
BENCHMARK(BM_IdleSecondRepaints);

} // namespace
} // namespace Quorvane::Overlay

// Defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
