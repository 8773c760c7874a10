// The program's stream windows with the overlay views over them: the HUD and the join card
// drawn in the main window, the HUD's renderer line, and the menu tab's look taken from the
// picture under it.

#include "app/entry/testing/ProgramWindowsFixture.h"
#include "platform/video/VideoFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace Quorvane::Entry::Testing {
namespace ProgramWindowsOverlaysTestLocal {
namespace {

using Platform::Testing::RunUntil;

// With the overlay views: they sit over the views, draw the HUD in place of the text label, show
// a join card as soon as the controller publishes it (not at a poll: the poll here is hours) and
// send the card's answer back.
class ProgramWindowsOverlaysTest : public ProgramWindowsTest {
protected:
  void BeforeBind() override {
    Overlay::StreamOverlays::Environment env{
        .main = &main,
        .tenantTab = &tenantTab,
        .manager = manager,
        .features = *features,
        .perMonitorWindows = [this] { return program->PerMonitorWindowCount(); },
        .health = health.Get(),
        .revealMenu = [] { return false; },
        .optionalAnimationClock = [] { return 500.0; },
        .pollMilliseconds = 3600 * 1000,
        .log = [this](std::string_view line) { lines.emplace_back(line); }};
    program->SetOverlays(std::make_unique<Overlay::StreamOverlays>(std::move(env), inputHold));
  }
  static std::optional<Overlay::Rect> HitOf(const Overlay::Scene& scene,
                                            const std::string& action) {
    for (const auto& layer : scene.layers)
      for (const auto& hit : layer.hits)
        if (hit.action == action)
          return hit.frame;
    return std::nullopt;
  }
};

TEST_F(ProgramWindowsOverlaysTest, TheMainWindowsViewsDrawTheHudAndTheJoinCard) {
  auto* overlays = program->Overlays();
  ASSERT_NE(overlays, nullptr);
  auto* area = overlays->MainArea();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(gtk_widget_get_parent(area->Widget()), gtk_bin_get_child(GTK_BIN(window->Widget())));
  auto& link = ConnectUp();
  ASSERT_TRUE(RunUntil([&] { return area->Facts().width > 0; }));

  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  EXPECT_NE(area->GetScene().Find("hud"), nullptr);
  EXPECT_FALSE(program->MainHudText().empty()); // still kept for the copy command
  GtkWidget* label = HudLabel();
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(label));
  manager->SetHudMode(Stream::StreamManager::HudMode::off);
  EXPECT_EQ(area->GetScene().Find("hud"), nullptr);

  features->join.OnPeerName("Desk laptop");
  features->join.OnJoinPrompt(30, 7);
  ASSERT_TRUE(RunUntil([&] { return area->GetScene().Find("sessionJoin") != nullptr; }, 2))
      << "the card waited for the poll";
  auto yes = HitOf(area->GetScene(), Overlay::Names::kJoinPrimary);
  ASSERT_TRUE(yes.has_value());
  const size_t sent = link.sent.size();
  ASSERT_TRUE(area->PointerPressed(yes->x + 2, yes->y + 2));
  ASSERT_TRUE(area->PointerReleased(yes->x + 2, yes->y + 2));
  EXPECT_FALSE(features->join.Prompt().has_value());
  EXPECT_GT(link.sent.size(), sent);
  EXPECT_TRUE(RunUntil([&] { return area->GetScene().Find("sessionJoin") == nullptr; }, 2));
}

// A decoded picture `width` × `height` of one shade of grey (full range): what the menu tab
// samples.
Video::VideoFrame Grey(int width, int height, uint8_t shade) {
  AVFrame* raw = av_frame_alloc();
  raw->width = width;
  raw->height = height;
  raw->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(raw, 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : (height + 1) / 2;
    std::memset(raw->data[plane], plane == 0 ? shade : 128,
                static_cast<size_t>(raw->linesize[plane]) * rows);
  }
  std::shared_ptr<const AVFrame> frame(raw, [](const AVFrame* f) {
    AVFrame* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
  Video::ColourTags tags;
  tags.range = Video::ColourRange::full;
  return Video::VideoFrame(frame, Video::PixelFormat::yuv420p8, tags);
}

// The HUD's renderer line says how the pictures go on the screen now: the window paints once
// before the first picture arrives, and what it knew then (no picture, nothing scaled) must not
// stay on the HUD for the rest of the run.
TEST_F(ProgramWindowsTest, TheHudsRendererLineFollowsThePicturesThatArrive) {
  ConnectUp();
  auto deviceName = [&] {
    auto counters = program->RendererCounters();
    return counters.count(0) ? counters[0].deviceName : std::string();
  };
  ASSERT_TRUE(RunUntil([&] { return !deviceName().empty(); })) << "the view never painted";
  if (deviceName().find("X shared memory") == std::string::npos)
    GTEST_SKIP() << "pictures go through OpenGL here: " << deviceName();
  std::shared_ptr<Stream::FrameSink> sink;
  { sink = features->media.SinkFor(0); }
  ASSERT_NE(sink, nullptr);
  // Far smaller than the view: scaled up to its place.
  const Video::VideoFrame picture = Grey(64, 36, 128);
  EXPECT_TRUE(RunUntil([&] {
    sink->Enqueue(picture);
    return deviceName().find("; scaled in yuv420p, converted") != std::string::npos;
  })) << deviceName();
}

// The menu tab over the full-screen main window takes the dark look over a dark picture and the
// light one over a bright picture: the pictures go in where the decoder hands them on.
TEST_F(ProgramWindowsOverlaysTest, TheMenuTabTakesItsLookFromThePictureUnderIt) {
  ConnectUp();
  auto* area = program->Overlays()->MainArea();
  ASSERT_NE(area, nullptr);
  ASSERT_TRUE(RunUntil([&] { return area->Facts().width > 0; }));
  program->ToggleFullScreen();
  ASSERT_TRUE(RunUntil([&] { return area->GetScene().Find(Overlay::Names::kMenuTab) != nullptr; }));
  EXPECT_FALSE(area->Facts().tabDark);
  std::shared_ptr<Stream::FrameSink> sink;
  { sink = features->media.SinkFor(0); }
  ASSERT_NE(sink, nullptr);
  // The picture fills the view exactly, so no bar lies under the tab.
  auto size = window->DrawableSize();
  ASSERT_TRUE(size.has_value());
  const int w = size->first & ~1, h = size->second & ~1;
  auto feedUntilLook = [&](uint8_t shade, bool dark) {
    const Video::VideoFrame picture = Grey(w, h, shade);
    return RunUntil([&] {
      sink->Enqueue(picture);
      return area->Facts().tabDark == dark;
    });
  };
  EXPECT_TRUE(feedUntilLook(20, true)) << "a dark picture kept the light look";
  EXPECT_TRUE(feedUntilLook(230, false)) << "a bright picture kept the dark look";
  EXPECT_TRUE(feedUntilLook(20, true));
  EXPECT_TRUE(RunUntil([&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.starts_with("[MenuHint] dark picture under the tab");
           }) == 2;
  }));
}

} // namespace
} // namespace ProgramWindowsOverlaysTestLocal
} // namespace Quorvane::Entry::Testing
