// The renderer's cost on Mesa's software rasteriser, offscreen: a 1080p60 stream stamped with
// its frame number (a block code in the top rows, made once per run by the ffmpeg command) is
// decoded, then each picture goes through the renderer's newest-wins path (upload and draw into
// a 1920x1080 framebuffer); the frame on glass is named by reading its code back after the
// render. Prints upload-and-draw time per frame, the renderer's arrival-to-glass figures, frames
// named wrongly, and bare decode of the same stream in the same run. Progress goes to stderr.
//
//   render_bench [--benchmark_format=json]

#include "app/stream/media/StreamRenderer.h"
#include "lab/fixtures/FixtureStreams.h"
#include "lab/netbench/BenchReport.h"
#include "lab/stream/StreamMachine.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/render/EglOffscreen.h"
#include "platform/render/GlVideoDrawer.h"
#include "platform/video/VideoDecoder.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

using namespace Quorvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kBits = Lab::kStampBits, kBlockWidth = Lab::kStampBlockWidth,
              kBlockHeight = Lab::kStampBlockHeight;

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

// The code in the picture's top rows of the bound 1920x1080 framebuffer.
int ReadStamp(int height) {
  std::vector<uint8_t> row(size_t(kBits * kBlockWidth) * 4);
  glReadPixels(0, height - kBlockHeight / 2, kBits * kBlockWidth, 1, GL_RGBA, GL_UNSIGNED_BYTE,
               row.data());
  int code = 0;
  for (int bit = 0; bit < kBits; ++bit)
    if (row[size_t(bit * kBlockWidth + kBlockWidth / 2) * 4 + 1] > 128)
      code |= 1 << bit;
  return code;
}

class ImmediateSurface final : public Stream::RenderSurface {
public:
  void RequestPaint() override { ++requests; }
  void SetTickCallback(std::function<void()>) override {}
  bool Ready() const override { return true; }
  int requests = 0;
};

} // namespace

int main(int argc, char** argv) {
  Bench::Report report("render_bench", argc, argv);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  Bench::Row decodeRow;
  decodeRow.name = "decode/bare/1080p60";
  Bench::Row drawRow;
  drawRow.name = "upload_and_draw/1080p60/offscreen";
  Bench::Row glassRow;
  glassRow.name = "arrival_to_glass/renderer/1080p60";
  std::fprintf(stderr, "making the stamped 1080p60 stream with ffmpeg...\n");
  auto stream = Lab::RunFfmpeg(Lab::StampedStreamArgs(), ".h264");
  if (!stream) {
    decodeRow.error = drawRow.error = glassRow.error = "ffmpeg is missing";
    report.Add(decodeRow), report.Add(drawRow), report.Add(glassRow);
    report.Finish();
    return 0;
  }
  auto units = Lab::SplitAccessUnits(*stream, false);
  std::vector<Video::VideoFrame> pictures;
  std::vector<double> decodeUs;
  {
    Video::VideoDecoder decoder;
    decoder.SetLogSink(nullptr);
    decoder.onFrameDecoded = [&](const Video::VideoFrame& f, uint32_t, uint32_t) {
      pictures.push_back(f);
    };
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

  std::string error;
  auto offscreen = Render::EglOffscreen::Create(1920, 1080, &error);
  auto gl = offscreen ? Render::GlVideoDrawer::Create(nullptr, &error) : nullptr;
  if (!gl) {
    drawRow.error = glassRow.error = "no GL: " + error;
    report.Add(drawRow), report.Add(glassRow);
    report.Finish();
    return 0;
  }
  std::fprintf(stderr, "drawing %zu pictures on %s...\n", pictures.size(),
               offscreen->RendererName().c_str());
  Platform::ManualExecutor main;
  Platform::MemorySettings settings;
  auto renderer = Stream::StreamRenderer::Create(
      {Platform::SystemClock::Shared(), main, settings, [](std::string_view) {}});
  ImmediateSurface surface;
  renderer->AttachSurface(&surface);
  Stream::GlFrameDrawer drawer(*gl);
  std::vector<double> drawUs;
  int misnamed = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    renderer->Enqueue(pictures[i]);
    main.RunPending();
    auto t0 = SteadyClock::now();
    renderer->Paint(drawer, 1920, 1080);
    glFinish();
    drawUs.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    if (ReadStamp(1080) != int(i % (1u << kBits)))
      ++misnamed;
  }
  auto stats = renderer->TakePresentStats();
  renderer->AttachSurface(nullptr);
  drawRow.realTime = Percentile(drawUs, 0.5);
  drawRow.counters = {{"p50_us", Percentile(drawUs, 0.5)},
                      {"p95_us", Percentile(drawUs, 0.95)},
                      {"p99_us", Percentile(drawUs, 0.99)},
                      {"frames", double(pictures.size())},
                      {"misnamed_frames", double(misnamed)}};
  report.Add(drawRow);
  glassRow.timeUnit = "ms";
  glassRow.realTime = stats.toGlassP50Ms;
  glassRow.counters = {{"p50_ms", stats.toGlassP50Ms},
                       {"p95_ms", stats.toGlassP95Ms},
                       {"presented", double(stats.presentedFrames)},
                       {"superseded", double(stats.supersededFrames)},
                       {"skipped", double(stats.skippedNoDrawable)}};
  report.Add(glassRow);
  gl.reset();
  offscreen.reset();
  report.Finish();
  return 0;
}
