// The stream view under Xvfb at scale factor 2, on both presentation paths (a GtkGLArea on Mesa's
// software GL, and libswscale with X shared-memory images): the drawable is twice the allocation
// and the size callback says so, a decoded-format picture shows upright in it, letterboxed in
// black, and the main view's wiring to the session controller.

#include "app/stream/view/StreamView.h"

#include "lab/fixtures/FixtureStreams.h"
#include "platform/render/testing/TestFrames.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace Quorvane::Stream {
namespace {

using Render::Testing::MakeFrame;
using Render::Testing::Sample;

void EnsureDisplay() {
  // Both before GTK opens the display: it reads them then.
  setenv("GDK_SCALE", "2", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
}

// Runs the default main loop until `done` or a minute has passed. Only a failure waits the whole
// minute: on a starved machine one OpenGL frame on the software rasteriser, with GDK reading it
// back into the window, has taken several seconds, and two of them in a row outlasted ten.
bool RunUntil(const std::function<bool()>& done) {
  bool timedOut = false;
  guint guard = g_timeout_add_seconds(
      60, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
      &timedOut);
  while (!done() && !timedOut)
    g_main_context_iteration(nullptr, TRUE);
  if (!timedOut)
    g_source_remove(guard);
  return done();
}

struct Env {
  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  std::vector<std::string> log;
  RendererEnvironment Get() {
    return {Platform::SystemClock::Shared(), main, settings,
            [this](std::string_view line) { log.emplace_back(line); }};
  }
};

// The window as the X server holds it (GDK reads it back), RGB rows; its own width in `width`.
std::vector<uint8_t> ServerPixels(GtkWidget* window, int* width) {
  GdkWindow* w = gtk_widget_get_window(window);
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  if (!pixbuf)
    return {};
  *width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  std::vector<uint8_t> rgb(size_t(*width) * size_t(height) * 3);
  const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < *width; ++x)
      for (int c = 0; c < 3; ++c)
        rgb[(size_t(y) * *width + x) * 3 + c] = data[y * stride + x * channels + c];
  g_object_unref(pixbuf);
  return rgb;
}

class StreamViewPaths : public ::testing::TestWithParam<Render::PresentPath> {};

TEST_P(StreamViewPaths, DrawableIsTwiceTheAllocationAndAPictureShowsUprightAndLetterboxed) {
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  std::vector<std::pair<int, int>> sizes;
  renderer->onDrawableSizeChanged = [&](int w, int h) { sizes.push_back({w, h}); };
  int firstFrames = 0;
  renderer->onFirstFrameRendered = [&] { ++firstFrames; };
  StreamView view(renderer, false, GetParam());
  ASSERT_EQ(view.PresentPath(), GetParam());
  std::vector<uint8_t> pixels;
  int readWidth = 0, readHeight = 0;
  view.afterPaint = [&](int w, int h) {
    if (renderer->TakePresentStats().presentedFrames == 0)
      return;
    pixels = view.ReadBack(w, h);
    readWidth = w;
    readHeight = h;
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 90);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready() && !sizes.empty(); }));
  EXPECT_EQ(view.ScaleFactor(), 2);
  EXPECT_EQ(view.Bounds().width, 160);
  EXPECT_EQ(sizes.back(), (std::pair<int, int>{320, 180}));
  EXPECT_EQ(view.DrawableSize(), (std::pair<int, int>{320, 180}));

  // A 16:9 picture, bright in its top-left corner.
  renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p8, 64, 36, {}, [](int x, int y) {
    return x < 16 && y < 8 ? Sample{235, 128, 128} : Sample{16, 128, 128};
  }));
  ASSERT_TRUE(RunUntil([&] { return !pixels.empty(); }));
  ASSERT_EQ(readWidth, 320);
  ASSERT_EQ(readHeight, 180);
  auto at = [&](int x, int y) { return pixels[(size_t(y) * readWidth + x) * 4]; };
  EXPECT_GE(at(10, 10), 250);
  EXPECT_LE(at(310, 10), 5);
  EXPECT_LE(at(10, 170), 5);
  EXPECT_EQ(renderer->VideoRect(), (Render::PixelRect{0, 0, 320, 180}));
  ASSERT_TRUE(RunUntil([&] { return firstFrames == 1; }));

  // A square picture, bright all over: letterboxed between black bars, and so on the screen.
  pixels.clear();
  renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p8, 36, 36, {}, [](int, int) {
    return Sample{235, 128, 128};
  }));
  ASSERT_TRUE(RunUntil([&] { return !pixels.empty(); }));
  EXPECT_EQ(renderer->VideoRect(), (Render::PixelRect{70, 0, 180, 180}));
  EXPECT_LE(at(30, 90), 5);
  EXPECT_GE(at(160, 90), 250);
  EXPECT_LE(at(290, 90), 5);
  int serverWidth = 0;
  std::vector<uint8_t> screen;
  ASSERT_TRUE(RunUntil([&] {
    screen = ServerPixels(window, &serverWidth);
    return !screen.empty() &&
           screen[(size_t(serverWidth / 10 * 5) * serverWidth + serverWidth / 2) * 3] >= 250;
  })) << "the X server never held the picture";
  const size_t row = size_t(serverWidth / 10 * 5) * serverWidth; // the middle row (16:9)
  EXPECT_LE(screen[(row + serverWidth / 10) * 3], 5) << "the left bar";
  EXPECT_LE(screen[(row + serverWidth * 9 / 10) * 3], 5) << "the right bar";
  if (GetParam() == Render::PresentPath::xshm) {
    EXPECT_EQ(view.DeviceName().rfind("X shared memory via libyuv, OpenGL llvmpipe", 0), 0u)
        << view.DeviceName();
    // The 36 x 36 picture was scaled to its 180 x 180 place, and the HUD says how.
    const std::string how = "; scaled in yuv420p, converted by libyuv";
    EXPECT_EQ(view.DeviceName().substr(view.DeviceName().size() - how.size()), how)
        << view.DeviceName();
  }

  // A new size is the renderer's as soon as the allocation reaches the view, before its next
  // draw: a full screen announces its layout at that moment.
  struct Watch {
    StreamRenderer* renderer;
    std::vector<std::pair<int, int>> sizes;
  } atAllocation{renderer.get(), {}};
  const gulong watch = g_signal_connect_after(view.Widget(), "size-allocate",
                                              G_CALLBACK(+[](GtkWidget*, GtkAllocation*, Watch* w) {
                                                w->sizes.push_back(w->renderer->ViewSize());
                                              }),
                                              &atAllocation);
  gtk_window_resize(GTK_WINDOW(window), 200, 100);
  ASSERT_TRUE(RunUntil([&] { return view.Bounds().width == 200; }));
  ASSERT_FALSE(atAllocation.sizes.empty());
  EXPECT_EQ(atAllocation.sizes.back(), (std::pair<int, int>{400, 200}));
  g_signal_handler_disconnect(view.Widget(), watch);

  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

// Pictures put on the window as they arrive leave what floats over the view alone: a red box in
// the overlay stays red on the screen through a run of pictures, and the picture shows around it.
// The box floats over the view by itself, or sits in a see-through holder as large as the view
// (as a monitor window's HUD slot): either way the pictures go straight on the window, and GTK
// paints no more than the box's part of the view for them.
class StreamViewOverlaid : public ::testing::TestWithParam<bool> {};

TEST_P(StreamViewOverlaid, SharedMemoryPicturesGoAroundTheWidgetsOverTheView) {
  const bool inHolder = GetParam();
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer, false, Render::PresentPath::xshm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 90);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view.Widget());
  GtkWidget* box = gtk_drawing_area_new();
  gtk_widget_set_size_request(box, 40, 20);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  g_signal_connect(box, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 1, 0, 0);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  if (inHolder) {
    GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    StreamView::MarkSeeThroughHolder(holder);
    gtk_container_add(GTK_CONTAINER(holder), box);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), holder);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), holder, TRUE);
  } else {
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
  }
  // A transparent layer over the whole view that says it draws nothing (as the overlay scene
  // does while it is empty): the pictures still go straight on the window.
  GtkWidget* layer = gtk_drawing_area_new();
  g_object_set_data_full(G_OBJECT(layer), "quorvane-drawn-region", cairo_region_create(),
                         reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready() && view.DrawableSize().first == 320; }));
  int width = 0;
  std::vector<uint8_t> screen;
  auto pixel = [&](int x, int y, int c) { return screen[(size_t(y) * width + x) * 3 + c]; };
  ASSERT_TRUE(RunUntil([&] {
    screen = ServerPixels(window, &width);
    return !screen.empty() && pixel(20, 10, 0) >= 240;
  })) << "GTK never painted the box";
  // The widest part of the window GTK paints from here on (logical pixels; the view's own draw
  // handler ends the signal, so the overlay holding it is watched).
  struct Paints {
    bool counting = false;
    int widest = 0;
  } paints;
  const gulong watch = g_signal_connect(
      overlay, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, Paints* p) -> gboolean {
        GdkRectangle clip;
        if (p->counting && gdk_cairo_get_clip_rectangle(cr, &clip))
          p->widest = std::max(p->widest, clip.width);
        return FALSE;
      }),
      &paints);
  uint64_t presented = 0;
  for (int i = 0; i < 5; ++i) {
    const uint16_t luma = uint16_t(200 + i * 8);
    // The first picture puts the bars around it, which GTK paints over the whole view.
    paints.counting = i > 0;
    renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p8, 64, 36, {}, [luma](int, int) {
      return Sample{luma, 128, 128};
    }));
    ASSERT_TRUE(RunUntil([&] { return renderer->PresentTotals().presentedFrames > presented; }));
    presented = renderer->PresentTotals().presentedFrames;
    // Read before GTK's next paint: the picture just put must not have covered the box.
    if (i > 0) {
      screen = ServerPixels(window, &width);
      ASSERT_FALSE(screen.empty());
      EXPECT_TRUE(pixel(20, 10, 0) >= 240 && pixel(20, 10, 1) <= 10)
          << i << ": the box reads " << int(pixel(20, 10, 0)) << "," << int(pixel(20, 10, 1));
      const int expected = (luma - 16) * 255 / 219;
      EXPECT_NEAR(pixel(200, 100, 1), expected, 6) << i << ": the new picture is not there yet";
    }
  }
  ASSERT_TRUE(RunUntil([&] {
    screen = ServerPixels(window, &width);
    // Device pixels: the box is 80 x 40 at the top-left.
    return !screen.empty() && pixel(200, 100, 1) >= 240 && pixel(20, 10, 0) >= 240 &&
           pixel(20, 10, 1) <= 10;
  })) << "box "
      << int(pixel(20, 10, 0)) << "," << int(pixel(20, 10, 1)) << " picture "
      << int(pixel(200, 100, 1));
  EXPECT_GE(pixel(120, 10, 1), 240) << "the picture right of the box";
  // GTK painted no more than the part under the box: every picture went straight on the window
  // (through GTK's paint each would have been painted over the whole view, 160 wide).
  EXPECT_LT(paints.widest, 160);
  g_signal_handler_disconnect(overlay, watch);
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

// A small see-through layer that hands over what it draws is laid over each picture before the
// put: GTK paints nothing of the window for the pictures, and the screen shows the layer blended
// over each new picture (a half-transparent blue box, at 100,50 logical, 20 x 10).
TEST(StreamViewXvfb, ASmallLayerIsLaidOverEachPictureWithoutAGtkPaint) {
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer, false, Render::PresentPath::xshm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 92);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_vexpand(overlay, TRUE);
  gtk_container_add(GTK_CONTAINER(overlay), view.Widget());
  GtkWidget* layer = gtk_drawing_area_new();
  g_signal_connect(layer, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
                     cairo_rectangle(cr, 100, 50, 20, 10);
                     cairo_fill(cr);
                     return TRUE;
                   }),
                   nullptr);
  cairo_rectangle_int_t box{100, 50, 20, 10};
  g_object_set_data_full(G_OBJECT(layer), "quorvane-drawn-region",
                         cairo_region_create_rectangle(&box),
                         reinterpret_cast<GDestroyNotify>(cairo_region_destroy));
  // The same box in device pixels (the scale is 2), placed by its device offset.
  cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 20);
  cairo_t* cr = cairo_create(pixels);
  cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_set_device_offset(pixels, -200, -100);
  g_object_set_data_full(G_OBJECT(layer), "quorvane-drawn-pixels", pixels,
                         reinterpret_cast<GDestroyNotify>(cairo_surface_destroy));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
  // Below the view, a strip whose paint is asked for after each picture: GTK paints everything
  // asked of it in one frame, so once the strip has painted, any paint the picture asked for
  // has been made too.
  GtkWidget* strip = gtk_drawing_area_new();
  gtk_widget_set_size_request(strip, 160, 2);
  int stripPaints = 0;
  g_signal_connect(strip, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, int* n) -> gboolean {
                     ++*n;
                     return FALSE;
                   }),
                   &stripPaints);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(column), overlay);
  gtk_container_add(GTK_CONTAINER(column), strip);
  gtk_container_add(GTK_CONTAINER(window), column);
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready() && view.DrawableSize().first == 320; }));
  int paints = 0;
  bool counting = false;
  struct Watch {
    int* paints;
    bool* counting;
  } watch{&paints, &counting};
  const gulong id =
      g_signal_connect(overlay, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Watch* w) -> gboolean {
                         *w->paints += *w->counting;
                         return FALSE;
                       }),
                       &watch);
  int width = 0;
  std::vector<uint8_t> screen;
  auto pixel = [&](int x, int y, int c) { return screen[(size_t(y) * width + x) * 3 + c]; };
  uint64_t presented = 0;
  for (int i = 0; i < 5; ++i) {
    const uint16_t luma = uint16_t(200 - i * 30);
    renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p8, 64, 36, {}, [luma](int, int) {
      return Sample{luma, 128, 128};
    }));
    ASSERT_TRUE(RunUntil([&] { return renderer->PresentTotals().presentedFrames > presented; }));
    presented = renderer->PresentTotals().presentedFrames;
    auto painted = [&] {
      const int before = stripPaints;
      gtk_widget_queue_draw(strip);
      ASSERT_TRUE(RunUntil([&] { return stripPaints > before; }));
    };
    if (i == 0) {
      // The first picture puts the bars around it, which GTK paints over the whole view.
      painted();
      counting = true;
      continue;
    }
    // Read before GTK's next paint: the put itself laid the box over the new picture.
    screen = ServerPixels(window, &width);
    ASSERT_FALSE(screen.empty());
    const int grey = (luma - 16) * 255 / 219;
    SCOPED_TRACE(i);
    EXPECT_NEAR(pixel(120, 10, 1), grey, 6) << "the picture beside the box";
    // Half blue over the grey: red and green halved, blue half the grey and half full.
    EXPECT_NEAR(pixel(220, 110, 0), grey / 2, 6) << "red under the box";
    EXPECT_NEAR(pixel(220, 110, 2), 128 + grey / 2, 6) << "blue under the box";
    painted();
  }
  EXPECT_EQ(paints, 0) << "GTK painted the window for the pictures";
  g_signal_handler_disconnect(overlay, id);
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

INSTANTIATE_TEST_SUITE_P(StreamViewXvfb, StreamViewOverlaid, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "InASeeThroughHolder" : "OverTheView";
                         });

INSTANTIATE_TEST_SUITE_P(StreamViewXvfb, StreamViewPaths,
                         ::testing::Values(Render::PresentPath::gl, Render::PresentPath::xshm),
                         [](const auto& info) {
                           return info.param == Render::PresentPath::gl ? "OpenGL" : "SharedMemory";
                         });

// A picture that arrives while the previous one is being drawn is drawn next: the pass goes on
// with it, although the area forgets render requests made during a render.
TEST(StreamViewXvfb, APictureArrivingDuringARenderIsDrawnNext) {
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer, false, Render::PresentPath::gl);
  int paints = 0;
  view.afterPaint = [&](int, int) {
    if (++paints == 1) // inside the first render
      renderer->Enqueue(
          Render::Testing::SolidFrame(Video::PixelFormat::yuv420p8, 32, 18, {235, 128, 128}));
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 64, 36);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready(); }));
  paints = 0;
  renderer->Enqueue(
      Render::Testing::SolidFrame(Video::PixelFormat::yuv420p8, 64, 36, {16, 128, 128}));
  uint64_t presented = 0;
  EXPECT_TRUE(RunUntil([&] {
    presented += renderer->TakePresentStats().presentedFrames - presented;
    return presented >= 2;
  })) << "paints: "
      << paints;
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

// The ES path of drivers that offer only OpenGL ES: the same shaders, the same picture.
TEST(StreamViewXvfb, AnEsContextShowsThePictureUpright) {
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer, /*openGlEs=*/true, Render::PresentPath::gl);
  std::vector<uint8_t> pixels;
  int readWidth = 0;
  view.afterPaint = [&](int w, int h) {
    if (renderer->TakePresentStats().presentedFrames == 0)
      return;
    pixels = Render::ReadBackRgba(w, h);
    readWidth = w;
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 64, 36);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready(); })) << (env.log.empty() ? "" : env.log.back());
  if (!view.UsesEs()) {
    // GTK 3's GLX back-end makes ES contexts only when GDK_GL=gles is set before GTK starts; it
    // passes over the context's own ES request. CTest runs this case again in that setting,
    // where a desktop context is a failure.
    const char* flags = std::getenv("GDK_GL");
    const bool gles =
        flags != nullptr && std::string_view(flags).find("gles") != std::string_view::npos;
    gtk_widget_destroy(window);
    RunUntil([] { return !g_main_context_pending(nullptr); });
    if (gles)
      FAIL() << "GDK_GL=gles and still a desktop context";
    GTEST_SKIP() << "GDK_GL=gles is not set, so GLX gives a desktop context";
  }
  renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p10, 64, 36, {}, [](int x, int y) {
    return x < 16 && y < 8 ? Sample{940, 512, 512} : Sample{64, 512, 512};
  }));
  ASSERT_TRUE(RunUntil([&] { return !pixels.empty(); }));
  auto at = [&](int x, int y) { return pixels[(size_t(y) * readWidth + x) * 4]; };
  EXPECT_GE(at(4, 4), 250);
  EXPECT_LE(at(readWidth - 4, 4), 5);
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

// GL chosen (here by the override; on a machine, by a probe that found a GPU) while GTK makes
// no GL context: the view presents through shared memory instead of staying black, and says why.
// GTK reads GDK_GL=disable only as it starts, so CTest runs this case again in that setting.
TEST(StreamViewXvfb, AGlChoiceThatGtkCannotDrawFallsBackToSharedMemory) {
  const char* flags = std::getenv("GDK_GL");
  if (flags == nullptr || std::string_view(flags).find("disable") == std::string_view::npos)
    GTEST_SKIP() << "GDK_GL=disable is not set, so GTK makes GL contexts";
  EnsureDisplay();
  setenv("QUORVANE_PRESENT_PATH", "gl", 1);
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer);
  unsetenv("QUORVANE_PRESENT_PATH");
  ASSERT_EQ(view.PresentPath(), Render::PresentPath::xshm);
  ASSERT_FALSE(env.log.empty());
  EXPECT_EQ(env.log[0].rfind(
                "[Renderer] presenting through X shared memory (libyuv, or libswscale with ", 0),
            0u)
      << env.log[0];
  EXPECT_NE(env.log[0].find("GTK makes no GL context (GL support disabled"), std::string::npos)
      << env.log[0];
  EXPECT_NE(env.log[0].find("QUORVANE_PRESENT_PATH=gl"), std::string::npos) << env.log[0];

  std::vector<uint8_t> pixels;
  int readWidth = 0;
  std::string device;
  view.afterPaint = [&](int w, int h) {
    if (renderer->TakePresentStats().presentedFrames == 0)
      return;
    pixels = view.ReadBack(w, h);
    readWidth = w;
    device = view.DeviceName();
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 64, 36);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready(); }));
  renderer->Enqueue(MakeFrame(Video::PixelFormat::yuv420p8, 64, 36, {}, [](int x, int y) {
    return x < 16 && y < 8 ? Sample{235, 128, 128} : Sample{16, 128, 128};
  }));
  ASSERT_TRUE(RunUntil([&] { return !pixels.empty(); }));
  auto at = [&](int x, int y) { return pixels[(size_t(y) * readWidth + x) * 4]; };
  EXPECT_GE(at(4, 4), 250);
  EXPECT_LE(at(readWidth - 4, 4), 5);
  // The HUD's renderer line names the path the pictures took.
  // (libyuv when the picture is shown at its own size, libswscale when scaled to its place)
  EXPECT_TRUE(device.rfind("X shared memory via libyuv", 0) == 0 ||
              device.rfind("X shared memory via libswscale", 0) == 0)
      << device;
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

TEST(StreamViewXvfb, PresentQueueShowsADecodedFixtureOneFramePerTick) {
  EnsureDisplay();
  Env env;
  env.settings.Set("quorvane.displayLayer", true);
  env.settings.Set("quorvane.presentQueueDepth", 6);
  std::vector<Video::VideoFrame> pictures;
  Video::VideoDecoder decoder;
  decoder.SetLogSink(nullptr);
  decoder.onFrameDecoded = [&](const Video::VideoFrame& f, uint32_t, uint32_t) {
    pictures.push_back(f);
  };
  auto units = Lab::SplitAccessUnits(Lab::ReadFixtureFile("h264-420-8.h264"), false);
  for (size_t i = 0; i < 4 && i < units.size(); ++i)
    decoder.Decode(units[i].bytes, uint32_t(i), i == 0 ? Video::StreamFlags::keyFrame : 0);
  ASSERT_EQ(pictures.size(), 4u);

  auto renderer = StreamRenderer::Create(env.Get());
  ASSERT_TRUE(renderer->UsesPresentQueue());
  StreamView view(renderer, false, Render::PresentPath::gl);
  long brightness = 0;
  view.afterPaint = [&](int w, int h) {
    auto rgba = Render::ReadBackRgba(w, h);
    brightness = 0;
    for (size_t i = 0; i < rgba.size(); i += 4)
      brightness += rgba[i] + rgba[i + 1] + rgba[i + 2];
  };
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 64, 36);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  for (const auto& picture : pictures)
    EXPECT_FALSE(renderer->Enqueue(picture));
  PresentStats stats;
  ASSERT_TRUE(RunUntil([&] {
    auto now = renderer->TakePresentStats();
    stats.presentedFrames = now.presentedFrames;
    stats.linkTicks = now.linkTicks;
    return stats.presentedFrames == 4;
  }));
  EXPECT_GE(stats.linkTicks, 4u) << "one frame per tick at most";
  EXPECT_GT(brightness, 0);
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

// A window dragged to new sizes is in a live resize until the sizes settle or a press reaches the
// view; a maximise is not.
// Xvfb has no compositing manager, so frames complete with no presentation time and
// arrival-to-glass stays the end of the render.
TEST(StreamViewXvfb, SizeChangesMakeALiveResizeAndGlassTimeStaysTheRenderEnd) {
  EnsureDisplay();
  Env env;
  auto renderer = StreamRenderer::Create(env.Get());
  StreamView view(renderer, false, Render::PresentPath::gl);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 90);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  ASSERT_TRUE(RunUntil([&] { return view.Ready(); }));
  for (int i = 0; i < 3; ++i) {
    renderer->Enqueue(
        Render::Testing::SolidFrame(Video::PixelFormat::yuv420p8, 64, 36, {128, 128, 128}));
    ASSERT_TRUE(RunUntil([&] { return renderer->TakePresentStats().presentedFrames == i + 1u; }));
  }
  // Let the frame timings of those paints complete (a few more frames of the clock).
  for (int i = 0; i < 3; ++i) {
    gtk_widget_queue_draw(view.Widget());
    RunUntil([] { return !g_main_context_pending(nullptr); });
  }
  EXPECT_TRUE(renderer->TakePresentStats().toGlassIsRenderEnd);
  EXPECT_FALSE(view.InLiveResize());

  gtk_window_resize(GTK_WINDOW(window), 200, 120);
  ASSERT_TRUE(RunUntil([&] { return view.InLiveResize(); }));
  ASSERT_TRUE(RunUntil([&] { return !view.InLiveResize(); })) << "settles after the quiet time";

  // A click made at once after a size change (the program's, a script's) is no part of a resize:
  // the input source's press handler, connected after the view's as in the program, sees none.
  struct Presses {
    StreamView* view;
    std::vector<bool> live; // the view's live resize as each press reached the later handler
  } presses{&view, {}};
  gulong handler = g_signal_connect(view.Widget(), "button-press-event",
                                    G_CALLBACK(+[](GtkWidget*, GdkEvent*, Presses* p) -> gboolean {
                                      p->live.push_back(p->view->InLiveResize());
                                      return FALSE;
                                    }),
                                    &presses);
  gtk_window_resize(GTK_WINDOW(window), 240, 150);
  ASSERT_TRUE(RunUntil([&] { return view.InLiveResize(); }));
  // A real click (XTest) over the view: GDK selects XInput2 events, so a sent core event would
  // reach nobody.
  int x = 0, y = 0;
  GdkWindow* toplevel = gtk_widget_get_window(window);
  gdk_window_get_origin(toplevel, &x, &y);
  const int scale = gdk_window_get_scale_factor(toplevel); // XTest moves in device pixels
  Display* display = gdk_x11_get_default_xdisplay();
  XTestFakeMotionEvent(display, DefaultScreen(display), (x + 20) * scale, (y + 20) * scale,
                       CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(RunUntil([&] { return !presses.live.empty(); }));
  EXPECT_FALSE(presses.live.front()) << "the press counted as made during a live resize";
  g_signal_handler_disconnect(view.Widget(), handler);
  gtk_widget_destroy(window);
  RunUntil([] { return !g_main_context_pending(nullptr); });
}

class FakeOwner final : public StreamViewOwner {
public:
  bool UseAllScreens() const override { return allScreens; }
  void SetMainViewRenderer(std::weak_ptr<StreamRenderer> r) override { mainView = r; }
  void AttachMainRenderer(std::shared_ptr<FrameSink> r) override {
    monitor0 = r;
    ++attaches;
  }
  void DrawableSizeChanged(int w, int h) override { sizes.push_back({w, h}); }
  void FirstFrameRendered() override { ++firstFrames; }
  Channels::InputHandler* InputHandler() override { return nullptr; }
  Channels::InputHandler* MakeInputHandler(Channels::InputView&) override {
    ++handlersMade;
    return nullptr;
  }
  bool HudVisible() const override { return false; }
  bool HasTransport() const override { return true; }

  bool allScreens = false;
  std::weak_ptr<StreamRenderer> mainView;
  std::shared_ptr<FrameSink> monitor0;
  int attaches = 0, firstFrames = 0, handlersMade = 0;
  std::vector<std::pair<int, int>> sizes;
};

TEST(StreamViewXvfb, MainViewIsMonitorZeroUnlessEveryScreenHasItsWindow) {
  EnsureDisplay();
  for (bool allScreens : {false, true}) {
    SCOPED_TRACE(allScreens);
    Env env;
    auto owner = std::make_shared<FakeOwner>();
    owner->allScreens = allScreens;
    auto view = MakeMainStreamView(owner, env.Get());
    ASSERT_TRUE(view);
    EXPECT_EQ(owner->mainView.lock(), view->Renderer());
    EXPECT_EQ(owner->attaches, allScreens ? 0 : 1);
    EXPECT_EQ(owner->monitor0 != nullptr, !allScreens);
    EXPECT_EQ(owner->handlersMade, 1);
    // Software GL: the view says once that it presents through shared memory, and why.
    ASSERT_GE(env.log.size(), 2u);
    EXPECT_EQ(env.log[0].rfind(
                  "[Renderer] presenting through X shared memory (libyuv, or libswscale with ", 0),
              0u)
        << env.log[0];
    EXPECT_NE(env.log[0].find("software rasteriser (llvmpipe"), std::string::npos) << env.log[0];
    EXPECT_EQ(env.log[1], "[StreamMetalView] creating new InputHandler with transport=set");
    EXPECT_EQ(view->PresentPath(), Render::PresentPath::xshm);
    // The callbacks reach the owner through the main loop.
    view->Renderer()->DrawableSizeChanged(200, 100);
    ASSERT_TRUE(RunUntil([&] { return !owner->sizes.empty(); }));
    EXPECT_EQ(owner->sizes.back(), (std::pair<int, int>{200, 100}));
  }
}

} // namespace
} // namespace Quorvane::Stream
