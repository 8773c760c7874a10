// Decode throughput and per-frame latency of a 1080p60 H.264 stream through VideoDecoder and,
// in the same run, through a bare libavcodec loop with the same threading and low-delay flags.
// The stream is made by the ffmpeg command at start-up; nothing is committed. Progress goes to
// stderr so that, with --benchmark_format=json, stdout holds only the JSON scripts/bench reads.
//
//   video_decoder_bench [frames=300] [rounds=3] [slice-threads=0 (auto)] [--benchmark_format=json]

#include "lab/fixtures/FixtureStreams.h"
#include "lab/netbench/BenchReport.h"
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
#include <utility>
#include <vector>

using namespace Quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// One decoder's measurements, summed over the rounds it is passed to, since the Run functions
// append and add rather than reset. perFrameUs gets one entry per access unit fed in, whether or
// not a picture came out, while pictures counts what was delivered.
struct Figures {
  std::vector<double> perFrameUs;
  double totalSeconds = 0;
  size_t pictures = 0;
};

// Takes the vector by value because sorting must not disturb the caller's order. Picks the nearest
// rank without interpolating: with 900 samples, p = 0.95 gives 0.95 * 899 + 0.5 = 854.55, so the
// entry at index 854. The early return for no samples matters since size() - 1 would wrap around.
double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Hardware is switched off so that both runs measure software decoding. The decoder is new on each
// call and opens its session inside Decode, within the timed stretch; RunBare opens its context
// before the clock starts.
void RunOurs(const std::vector<Lab::AccessUnit>& aus, int threads, Figures& out) {
  Video::VideoDecoder decoder(Video::VideoDecoder::Options{threads, false, {}});
  decoder.SetLogSink(nullptr);
  size_t pictures = 0;
  decoder.onFrameDecoded = [&](const Video::VideoFrame&, uint32_t, uint32_t) { ++pictures; };
  auto begin = Clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    auto t0 = Clock::now();
    decoder.Decode(aus[i].bytes, static_cast<uint32_t>(i),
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
    // The copy is part of the measured time. av_new_packet also adds the padding behind the
    // payload that libavcodec's bitstream readers may read into, which a pointer straight into
    // au.bytes would not promise.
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

// One row per decoder: time and rate per picture, latency percentiles per access unit.
Bench::Row MakeRow(const char* name, const Figures& f) {
  Bench::Row row;
  row.name = name;
  row.timeUnit = "us";
  row.iterations = f.pictures;
  const double pictures = static_cast<double>(std::max<size_t>(f.pictures, 1));
  row.realTime = f.totalSeconds * 1e6 / pictures;
  row.itemsPerSecond = f.totalSeconds > 0 ? static_cast<double>(f.pictures) / f.totalSeconds : 0;
  // main reads these by position, p50_us at index 0 and p95_us at index 1, to work out its ratios,
  // so new counters belong after them.
  row.counters = {{"p50_us", Percentile(f.perFrameUs, 0.50)},
                  {"p95_us", Percentile(f.perFrameUs, 0.95)}};
  if (f.pictures == 0)
    row.error = "no picture decoded";
  return row;
}

} // namespace

int main(int argc, char** argv) {
  // Positional figures; flags (--benchmark_format=json) are the report's.
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-')
      numbers.push_back(std::atoi(argv[i]));
  }
  int frames = numbers.size() > 0 ? numbers[0] : 300;
  int rounds = numbers.size() > 1 ? numbers[1] : 3;
  int threads = numbers.size() > 2 ? numbers[2] : 0;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one. The
  // number is settled here and given to both decoders, because a 0 handed on would let
  // VideoDecoder choose by picture size and the two runs could differ in threads.
  if (threads <= 0)
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  frames = std::max(frames, 1);
  rounds = std::max(rounds, 1);

  std::fprintf(stderr, "making a 1080p60 H.264 stream of %d frames with the ffmpeg command...\n",
               frames);
  // The zerolatency tune leaves out B-frames, so pictures come out in the order they go in, and
  // makes x264 cut pictures into slices, which slice threads need to share the work.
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
  std::fprintf(stderr, "%zu access units, %zu bytes, %d slice threads, %d rounds\n", aus.size(),
               stream->size(), threads, rounds);

  Figures warm;
  RunOurs(aus, threads, warm);
  RunBare(aus, threads, warm);
  Figures ours, bare;
  for (int r = 0; r < rounds; ++r) { // interleaved so both see the same machine conditions
    RunBare(aus, threads, bare);
    RunOurs(aus, threads, ours);
  }
  Bench::Report report("video_decoder_bench", argc, argv);
  Bench::Row oursRow = MakeRow("video_decode_1080p60_h264_ours", ours);
  const Bench::Row bareRow = MakeRow("video_decode_1080p60_h264_bare_libavcodec", bare);
  // Our decoder's cost against the bare loop's: time per picture and latency percentiles.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  // Above 1 means VideoDecoder is slower: 5500 us against 5000 us per picture gives 1.1. Appending
  // leaves the percentiles at indexes 0 and 1 for the two statements that follow.
  oursRow.counters.push_back({"overhead_ratio", ratio(oursRow.realTime, bareRow.realTime)});
  oursRow.counters.push_back(
      {"p50_ratio", ratio(oursRow.counters[0].second, bareRow.counters[0].second)});
  oursRow.counters.push_back(
      {"p95_ratio", ratio(oursRow.counters[1].second, bareRow.counters[1].second)});
  report.Add(std::move(oursRow));
  report.Add(bareRow);
  report.Finish();
  return 0;
}
