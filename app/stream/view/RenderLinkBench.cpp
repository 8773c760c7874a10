// Glass to glass in the lab: the lab machine sends a 1080p60 stream whose pictures carry their
// index as a block code in the top rows, at 60 frames a second over loopback, through the whole
// link (transport, cutter, router, ingest, decode) into a StreamRenderer that draws into a
// GtkGLArea under Xvfb (Mesa's software GL). After each paint the code is read back from the
// framebuffer; a new code names the frame now on glass, and its send time on the machine gives
// send-to-present. Prints send-to-present p50/p95/p99, superseded frames, key-frame requests,
// the renderer's arrival-to-glass p50/p95, upload-and-draw time per new picture and, in the same
// run, bare decode of the same stream.
// Progress goes to stderr.
//
//   render_link_bench [--seconds N] [--benchmark_format=json]

#include "app/stream/testing/StreamHarness.h"
#include "app/stream/view/StreamView.h"
#include "lab/fixtures/FixtureStreams.h"
#include "lab/netbench/BenchReport.h"
#include "lab/stream/StreamMachine.h"
#include "lab/up/LabWorld.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/video/VideoDecoder.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

using namespace Quorvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The code of the picture drawn into `rect` of the bound framebuffer (drawable pixels, origin
// top-left); -1 when a block reads as neither black nor white.
int ReadStamp(const Render::PixelRect& rect, int drawableHeight) {
  if (rect.width <= 0 || rect.height <= 0)
    return -1;
  const double sx = double(rect.width) / 1920.0, sy = double(rect.height) / 1080.0;
  const int top = rect.y + int(Lab::kStampBlockHeight / 2 * sy);
  int code = 0;
  for (int bit = 0; bit < Lab::kStampBits; ++bit) {
    const int x = rect.x + int((bit * Lab::kStampBlockWidth + Lab::kStampBlockWidth / 2) * sx);
    uint8_t rgba[4] = {};
    glReadPixels(x, drawableHeight - 1 - top, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    if (rgba[1] > 192)
      code |= 1 << bit;
    else if (rgba[1] > 64)
      return -1;
  }
  return code;
}

// Runs the default main context until `done` or the time is up.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > end)
      return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr))
      g_usleep(500);
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  Bench::Report report("render_link_bench", argc, argv);
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::max(1, std::atoi(argv[i + 1]));
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("GSETTINGS_BACKEND", "memory", 0);
  Bench::Row decodeRow, glassRow, rendererRow;
  decodeRow.name = "decode/bare/1080p60";
  glassRow.name = "send_to_present/link/1080p60/gtkglarea";
  rendererRow.name = "arrival_to_glass/renderer/1080p60/gtkglarea";
  glassRow.timeUnit = rendererRow.timeUnit = "ms";
  auto fail = [&](const std::string& why) {
    decodeRow.error = glassRow.error = rendererRow.error = why;
    report.Add(decodeRow), report.Add(glassRow), report.Add(rendererRow);
    report.Finish();
    return 0;
  };

  std::string error;
  if (!Platform::Testing::XvfbDisplay::Ensure(&error))
    return fail("no X server: " + error);
  gtk_init(nullptr, nullptr);
  std::fprintf(stderr, "making the stamped 1080p60 stream with ffmpeg...\n");
  if (!Lab::PreloadStream("1080p60-stamped"))
    return fail("ffmpeg is missing");

  // Bare decode of the same stream, in this run.
  std::vector<double> decodeUs;
  {
    auto bytes = Lab::RunFfmpeg(Lab::StampedStreamArgs(), ".h264");
    auto units = Lab::SplitAccessUnits(bytes ? *bytes : std::vector<uint8_t>{}, false);
    Video::VideoDecoder decoder;
    decoder.SetLogSink(nullptr);
    decoder.onFrameDecoded = [](const Video::VideoFrame&, uint32_t, uint32_t) {};
    for (size_t i = 0; i < units.size(); ++i) {
      auto t0 = SteadyClock::now();
      decoder.Decode(units[i].bytes, uint32_t(i),
                     units[i].keyFrame ? Video::StreamFlags::keyFrame : 0);
      decodeUs.push_back(
          std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
  }
  decodeRow.realTime = Percentile(decodeUs, 0.5);
  decodeRow.counters = {{"p50_us", Percentile(decodeUs, 0.5)},
                        {"p95_us", Percentile(decodeUs, 0.95)},
                        {"p99_us", Percentile(decodeUs, 0.99)}};
  report.Add(decodeRow);

  std::string home = (std::filesystem::temp_directory_path() / "quorvane-glass-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr)
    return fail("no temporary folder");
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto machine = std::make_shared<Lab::StreamMachineShared>();
  machine->options.monitors = {Lab::StreamMonitorSpec{"1080p60-stamped"}};
  machine->options.fps = 60;
  machine->options.audio = false;
  Lab::LabWorldOptions worldOptions;
  worldOptions.stream = machine;
  Lab::LabWorld world(worldOptions);
  if (!world.Start().IsOk())
    return fail("the lab does not start");
  setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);

  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  auto renderer = Stream::StreamRenderer::Create(
      {Platform::SystemClock::Shared(), main, settings, [](std::string_view line) {
         std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
       }});
  auto session = Stream::Testing::TestSession::Make({.monitorsWithSinks = 0});
  session->pipeline->State().RefreshDecodeRenderers({{0, renderer}});
  std::vector<double> sendToPresent;
  // Upload and draw of each new picture: from the start of the area's draw (its handlers run
  // before the area renders) to the GL work being finished, before the code is read back.
  std::vector<double> uploadDrawMs;
  SteadyClock::time_point drawStart{};
  int lastCode = -1;
  size_t misread = 0;
  bool measuring = false;
  {
    Stream::StreamView view(renderer, false, Render::PresentPath::gl);
    g_signal_connect(view.Widget(), "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer start) -> gboolean {
                       *static_cast<SteadyClock::time_point*>(start) = SteadyClock::now();
                       return FALSE;
                     }),
                     &drawStart);
    view.afterPaint = [&](int, int height) {
      glFinish();
      const double drawn = Ms(SteadyClock::now() - drawStart);
      const int code = ReadStamp(renderer->VideoRect(), height);
      const auto now = SteadyClock::now();
      if (code < 0) {
        misread += measuring;
        return;
      }
      if (code == lastCode)
        return;
      lastCode = code;
      if (measuring)
        uploadDrawMs.push_back(drawn);
      if (auto sent = machine->sendTimes->Get(size_t(code)); sent && measuring)
        sendToPresent.push_back(Ms(now - *sent));
    };
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 960, 540);
    gtk_container_add(GTK_CONTAINER(window), view.Widget());
    gtk_widget_show_all(window);
    // The link's main-thread work runs on the GLib loop too.
    guint pump = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          static_cast<Platform::ManualExecutor*>(data)->RunPending();
          return G_SOURCE_CONTINUE;
        },
        &session->main);
    session->Connect(world.RendezvousUrl(), world.StunEndpoint(), world.MachineId(),
                     world.SessionToken());
    if (!RunUntil([&] { return session->establishedPath || session->failure; },
                  std::chrono::seconds(30)) ||
        !session->establishedPath) {
      g_source_remove(pump);
      gtk_widget_destroy(window);
      return fail("no session");
    }
    std::fprintf(stderr, "streaming for %d s over %s...\n", seconds,
                 session->establishedPath->c_str());
    RunUntil([] { return false; }, std::chrono::seconds(1)); // warm up
    (void)renderer->TakePresentStats();
    const auto before = renderer->TakePresentStats();
    const size_t requestsBefore = machine->record->LinesOf("command").size();
    measuring = true;
    RunUntil([] { return false; }, std::chrono::seconds(seconds));
    measuring = false;
    const auto stats = renderer->TakePresentStats();
    size_t keyRequests = 0;
    const auto commands = machine->record->LinesOf("command");
    for (size_t i = requestsBefore; i < commands.size(); ++i)
      keyRequests += nlohmann::json::parse(commands[i]).value("command", 0) == 4;
    session->client->Close();
    g_source_remove(pump);
    gtk_widget_destroy(window);
    RunUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));

    glassRow.realTime = Percentile(sendToPresent, 0.5);
    glassRow.counters = {{"p50_ms", Percentile(sendToPresent, 0.5)},
                         {"p95_ms", Percentile(sendToPresent, 0.95)},
                         {"p99_ms", Percentile(sendToPresent, 0.99)},
                         {"frames_on_glass", double(sendToPresent.size())},
                         {"superseded", double(stats.supersededFrames - before.supersededFrames)},
                         {"key_frame_requests", double(keyRequests)},
                         {"misread_paints", double(misread)},
                         {"goal_p99_ms", 1000.0 / 60 + Percentile(decodeUs, 0.99) / 1000}};
    report.Add(glassRow);
    rendererRow.realTime = stats.toGlassP50Ms;
    rendererRow.counters = {{"p50_ms", stats.toGlassP50Ms},
                            {"p95_ms", stats.toGlassP95Ms},
                            {"render_end", stats.toGlassIsRenderEnd ? 1.0 : 0.0},
                            {"upload_draw_p50_ms", Percentile(uploadDrawMs, 0.5)},
                            {"upload_draw_p95_ms", Percentile(uploadDrawMs, 0.95)},
                            {"presented", double(stats.presentedFrames - before.presentedFrames)},
                            {"skipped", double(stats.skippedNoDrawable)}};
    report.Add(rendererRow);
  }
  session.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  report.Finish();
  return 0;
}
