// Raster probes: scenes drawn onto cairo image surfaces, with DejaVu pinned by a fontconfig file
// of the test's own so that the drawn text does not depend on the machine's fonts.
#include "app/ui/overlay/OverlayPainter.h"
#include "app/ui/overlay/OverlayLayers.h"

#include "platform/testing/PinnedFonts.h"
#include <cairo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Quorvane::Overlay {
namespace {

// Registered during static initialisation, before main, so that it is in place before the tests
// start. GoogleTest owns and deletes the environment; the pointer only forces the call.
const auto* const kFonts =
    ::testing::AddGlobalTestEnvironment(new Platform::Testing::PinnedFonts("overlay"));

struct Pixel {
  int r, g, b;
};

class Canvas {
public:
  // RGB24 has no alpha channel, so the background's alpha is ignored.
  Canvas(int w, int h, Rgba background) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cr_ = cairo_create(surface_);
    cairo_set_source_rgb(cr_, background.r, background.g, background.b);
    cairo_paint(cr_);
  }
  ~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  cairo_t* Cr() const { return cr_; }
  // Coordinates are cut to whole pixels, so y 8.43 reads row 8, and the point must lie inside the
  // canvas. A pixel is one 32-bit word with red in bits 16 to 23, green in 8 to 15 and blue in 0
  // to 7.
  Pixel At(double x, double y) {
    cairo_surface_flush(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    const uint32_t* p = reinterpret_cast<const uint32_t*>(data + static_cast<int>(y) * stride) +
                        static_cast<int>(x);
    return {static_cast<int>((*p >> 16) & 0xFF), static_cast<int>((*p >> 8) & 0xFF),
            static_cast<int>(*p & 0xFF)};
  }
  // The brightest green value inside a rectangle.
  int Brightest(const Rect& rect) {
    // Green stands in for brightness, which suits greys and white text; an empty rectangle gives
    // 0.
    int best = 0;
    for (int y = static_cast<int>(rect.y); y < rect.MaxY(); ++y)
      for (int x = static_cast<int>(rect.x); x < rect.MaxX(); ++x)
        best = std::max(best, At(x, y).g);
    return best;
  }
  // Whether a pixel of about this colour lies inside the rectangle.
  bool Holds(const Rect& rect, Rgba colour, int tolerance = 6) {
    // Colour channels run from 0 to 1 and pixels from 0 to 255. Antialiasing blends glyph edges
    // with the background, so one matching pixel is enough.
    for (int y = static_cast<int>(rect.y); y < rect.MaxY(); ++y)
      for (int x = static_cast<int>(rect.x); x < rect.MaxX(); ++x) {
        Pixel p = At(x, y);
        if (std::abs(p.r - colour.r * 255) <= tolerance &&
            std::abs(p.g - colour.g * 255) <= tolerance &&
            std::abs(p.b - colour.b * 255) <= tolerance)
          return true;
      }
    return false;
  }

private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

std::filesystem::path Resources() {
  return std::filesystem::path(QV_SOURCE_RESOURCES) / "pictures";
}

// The match is exact, so the tests also pin the wording. The result points into the scene, which
// must outlive it, and is null when no text node matches.
const Node* FindText(const Scene& scene, const std::string& text) {
  for (const Layer& layer : scene.layers)
    for (const Node& node : layer.nodes)
      if (node.kind == NodeKind::text && node.text == text)
        return &node;
  return nullptr;
}

TEST(OverlayPainter, PillOverWhiteReadsBlackAtThreeQuartersWithWhiteText) {
  OverlayPainter painter(Resources());
  OverlayInputs in;
  in.connection = Connection::connected;
  in.pictureStale = true;
  in.pictureStaleSeconds = 4;
  WindowFacts facts;
  facts.width = 800;
  facts.height = 300;
  Scene scene = MainWindowScene(in, facts, painter.Measure());
  Canvas canvas(800, 300, Rgba{1, 1, 1, 1});
  painter.Paint(canvas.Cr(), scene);
  const Node& pill = scene.Find("stalePicture")->nodes.front();
  // Probes past the rounded left end and near the top edge, clear of the text. Black at 0.75 over
  // white leaves 255 * 0.25, about 64.
  Pixel fill = canvas.At(pill.frame.x + pill.frame.height / 2 + 2, pill.frame.y + 3);
  EXPECT_NEAR(fill.g, 64, 2);
  EXPECT_EQ(fill.r, fill.b);
  const Node* title = FindText(scene, "The screen has stopped updating");
  ASSERT_NE(title, nullptr);
  EXPECT_GT(canvas.Brightest(title->frame), 220);
  // The detail is white at 0.6 over the pill: dimmer than the title, brighter than the fill.
  const Node* detail = FindText(scene, "Still connected. No new picture for 4s.");
  ASSERT_NE(detail, nullptr);
  // White at 0.6 over a fill of 64 comes to 64 + 0.6 * 191, about 179; the bounds leave room for
  // thin strokes.
  int detailPeak = canvas.Brightest(detail->frame);
  EXPECT_GT(detailPeak, 140);
  EXPECT_LT(detailPeak, 200);
}

TEST(OverlayPainter, HudGradesDrawInTheirColours) {
  OverlayPainter painter(Resources());
  OverlayInputs in;
  in.connection = Connection::connected;
  in.hudMode = Hud::HudMode::simple;
  Hud::HudFrame frame;
  frame.mode = Hud::HudMode::simple;
  // The first four values are each followed by a grade. Differing grades let the checks below tell
  // the colours apart; the stale status is expected in the plain text colour.
  frame.simple = {"Connected", Hud::HudGrade::stale, "58", Hud::HudGrade::warn,
                  "12.5",      Hud::HudGrade::alert, "21", Hud::HudGrade::ok,
                  "H.265"};
  in.hud = frame;
  WindowFacts facts;
  facts.width = 600;
  facts.height = 300;
  Scene scene = MainWindowScene(in, facts, painter.Measure());
  Canvas canvas(600, 300, Rgba{0, 0, 0, 1});
  painter.Paint(canvas.Cr(), scene);
  const Node* fps = FindText(scene, "58");
  const Node* bitrate = FindText(scene, "12.5");
  const Node* status = FindText(scene, "Connected");
  EXPECT_TRUE(canvas.Holds(fps->frame, HudPalette::warn));
  EXPECT_FALSE(canvas.Holds(fps->frame, HudPalette::alert));
  EXPECT_TRUE(canvas.Holds(bitrate->frame, HudPalette::alert));
  EXPECT_TRUE(canvas.Holds(status->frame, HudPalette::text));
  // The panel fill between the rows.
  const Node& panel = scene.Find("hud")->nodes.front();
  // Eight points in from the left and bottom edges, where only the panel's fill should show over
  // the black canvas.
  Pixel inside = canvas.At(panel.frame.x + 8, panel.frame.MaxY() - 8);
  EXPECT_NEAR(inside.g, 10, 1);
}

TEST(OverlayPainter, WatermarkTileCentreAtSixteenPercent) {
  OverlayPainter painter(Resources());
  // Without a logo PaintNode skips image nodes, and the probes below would read plain black.
  ASSERT_TRUE(painter.HasLogo());
  OverlayInputs in;
  in.showWatermark = true;
  WindowFacts facts;
  facts.width = 400;
  facts.height = 200;
  facts.logoAspect = painter.LogoAspect();
  Scene scene = MainWindowScene(in, facts, painter.Measure());
  Canvas canvas(400, 200, Rgba{0, 0, 0, 1});
  painter.Paint(canvas.Cr(), scene);
  Pixel centre = canvas.At(178, 8.43); // the second tile of the first row
  // The tint is drawn at 0.16 over black, so the expected levels are about 9.4, 20.8 and 39.4.
  EXPECT_NEAR(centre.r, 0.231 * 0.16 * 255, 1.5);
  EXPECT_NEAR(centre.g, 0.51 * 0.16 * 255, 1.5);
  EXPECT_NEAR(centre.b, 0.965 * 0.16 * 255, 1.5);
  Pixel between = canvas.At(178, 50); // between rows: untouched
  EXPECT_EQ(between.b, 0);

  OverlayPainter missing("/nonexistent");
  EXPECT_FALSE(missing.HasLogo());
}

TEST(OverlayPainter, BarSegmentSitsAtItsPhase) {
  OverlayPainter painter(Resources());
  OverlayInputs in;
  WindowFacts facts;
  facts.width = 800;
  facts.height = 600;
  facts.animationTime = 0.7; // phase 0.5
  facts.logoAspect = painter.LogoAspect();
  Scene scene = ConnectingScene(in, facts, painter.Measure(), 0);
  const Node* bar = nullptr;
  for (const Node& node : scene.layers[0].nodes)
    if (node.kind == NodeKind::bar)
      bar = &node;
  ASSERT_NE(bar, nullptr);
  Canvas canvas(800, 600, Rgba{0, 0, 0, 1});
  painter.Paint(canvas.Cr(), scene);
  Rgba accent = Brand(true).accent, hairline = Brand(true).hairline;
  double y = bar->frame.y + 2;
  // At phase 0.5 the segment starts at 0.34 of the bar's width and is 0.32 of it long; on a 200
  // wide bar that is 68 to 132. Offsets 78 and 122 fall inside and show the accent, while 60 and
  // 138 fall outside and show the hairline.
  EXPECT_TRUE(canvas.Holds({bar->frame.x + 68 + 10, y, 1, 1}, accent, 3));
  EXPECT_TRUE(canvas.Holds({bar->frame.x + 68 + 54, y, 1, 1}, accent, 3));
  EXPECT_TRUE(canvas.Holds({bar->frame.x + 60, y, 1, 1}, hairline, 3));
  EXPECT_TRUE(canvas.Holds({bar->frame.x + 68 + 70, y, 1, 1}, hairline, 3));
}

TEST(OverlayPainter, TabFillOnDarkAndLightPictures) {
  OverlayPainter painter(Resources());
  OverlayInputs in;
  struct Case {
    Rgba picture;
    bool dark;
    int expected;
  } cases[] = {{{0, 0, 0, 1}, true, 56}, {{1, 1, 1, 1}, false, 217}};
  for (const auto& c : cases) {
    WindowFacts facts;
    facts.width = 400;
    facts.height = 100;
    facts.isFullscreen = true;
    facts.tabDark = c.dark;
    Scene scene = MainWindowScene(in, facts, painter.Measure());
    Canvas canvas(400, 100, c.picture);
    painter.Paint(canvas.Cr(), scene);
    Pixel p = canvas.At(200, 5); // the half disc's middle, 5 points down
    EXPECT_NEAR(p.g, c.expected, 2) << c.dark;
    // Fourteen points down the picture must come through unchanged, 0 or 255, so the tab has to
    // end above that row.
    EXPECT_EQ(canvas.At(200, 14).g, static_cast<int>(c.picture.g * 255)) << c.dark; // below it
  }
}

TEST(OverlayPainter, ShadowMasksAreMadeOncePerSize) {
  OverlayPainter painter(Resources());
  OverlayInputs in;
  WindowFacts facts;
  facts.width = 640;
  facts.height = 480;
  Canvas canvas(640, 480, Rgba{0, 0, 0, 1});
  // Only the clock changes between frames. The mask's key holds size, radius and blur but no time,
  // so the later frames find the first mask; the counter grows on creation, not on lookup.
  for (int i = 0; i < 3; ++i) {
    facts.animationTime = i * 0.1;
    painter.Paint(canvas.Cr(), ConnectingScene(in, facts, painter.Measure(), 1));
  }
  EXPECT_EQ(painter.ShadowsMade(), 1u);
}

} // namespace
} // namespace Quorvane::Overlay
