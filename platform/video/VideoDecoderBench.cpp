// Decode throughput and per-frame latency of a 1080p60 H.264 stream through VideoDecoder and,
// in the same run, through a bare libavcodec loop with the same threading and low-delay flags.
// The stream is made by the ffmpeg command at start-up; nothing is committed.
//
//   video_decoder_bench [frames=300] [rounds=3] [slice-threads=0 (auto)]

#include "lab/fixtures/FixtureStreams.h"
#include "platform/video/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  std::vector<double> perFrameUs;
  double totalSeconds = 0;
  size_t pictures = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void RunOurs(const std::vector<Lab::AccessUnit>& aus, int threads, Figures& out) {
  Video::VideoDecoder decoder(Video::VideoDecoder::Options{threads});
  decoder.setLogSink(nullptr);
  size_t pictures = 0;
  decoder.onFrameDecoded = [&](const Video::VideoFrame&, uint32_t, uint32_t) { ++pictures; };
  auto begin = Clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    auto t0 = Clock::now();
    decoder.decode(aus[i].bytes, static_cast<uint32_t>(i),
                   aus[i].keyFrame ? Video::StreamFlags::keyFrame : 0);
    out.perFrameUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  out.totalSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
  out.pictures += pictures;
}

void RunBare(const std::vector<Lab::AccessUnit>& aus, int threads, Figures& out) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = threads;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    std::fprintf(stderr, "cannot open the H.264 decoder\n");
    std::exit(1);
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t pictures = 0;
  auto begin = Clock::now();
  for (const auto& au : aus) {
    auto t0 = Clock::now();
    av_new_packet(packet, static_cast<int>(au.bytes.size()));
    std::memcpy(packet->data, au.bytes.data(), au.bytes.size());
    if (avcodec_send_packet(ctx, packet) >= 0) {
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        ++pictures;
        av_frame_unref(frame);
      }
    }
    av_packet_unref(packet);
    out.perFrameUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  out.totalSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
  out.pictures += pictures;
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}

void Print(const char* name, const Figures& f) {
  std::printf("%-16s %6zu pictures  %8.1f fps  p50 %8.0f us  p95 %8.0f us\n", name, f.pictures,
              static_cast<double>(f.pictures) / f.totalSeconds, Percentile(f.perFrameUs, 0.50),
              Percentile(f.perFrameUs, 0.95));
}

} // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  if (threads <= 0)
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));

  std::printf("making a 1080p60 H.264 stream of %d frames with the ffmpeg command...\n", frames);
  auto stream =
      Lab::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v",
                      std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-tune",
                      "zerolatency", "-g", "60", "-b:v", "20M", "-pix_fmt", "yuv420p"},
                     ".h264");
  if (!stream) {
    std::fprintf(stderr, "the ffmpeg command failed or is missing\n");
    return 1;
  }
  auto aus = Lab::SplitAccessUnits(*stream, false);
  std::printf("%zu access units, %zu bytes, %d slice threads, %d rounds\n", aus.size(),
              stream->size(), threads, rounds);

  Figures warm;
  RunOurs(aus, threads, warm);
  RunBare(aus, threads, warm);
  Figures ours, bare;
  for (int r = 0; r < rounds; ++r) { // interleaved so both see the same machine conditions
    RunBare(aus, threads, bare);
    RunOurs(aus, threads, ours);
  }
  Print("VideoDecoder", ours);
  Print("bare libavcodec", bare);
  double oursPer = ours.totalSeconds / static_cast<double>(std::max<size_t>(ours.pictures, 1));
  double barePer = bare.totalSeconds / static_cast<double>(std::max<size_t>(bare.pictures, 1));
  std::printf("overhead ratio (time per picture, ours / bare): %.3f\n", oursPer / barePer);
  std::printf("p50 latency ratio: %.3f  p95 latency ratio: %.3f\n",
              Percentile(ours.perFrameUs, 0.5) / Percentile(bare.perFrameUs, 0.5),
              Percentile(ours.perFrameUs, 0.95) / Percentile(bare.perFrameUs, 0.95));
  return 0;
}
