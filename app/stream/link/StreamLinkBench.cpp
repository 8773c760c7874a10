// The stream link's speed: cutting and routing a realistic message mix fed in 1,200-byte and
// 64 KB chunks (against memcpy of the same bytes), datagram reassembly under 1% loss with
// reordering, and frame arrival-to-decoded latency of a 1080p60 stream through the whole link on
// loopback against bare decode of the same stream in the same run. Progress goes to stderr.
//
//   stream_link_bench [--benchmark_format=json]

#include "app/stream/link/MessageRouter.h"
#include "app/stream/testing/IgnoringClientDelegate.h"
#include "app/stream/testing/StreamHarness.h"
#include "lab/fixtures/FixtureStreams.h"
#include "lab/netbench/BenchReport.h"
#include "lab/up/LabWorld.h"
#include "platform/video/VideoDecoder.h"
#include "wire/DgramReassembler.h"
#include "wire/MessageCutter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

using namespace Quorvane;
using namespace Quorvane::Stream;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}
double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct NullDelegate : IgnoringClientDelegate {
  uint64_t seen = 0;
  void IngestVideoFrame(const QuorvaneVideoHeader&, std::span<const uint8_t> d) override {
    seen += d.size();
  }
  void IngestAudioPacket(const QuorvaneAudioHeader&, std::span<const uint8_t> d) override {
    seen += d.size();
  }
  void OnCommand(const QuorvaneCommand&) override { ++seen; }
  void OnStats(const QuorvaneStats&) override { ++seen; }
};

// About a second of a 1080p60 session: video of 20 to 120 KB, audio every 20 ms, stats, pongs.
std::vector<uint8_t> RealisticMix() {
  // A fixed seed gives the same sizes on every run, so figures from two runs compare the same
  // bytes.
  std::mt19937 rng(1);
  std::vector<uint8_t> out;
  auto add = [&](StreamMessageType t, const std::vector<uint8_t>& body) {
    auto m = MakeStreamMessage(t, body, 0);
    out.insert(out.end(), m.begin(), m.end());
  };
  for (int f = 0; f < 60; ++f) {
    std::vector<uint8_t> body;
    // From 20,000 to 119,999 bytes of payload.
    const uint32_t size = 20000 + rng() % 100000;
    QuorvaneVideoHeader{static_cast<uint32_t>(f), 1920, 1080, 0, size}.AppendTo(body);
    // The header is already in the body; resize keeps it and fills the rest. The 16 has to match
    // the header's encoded length, or the payload would differ from the size the header states.
    body.resize(16 + size, static_cast<uint8_t>(f));
    add(StreamMessageType::video, body);
    if (f % 6 < 3) {
      std::vector<uint8_t> audio;
      QuorvaneAudioHeader{0, 48000, 2, 20, 180}.AppendTo(audio);
      audio.resize(16 + 180, 1);
      add(StreamMessageType::audio, audio);
    }
  }
  std::vector<uint8_t> stats;
  QuorvaneStats{}.AppendTo(stats);
  add(StreamMessageType::stats, stats);
  add(StreamMessageType::pong, std::vector<uint8_t>(16));
  return out;
}

void CutterRows(Bench::Report& report) {
  const auto mix = RealisticMix();
  // At 1,200 bytes even the smallest video body (20,016 bytes) spans at least 17 chunks, so this
  // row mostly measures carrying a partial message over; a 64 KB chunk can complete several
  // messages at once.
  for (size_t chunk : {size_t{1200}, size_t{65536}}) {
    NullDelegate delegate;
    const int rounds = 40;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      // A new cutter each round, so nothing buffered in one pass reaches the next.
      MessageCutter cutter;
      for (size_t at = 0; at < mix.size(); at += chunk) {
        std::vector<CutMessage> messages;
        cutter.Feed({mix.data() + at, std::min(chunk, mix.size() - at)}, messages);
        std::optional<uint16_t> caps;
        auto routed = SortMessages(std::move(messages), {}, caps);
        // The three lanes are drained in turn; the mix holds no clipboard message, so that lane is
        // left out.
        for (const auto& m : routed.video)
          DispatchMessage(m.type, m.body, delegate);
        for (const auto& m : routed.audio)
          DispatchMessage(m.type, m.body, delegate);
        for (const auto& m : routed.main)
          DispatchMessage(m.type, m.body, delegate);
      }
    }
    const double cutSeconds = Seconds(t0);
    std::vector<uint8_t> sink(chunk);
    // Reading a byte of every copy into a volatile keeps the compiler from removing the memcpy as
    // unused work.
    volatile uint8_t keep = 0;
    t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
      for (size_t at = 0; at < mix.size(); at += chunk) {
        const size_t n = std::min(chunk, mix.size() - at);
        std::memcpy(sink.data(), mix.data() + at, n);
        keep = keep + sink[n - 1];
      }
    const double copySeconds = Seconds(t0);
    const double bytes = static_cast<double>(mix.size()) * rounds;
    Bench::Row row;
    row.name = "cut_and_route/chunk:" + std::to_string(chunk);
    // Microseconds for one pass over the whole mix, not for one chunk.
    row.realTime = cutSeconds / rounds * 1e6;
    row.bytesPerSecond = bytes / cutSeconds;
    // of_memcpy is the link's speed as a share of memcpy's: if cutting takes 4 ms and copying 1 ms
    // it is 0.25, so higher is better.
    row.counters = {{"MBps", bytes / cutSeconds / 1e6},
                    {"memcpy_MBps", bytes / copySeconds / 1e6},
                    {"of_memcpy", copySeconds / cutSeconds}};
    report.Add(row);
  }
}

// Builds, reorders and marks every datagram before the clock starts, so the timed loop holds
// little besides the reassembler's own work.
void ReassemblyRow(Bench::Report& report) {
  std::mt19937 rng(2);
  std::vector<std::vector<uint8_t>> wire;
  for (uint32_t id = 1; id <= 2000; ++id) {
    const uint32_t size = 30000;
    // Rounds up: (30000 + 1099) / 1100 = 28 fragments, 27 of 1,100 bytes and a last one of 300. It
    // must agree with the number of passes the loop below makes.
    const uint16_t count = static_cast<uint16_t>((size + 1099) / 1100);
    for (uint32_t off = 0; off < size; off += 1100) {
      QuorvaneDgramVideoHeader h;
      h.frameId = id;
      h.frameSize = size;
      h.fragOffset = off;
      h.fragCount = count;
      h.width = 1920;
      h.height = 1080;
      std::vector<uint8_t> d;
      h.AppendTo(d);
      d.resize(d.size() + std::min<uint32_t>(1100, size - off), 7);
      wire.push_back(std::move(d));
    }
  }
  // Swaps neighbours with a chance of 1 in 50. Swaps in a row can carry one datagram several
  // places, and a swap at a frame's edge mixes two frames.
  for (size_t i = 1; i < wire.size(); ++i)
    if (rng() % 50 == 0)
      std::swap(wire[i - 1], wire[i]);
  // Losses fall on single datagrams, yet a frame needs 28 of them: about 0.99^28, or 75%, of the
  // frames keep every fragment.
  std::vector<bool> lost(wire.size());
  for (size_t i = 0; i < wire.size(); ++i)
    lost[i] = rng() % 100 == 0;
  // The reassembler's clock stands still, so the outcome depends on the order of arrival and not
  // on the speed of the machine running this.
  double now = 0;
  DgramReassembler r([&] { return now; }, [](std::string_view) {});
  auto t0 = Clock::now();
  size_t frames = 0, fed = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    if (lost[i])
      continue;
    ++fed;
    // Adds 1 when this datagram yielded a frame, 0 otherwise.
    frames += r.Handle(wire[i]).has_value();
  }
  const double s = Seconds(t0);
  Bench::Row row;
  row.name = "reassembly/loss:1%/reorder:2%";
  // Per datagram handed over; the lost ones are not counted.
  row.realTime = s * 1e6 / static_cast<double>(fed);
  row.itemsPerSecond = static_cast<double>(fed) / s;
  row.counters = {{"frames_done", static_cast<double>(frames)},
                  {"frames_lost", static_cast<double>(r.GetStats().framesLost)}};
  report.Add(row);
}

void LatencyRows(Bench::Report& report) {
  Bench::Row bare;
  bare.name = "decode/bare/1080p60";
  Bench::Row link;
  link.name = "arrival_to_decoded/link/1080p60";
  // 180 frames, three seconds, with a key frame every 60. Without B-frames the pictures are
  // decoded in the order they are shown.
  auto stream = Lab::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-frames:v",
                                "180", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                "zerolatency", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p"},
                               ".h264");
  // Both rows are still reported, each with the error, so the report keeps its shape without
  // ffmpeg.
  if (!stream) {
    bare.error = link.error = "ffmpeg is missing";
    report.Add(bare);
    report.Add(link);
    return;
  }
  const auto aus = Lab::SplitAccessUnits(*stream, false);
  std::vector<double> bareUs;
  {
    Video::VideoDecoder decoder;
    decoder.SetLogSink(nullptr);
    for (size_t i = 0; i < aus.size(); ++i) {
      auto t0 = Clock::now();
      decoder.Decode(aus[i].bytes, static_cast<uint32_t>(i),
                     aus[i].keyFrame ? Video::StreamFlags::keyFrame : 0);
      bareUs.push_back(Seconds(t0) * 1e6);
    }
  }
  bare.realTime = Percentile(bareUs, 0.5);
  bare.counters = {{"p50_us", Percentile(bareUs, 0.5)}, {"p95_us", Percentile(bareUs, 0.95)}};
  report.Add(bare);

  // The whole link: lab machine in stream mode on loopback, frame trace for arrival-to-ack.
  std::string home = (std::filesystem::temp_directory_path() / "qv-linkbench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on home names the directory it made.
  if (::mkdtemp(home.data()) == nullptr)
    return;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  Lab::PreloadStream("1080p60");
  auto machine = std::make_shared<Lab::StreamMachineShared>();
  machine->options.monitors = {{"1080p60"}};
  machine->options.fps = 60;
  machine->options.audio = false;
  Lab::LabWorldOptions options;
  options.stream = machine;
  Lab::LabWorld world(options);
  // Filled by the trace callback and read by the wait below, under holdMutex. Both are captured by
  // reference and must outlive the trace.
  std::vector<double> holdUs;
  std::mutex holdMutex;
  static const std::regex re("holdUs=([0-9]+)");
  auto trace = std::make_shared<FrameTrace>(
      true,
      [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
                .count());
      },
      [&](std::string_view line) {
        // The match results point into this string, so it has to live until m[1] has been read.
        std::string text(line);
        if (std::getenv("QV_BENCH_TRACE"))
          std::fprintf(stderr, "%s\n", text.c_str());
        std::smatch m;
        // A line containing "holdUs=1834" adds the sample 1834; lines without the field are
        // ignored.
        if (std::regex_search(text, m, re)) {
          std::lock_guard<std::mutex> lock(holdMutex);
          holdUs.push_back(std::stod(m[1]));
        }
      });
  if (!world.Start().IsOk()) {
    link.error = "the lab did not start";
  } else {
    ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
    auto session = Testing::TestSession::Make({.trace = trace});
    session->Connect(world.RendezvousUrl(), world.StunEndpoint(), world.MachineId(),
                     world.SessionToken());
    // 600 samples are ten seconds at 60 frames a second; the wait gives up after 30.
    const bool ok = session->PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(holdMutex);
          return holdUs.size() >= 600;
        },
        std::chrono::seconds(30));
    session->client->Close();
    if (!ok) {
      // This lock ends with its block, because the same mutex is locked again just below and is
      // not recursive.
      std::lock_guard<std::mutex> lock(holdMutex);
      link.error = "only " + std::to_string(holdUs.size()) + " frames came through in 30 s";
    }
    std::lock_guard<std::mutex> lock(holdMutex);
    // The first second warms the decoder up.
    std::vector<double> steady(holdUs.begin() + std::min<size_t>(60, holdUs.size()), holdUs.end());
    // With 60 samples or fewer steady is empty and the percentiles are 0.
    link.realTime = Percentile(steady, 0.5);
    link.counters = {{"p50_us", Percentile(steady, 0.5)},
                     {"p95_us", Percentile(steady, 0.95)},
                     {"p95_over_bare_us", Percentile(steady, 0.95) - Percentile(bareUs, 0.95)},
                     {"frames", static_cast<double>(steady.size())}};
  }
  report.Add(link);
  world.Stop();
  // With an error code, a failed removal does not throw and the rows already added survive.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

} // namespace

// Failures in the latency part appear as errors on its rows; the exit code stays 0.
int main(int argc, char** argv) {
  Bench::Report report("stream_link_bench", argc, argv);
  std::fprintf(stderr, "cutting and routing...\n");
  CutterRows(report);
  std::fprintf(stderr, "reassembly...\n");
  ReassemblyRow(report);
  std::fprintf(stderr, "1080p60 through the link (ffmpeg makes the stream)...\n");
  LatencyRows(report);
  report.Finish();
  return 0;
}
