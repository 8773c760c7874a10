/*
 * Checks the menu tab's luma measurement, its switching between light and dark, the tenant's style
 * values, and the tab's geometry and colours. Pictures hold one value throughout, so an expected
 * mean can be worked out by hand. The backdrop tests run on a fake clock and a queue drained only
 * by RunUntil, with main-thread work run inline, so an outcome can be read as soon as RunUntil
 * returns. The tenant test passes one in-memory settings store to two objects in turn to stand for
 * a restart.
 */
#include "app/ui/overlay/MenuHint.h"

#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace Quorvane::Overlay {
namespace {

using nlohmann::json;

// Each step feeds the previous verdict back in, so the order of the steps matters: 0.40 lies
// between the two thresholds and gives light at the start but dark after 0.34. The edges are
// pinned too: 0.35 exactly does not enter dark, while 0.45 exactly leaves it.
TEST(MenuHintBackdrop, HysteresisSequence) {
  MenuHintStyle style;
  bool dark = false;
  struct Step {
    float luma;
    bool dark;
  } steps[] = {{0.40f, false}, {0.34f, true},   {0.40f, true},  {0.45f, false},
               {0.35f, false}, {0.3499f, true}, {0.4499f, true}};
  for (const auto& s : steps) {
    dark = MenuHintBackdrop::Verdict(dark, s.luma, style);
    EXPECT_EQ(dark, s.dark) << s.luma;
  }
}

// The plane's span points into this object's own vector, so the Picture must outlive any use of
// the plane. A move keeps the span valid because the heap buffer moves along; a copy's span would
// still point at the source's buffer.
struct Picture {
  std::vector<uint8_t> bytes;
  LumaPlane plane;
};

Picture Uniform(LumaFormat format, int w, int h, unsigned value) {
  Picture p;
  int bytesPer = format == LumaFormat::bgra                                        ? 4
                 : (format == LumaFormat::y8Full || format == LumaFormat::y8Video) ? 1
                                                                                   : 2;
  p.bytes.resize(static_cast<size_t>(w) * h * bytesPer);
  for (size_t i = 0; i < p.bytes.size(); i += bytesPer) {
    if (bytesPer == 1)
      p.bytes[i] = static_cast<uint8_t>(value);
    else if (bytesPer == 2) {
      // Low byte first, as 10-bit planes are read: 940 is 0x3AC and is stored as AC 03.
      p.bytes[i] = value & 0xFF;
      p.bytes[i + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      // Equal blue, green and red make the luma that same grey whatever the channel weights, as
      // long as they sum to one; 51 gives 51 / 255 = 0.2.
      p.bytes[i] = p.bytes[i + 1] = p.bytes[i + 2] = static_cast<uint8_t>(value);
      p.bytes[i + 3] = 255;
    }
  }
  // Rows are packed without padding, so the stride is exactly the row's bytes: 128 for 64 samples
  // of 10 bits.
  p.plane = {format, w, h, w * bytesPer, p.bytes};
  return p;
}

TEST(MenuHintBackdrop, ColumnsUnderTheTab) {
  Picture p = Uniform(LumaFormat::y8Full, 1920, 1080, 255);
  // A 960 × 540 drawable wholly filled by the picture; the tab at x 469…491, y 0…11.
  Rect region{469.0 / 960, 0, 22.0 / 960, 11.0 / 540};
  auto sampled = MeanLuma(p.plane, region, {0, 0, 960, 540}, 960, 540);
  ASSERT_TRUE(sampled);
  // The picture is drawn at half size, so view pixels double into picture columns: 469 × 2 = 938
  // and 491 × 2 = 982, the end being exclusive. Those 44 columns yield 22 samples a row, one for
  // every two columns.
  EXPECT_EQ(sampled->x0, 938);
  EXPECT_EQ(sampled->x1, 982); // columns 938…981
  EXPECT_EQ(sampled->samplesPerRow, 22);
  EXPECT_EQ(sampled->rows, 22); // 22 rows (0…21), every one: fewer than 32
  EXPECT_DOUBLE_EQ(sampled->value, 1.0);
}

TEST(MenuHintBackdrop, UniformPictures) {
  // On the 200 × 100 view this tab spans x 50 to 150 and y 0 to 10. A picture starting at x 100
  // therefore lies under half of it, and white over that half averages 0.5; a picture starting at
  // y 50 misses it altogether and gives 0.
  Rect region{0.25, 0, 0.5, 0.1};
  Rect full{0, 0, 200, 100};
  struct Case {
    const char* what;
    LumaFormat format;
    unsigned value;
    Rect videoRect;
    double expected;
  } cases[] = {
      {"8-bit full white", LumaFormat::y8Full, 255, full, 1.0},
      {"8-bit full, half over a bar", LumaFormat::y8Full, 255, {100, 0, 100, 100}, 0.5},
      {"8-bit video black", LumaFormat::y8Video, 16, full, 0.0},
      {"8-bit video white", LumaFormat::y8Video, 235, full, 1.0},
      {"8-bit video below black", LumaFormat::y8Video, 0, full, 0.0},
      {"10-bit full white", LumaFormat::y10Full, 1023, full, 1.0},
      {"10-bit video black", LumaFormat::y10Video, 64, full, 0.0},
      {"10-bit video white", LumaFormat::y10Video, 940, full, 1.0},
      {"BGRA grey", LumaFormat::bgra, 51, full, 0.2},
      {"tab wholly over a bar", LumaFormat::y8Full, 255, {0, 50, 200, 50}, 0.0},
  };
  for (const auto& c : cases) {
    Picture p = Uniform(c.format, 64, 32, c.value);
    auto sampled = MeanLuma(p.plane, region, c.videoRect, 200, 100);
    ASSERT_TRUE(sampled) << c.what;
    // The tolerance is about one 8-bit step, 1 / 255 ≈ 0.0039.
    EXPECT_NEAR(sampled->value, c.expected, 0.004) << c.what;
  }
  Picture p = Uniform(LumaFormat::y8Full, 64, 32, 255);
  // 0.001 of the 200 × 100 view is 0.2 by 0.1 pixels.
  EXPECT_FALSE(MeanLuma(p.plane, {0, 0, 0.001, 0.001}, full, 200, 100)); // under a pixel
  EXPECT_FALSE(MeanLuma(p.plane, region, full, 0, 100));                 // no view
  // Only the span shrinks: width, height and stride still promise 64 × 32 = 2048 bytes, so the
  // measurement has to compare them with the 100 bytes given before it reads.
  p.plane.bytes = p.plane.bytes.subspan(0, 100);                         // truncated plane
  EXPECT_FALSE(MeanLuma(p.plane, region, full, 200, 100));
}

// A backdrop on a fake clock whose sampling queue the test drains.
struct BackdropRig {
  double now = 0;
  // Due time and work, in the order they were queued. RunUntil looks at the front entry only, so
  // work due later holds back whatever stands behind it.
  std::deque<std::pair<double, std::function<void()>>> queue;
  std::vector<std::string> logs;
  // Counts the requests for the renderer's geometry, which the tests take as the number of
  // samples.
  int samples = 0;
  std::shared_ptr<MenuHintBackdrop> backdrop;
  BackdropRig() {
    // The callbacks hold this rig's address, so a rig must stay where it was built and outlive any
    // work still in its queue.
    MenuHintBackdrop::Environment env{
        .now = [this] { return now; },
        .sampleLater =
            [this](double delay, std::function<void()> work) {
              queue.emplace_back(now + delay, std::move(work));
            },
        .onMain = [](std::function<void()> work) { work(); },
        .rendererGeometry =
            [this] {
              // The picture fills the whole 100 × 100 drawable, so no bar darkens the mean.
              ++samples;
              return std::make_optional(
                  std::make_pair(Rect{0, 0, 100, 100}, std::make_pair(100.0, 100.0)));
            },
        .log = [this](std::string_view line) { logs.emplace_back(line); }};
    backdrop = MenuHintBackdrop::Create(env);
  }
  // Runs the work due by t, including work queued along the way, each at its own due time. The
  // clock is moved before the work runs, because that work reads it to time the next sample. Pass
  // a t no earlier than `now`, since the last line sets the clock to t outright.
  void RunUntil(double t) {
    while (!queue.empty() && queue.front().first <= t) {
      // The entry is moved out and popped before it runs, as the work may itself add to the queue.
      auto [at, work] = std::move(queue.front());
      queue.pop_front();
      now = std::max(now, at);
      work();
    }
    now = t;
  }
};

TEST(MenuHintBackdrop, AtMostFourSamplesASecond) {
  BackdropRig rig;
  // A luma of 10 is 10 / 255 ≈ 0.04, well below the 0.35 that enters dark.
  auto picture = std::make_shared<std::vector<uint8_t>>(64 * 64, 10);
  MenuHintBackdrop::Frame frame{picture, {LumaFormat::y8Full, 64, 64, 64, *picture}};
  rig.backdrop->OfferFrame(frame); // no region yet: nothing is scheduled
  EXPECT_TRUE(rig.queue.empty());
  rig.backdrop->SetSurfaceFrame({0, 0, 100, 100});
  rig.backdrop->SetTabFrame(Rect{40, 0, 20, 10});
  for (int tick = 0; tick < 600; ++tick) { // 60 frames a second for ten seconds
    rig.backdrop->OfferFrame(frame);
    rig.RunUntil(rig.now + 1.0 / 60);
  }
  // Ten seconds at one sample per 0.25 s make 40, and the first one at the start makes 41. The
  // lower bound leaves room for samples slipping by about one frame tick each.
  EXPECT_LE(rig.samples, 41);
  EXPECT_GE(rig.samples, 38);
  EXPECT_TRUE(rig.backdrop->Dark());
  // A single line for some forty samples: the verdict is logged when it changes, not each time it
  // is confirmed.
  EXPECT_EQ(rig.logs,
            std::vector<std::string>{"[MenuHint] dark picture under the tab (luma 0.04)"});
  // The tab leaves: the region goes and new frames schedule nothing.
  rig.backdrop->SetTabFrame(std::nullopt);
  // Lets a sample still queued when the tab left run out first, so it cannot be counted against
  // the frame offered below.
  rig.RunUntil(rig.now + 1);
  int before = rig.samples;
  rig.backdrop->OfferFrame(frame);
  rig.RunUntil(rig.now + 1);
  EXPECT_EQ(rig.samples, before);
}

// The newest picture is kept whether or not a tab shows: a tab that appears (or comes back) is
// sampled over it at once, without waiting for the next decoded frame.
TEST(MenuHintBackdrop, ATabThatShowsIsSampledOverTheNewestPicture) {
  BackdropRig rig;
  auto darkPicture = std::make_shared<std::vector<uint8_t>>(64 * 64, 10);
  auto lightPicture = std::make_shared<std::vector<uint8_t>>(64 * 64, 250);
  MenuHintBackdrop::Frame dark{darkPicture, {LumaFormat::y8Full, 64, 64, 64, *darkPicture}};
  MenuHintBackdrop::Frame light{lightPicture, {LumaFormat::y8Full, 64, 64, 64, *lightPicture}};
  rig.backdrop->OfferFrame(dark);
  EXPECT_TRUE(rig.queue.empty()) << "sampled with no tab to look under";
  rig.backdrop->SetSurfaceFrame({0, 0, 100, 100});
  rig.backdrop->SetTabFrame(Rect{40, 0, 20, 10});
  ASSERT_FALSE(rig.queue.empty()) << "the tab showed over a kept picture and nothing was sampled";
  rig.RunUntil(rig.now + 1);
  // A whole second passes but no new frame arrives, so the one picture is sampled once rather than
  // at every interval.
  EXPECT_EQ(rig.samples, 1);
  EXPECT_TRUE(rig.backdrop->Dark());
  // The tab leaves; the picture under it turns light meanwhile. Nothing is sampled until the
  // tab comes back, and then the light picture is.
  rig.backdrop->SetTabFrame(std::nullopt);
  rig.backdrop->OfferFrame(light);
  rig.RunUntil(rig.now + 1);
  EXPECT_EQ(rig.samples, 1);
  // With no tab to measure under, the last verdict stands even though the newest picture is light.
  EXPECT_TRUE(rig.backdrop->Dark());
  rig.backdrop->SetTabFrame(Rect{40, 0, 20, 10});
  rig.RunUntil(rig.now + 1);
  EXPECT_EQ(rig.samples, 2);
  // The light picture measures 250 / 255 ≈ 0.98, above the 0.45 that leaves dark.
  EXPECT_FALSE(rig.backdrop->Dark()) << "the returning tab was not sampled over the newest picture";
}

TEST(MenuTabSpec, TenantValues) {
  // Each field falls back on its own: an unknown size keeps the valid shape "tab" beside it. Names
  // match by exact case, so "Pill" ends as the default half circle, while colour digits may come
  // in lower case and are raised.
  struct Case {
    const char* what;
    std::optional<json> value;
    MenuTabSpec expected;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"not a dictionary", json("pill"), {}},
      {"capital P", json{{"shape", "Pill"}}, {}},
      {"pill", json{{"shape", "pill"}}, {MenuTabShape::pill, "standard", std::nullopt}},
      {"unknown size",
       json{{"shape", "tab"}, {"size", "huge"}},
       {MenuTabShape::tab, "standard", std::nullopt}},
      {"colour upper-cased",
       json{{"color", "#ff8800"}, {"size", "large"}},
       {MenuTabShape::halfCircle, "large", "#FF8800"}},
      {"no hash", json{{"color", "ff8800"}}, {}},
      {"five digits", json{{"color", "#ff880"}}, {}},
      {"not hex", json{{"color", "#ff88zz"}}, {}},
      {"plus sign", json{{"color", "#+ff880"}}, {MenuTabShape::halfCircle, "standard", "#+FF880"}},
      {"minus, non-zero", json{{"color", "#-ff880"}}, {}},
      {"minus zero", json{{"color", "#-00000"}}, {MenuTabShape::halfCircle, "standard", "#-00000"}},
      {"number values", json{{"shape", 3}, {"size", nullptr}, {"color", 5}}, {}},
  };
  // A null pointer stands for a missing key, which is a different input from a JSON value of the
  // wrong type.
  for (const auto& c : cases)
    EXPECT_EQ(MenuTabSpec::From(c.value ? &*c.value : nullptr), c.expected) << c.what;
  auto colour = MenuTabSpec::ParseColor("#FF8800");
  ASSERT_TRUE(colour);
  EXPECT_DOUBLE_EQ(colour->r, 1);
  EXPECT_DOUBLE_EQ(colour->g, 0x88 / 255.0);
  EXPECT_DOUBLE_EQ(colour->b, 0);
}

TEST(TenantMenuTab, ApplyAndStore) {
  Platform::MemorySettings settings;
  std::vector<std::string> logs;
  auto log = [&logs](std::string_view line) { logs.emplace_back(line); };
  {
    TenantMenuTab tab(settings, log);
    EXPECT_EQ(tab.Spec(), MenuTabSpec{});
    json custom = {{"shape", "pill"}, {"size", "large"}, {"color", "#ff8800"}};
    tab.Apply(&custom);
    EXPECT_EQ(logs.back(), "[MenuHint] tenant menu tab pill large #FF8800");
    EXPECT_EQ(*settings.Get(TenantMenuTab::kSettingsKey),
              (json{{"shape", "pill"}, {"size", "large"}, {"color", "#FF8800"}}));
    // Null and a missing key leave the custom style.
    json null;
    tab.Apply(&null);
    tab.Apply(nullptr);
    EXPECT_EQ(tab.Spec().color, "#FF8800");
    // Still the one line from the first Apply: neither ignored value logged anything.
    EXPECT_EQ(logs.size(), 1u);
    tab.Apply(&custom); // unchanged: no line
    EXPECT_EQ(logs.size(), 1u);
  }
  {
    TenantMenuTab reloaded(settings, log); // survives a restart
    EXPECT_EQ(reloaded.Spec().shape, MenuTabShape::pill);
    // An empty object, unlike null, is a style in its own right: each field takes its default, and
    // the stored entry loses its "color" key.
    json empty = json::object();
    reloaded.Apply(&empty);
    EXPECT_EQ(reloaded.Spec(), MenuTabSpec{});
    EXPECT_EQ(logs.back(), "[MenuHint] tenant menu tab halfCircle standard automatic");
    EXPECT_EQ(*settings.Get(TenantMenuTab::kSettingsKey),
              (json{{"shape", "halfCircle"}, {"size", "standard"}}));
  }
}

TEST(MenuHintStyle, TabGeometry) {
  // The area adds 11 to each side of the tab, so a 77 wide pill gets 99 and the area sits 16 - 11
  // = 5 from the screen's side. Its height is the visible part plus 17 but at least 28: 15.4 gives
  // 32.4, while 10.56 would give 27.56 and is raised to 28.
  struct Case {
    const char* what;
    MenuTabShape shape;
    const char* size;
    double tabWidth, visible, areaW, areaH, sideInset;
  } cases[] = {
      {"standard half circle", MenuTabShape::halfCircle, "standard", 22, 11, 44, 28, 5},
      {"large pill", MenuTabShape::pill, "large", 77, 15.4, 99, 32.4, 5},
      {"small tab", MenuTabShape::tab, "small", 35.2, 10.56, 57.2, 28, 5},
      {"xlarge half circle", MenuTabShape::halfCircle, "xlarge", 39.6, 19.8, 61.6, 36.8, 5},
  };
  for (const auto& c : cases) {
    MenuHintStyle style;
    style.tenant = {c.shape, c.size, std::nullopt};
    EXPECT_NEAR(style.TabWidth(), c.tabWidth, 1e-9) << c.what;
    EXPECT_NEAR(style.VisibleHeight(), c.visible, 1e-9) << c.what;
    EXPECT_NEAR(style.HitAreaWidth(), c.areaW, 1e-9) << c.what;
    EXPECT_NEAR(style.HitAreaHeight(), c.areaH, 1e-9) << c.what;
    EXPECT_NEAR(style.PlacedSideInset(), c.sideInset, 1e-9) << c.what;
    // The drawn tab's outer edge sits 16 from the side.
    TabPlacement right = PlaceMenuTab(style, TabPosition::right, 1000, 30);
    EXPECT_NEAR(1000 - right.visible.MaxX(), 16, 1e-9) << c.what;
    // The notch height of 30 passed in moves only the centred tab; at the sides the area starts at
    // the very top.
    EXPECT_EQ(right.area.y, 0) << c.what;
    TabPlacement left = PlaceMenuTab(style, TabPosition::left, 1000, 30);
    EXPECT_NEAR(left.visible.x, 16, 1e-9) << c.what;
    TabPlacement centre = PlaceMenuTab(style, TabPosition::center, 1000, 30);
    EXPECT_EQ(centre.area.y, 30) << c.what; // hangs below the notch
    EXPECT_NEAR(centre.visible.x + centre.visible.width / 2, 500, 1e-9) << c.what;
    EXPECT_NEAR(centre.visible.height, c.visible, 1e-9) << c.what;
  }
}

TEST(MenuHintStyle, Looks) {
  MenuHintStyle style;
  TabLook light = MenuTabLook(style, false, false);
  EXPECT_EQ(light.fill, Grey(0, 0.15));
  EXPECT_EQ(light.stroke, Grey(1, 0.06));
  TabLook darkHover = MenuTabLook(style, true, true);
  EXPECT_EQ(darkHover.fill, Grey(1, 0.36));
  EXPECT_EQ(darkHover.stroke, Grey(0, 0.16));
  EXPECT_EQ(darkHover.strokeWidth, 0.5);
  // A tenant colour brings its own opacities and stroke width, and the picture's brightness no
  // longer changes the look.
  style.tenant.color = "#FFFFFF";
  for (bool onDark : {false, true}) {
    TabLook white = MenuTabLook(style, false, onDark);
    EXPECT_EQ(white.fill, (Rgba{1, 1, 1, 0.85}));
    EXPECT_EQ(white.stroke, (Rgba{0, 0, 0, 1}));
    EXPECT_EQ(white.strokeWidth, 1);
    EXPECT_EQ(MenuTabLook(style, true, onDark).fill.a, 0.95);
  }
  // The stroke contrasts with the tenant's colour: black around white above, white around this
  // dark one.
  style.tenant.color = "#102030";
  EXPECT_EQ(MenuTabLook(style, false, false).stroke, (Rgba{1, 1, 1, 1}));
}

} // namespace
} // namespace Quorvane::Overlay
