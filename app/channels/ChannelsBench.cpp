// Channel benchmarks.
//   playback_latency/{player,bare_stream}: from handing a packet of tone to sound at the null
//     sink's monitor (a private PulseAudio started here), through the audio player and through a
//     bare PulseAudio stream fed the same packets decoded; counters p50_ms and p95_ms.
//   playback_latency/paired: both at once, each on a null sink of its own, fed the same packets
//     on the same schedule by two feeders, so every trial times both under the same load; counters
//     for each and for the player's excess over the bare stream, trial by trial.
//   clipboard_file_throughput / link_throughput: 32 MiB of files fetched by the lab machine over a
//     loopback session, against the same bytes sent over that session as plain chunk messages.
//   throughput_paired: rounds of both in turn; the files' share of the link's rate pair by pair.
#include "app/channels/AudioPlayer.h"
#include "app/channels/ClipboardManager.h"
#include "app/channels/OpusTestTone.h"
#include "app/stream/testing/StreamHarness.h"
#include "lab/up/LabWorld.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/testing/PulseAudioServer.h"

#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

namespace Quorvane::Channels {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the sink's monitor in 5 ms blocks and notes when sound first follows an arming.
class OnsetListener {
public:
  explicit OnsetListener(std::string source = "qv_null.monitor")
      : source_(std::move(source)), thread_([this] { Run(); }) {}
  ~OnsetListener() {
    stop_ = true;
    thread_.join();
  }
  void Arm() {
    onset_ = {};
    armed_ = true;
  }
  std::optional<Clock::time_point> Onset() const {
    if (armed_)
      return std::nullopt;
    return onset_;
  }

private:
  void Run() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = 240 * sizeof(float);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "Quorvane bench", PA_STREAM_RECORD, source_.c_str(),
                                 "onset", &spec, nullptr, &attr, &error);
    if (s == nullptr)
      return;
    float block[240];
    while (!stop_) {
      if (pa_simple_read(s, block, sizeof block, &error) < 0)
        break;
      auto now = Clock::now();
      if (!armed_)
        continue;
      for (int i = 0; i < 240; ++i)
        if (std::fabs(block[i]) > 0.1f) {
          onset_ = now - std::chrono::microseconds((240 - i) * 1000000 / 48000);
          armed_ = false;
          break;
        }
    }
    pa_simple_free(s);
  }
  const std::string source_;
  std::atomic<bool> stop_{false}, armed_{false};
  Clock::time_point onset_;
  std::thread thread_;
};

// Feeds 10 ms packets at their pace: silence, and tone while asked; notes the first tone's due
// time. Due, not handed over: a bare stream's blocking write holds the feeder back, and a stamp
// taken late would leave that backlog out of its figure while the player's shows it.
struct PacketSource {
  Testing::OpusTone silence{0, 2, 10};
  Testing::OpusTone tone{1000, 2, 10};
  std::atomic<bool> toneWanted{false};
  std::atomic<bool> toneStarted{false};
  Clock::time_point toneAt;
  std::vector<uint8_t> Next(Clock::time_point due) {
    if (toneWanted && !toneStarted) {
      toneStarted = true;
      toneAt = due;
    }
    return toneWanted ? tone.Next() : silence.Next();
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <typename Feed> void MeasureLatency(benchmark::State& state, Feed&& feedOnePacket) {
  OnsetListener listener;
  PacketSource source;
  std::atomic<bool> stop{false}, resync{false};
  std::thread feeder([&] {
    auto next = Clock::now();
    while (!stop) {
      if (resync.exchange(false))
        next = Clock::now();
      feedOnePacket(source.Next(next));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  // The private null sink sleeps up to about 2 s before it serves a new stream: trials begin
  // once every stream has been served for a while, so neither case times the sink's wake-up.
  // A bare stream's writer is still behind by that wait (its writes blocked), so the packets'
  // pace starts afresh from here.
  std::this_thread::sleep_for(3s);
  resync = true;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int trial = 0; trial < 20; ++trial) {
      std::this_thread::sleep_for(300ms); // silence settles
      listener.Arm();
      source.toneStarted = false;
      source.toneWanted = true;
      auto deadline = Clock::now() + 2s;
      while (!listener.Onset() && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      source.toneWanted = false;
      if (auto onset = listener.Onset(); onset && source.toneStarted) {
        ms.push_back(std::chrono::duration<double, std::milli>(*onset - source.toneAt).count());
        if (std::getenv("QV_BENCH_LOG"))
          std::fprintf(stderr, "trial %d: %.1f ms\n", trial, ms.back());
      }
    }
  }
  stop = true;
  feeder.join();
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["trials"] = static_cast<double>(ms.size());
}

bool EnsurePulse(benchmark::State& state) {
  std::string why;
  if (!Platform::Testing::PulseAudioServer::Ensure(&why)) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

void BM_PlaybackLatencyPlayer(benchmark::State& state) {
  if (!EnsurePulse(state))
    return;
  AudioPlayerEnvironment env{
      .makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); },
      .clock = &Platform::SystemClock::Shared(),
      .log =
          [](std::string_view line) {
            if (std::getenv("QV_BENCH_LOG"))
              std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
          }};
  auto player = AudioPlayer::Create(env);
  player->Start(2);
  MeasureLatency(state, [&](std::vector<uint8_t> packet) { player->Enqueue(packet, 2, 10); });
  player->Stop();
}

void BM_PlaybackLatencyBareStream(benchmark::State& state) {
  if (!EnsurePulse(state))
    return;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec));
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "Quorvane bench", PA_STREAM_PLAYBACK, nullptr, "bare",
                                 &spec, nullptr, &attr, &error);
  if (out == nullptr) {
    state.SkipWithError(pa_strerror(error));
    return;
  }
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  std::vector<float> pcm(5760 * 2);
  MeasureLatency(state, [&](std::vector<uint8_t> packet) {
    int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                              pcm.data(), 5760, 0);
    if (n > 0)
      pa_simple_write(out, pcm.data(), static_cast<size_t>(n) * 2 * sizeof(float), &error);
  });
  opus_decoder_destroy(decoder);
  pa_simple_free(out);
}

// Packets on a schedule shared by the paired feeders: tone from the first one due at or after
// `toneFrom` (none while it is zero), silence otherwise.
struct PairedFeed {
  Testing::OpusTone silence{0, 2, 10};
  Testing::OpusTone tone{1000, 2, 10};
  std::atomic<Clock::rep> toneAt{0}; // the first tone packet's due time
  std::vector<uint8_t> Next(Clock::time_point due, Clock::rep toneFrom) {
    if (toneFrom == 0 || due.time_since_epoch().count() < toneFrom)
      return silence.Next();
    Clock::rep none = 0;
    toneAt.compare_exchange_strong(none, due.time_since_epoch().count());
    return tone.Next();
  }
};

void BM_PlaybackLatencyPaired(benchmark::State& state) {
  if (!EnsurePulse(state))
    return;
  static const bool secondSink = Platform::Testing::PulseAudioServer::Pactl(
      {"load-module", "module-null-sink", "sink_name=qv_bare", "rate=48000", "channels=2"});
  if (!secondSink) {
    state.SkipWithError("cannot load a second null sink");
    return;
  }
  AudioPlayerEnvironment env{
      .makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); },
      .clock = &Platform::SystemClock::Shared(),
      .log = [](std::string_view) {}};
  auto player = AudioPlayer::Create(env);
  player->Start(2);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec));
  int error = 0;
  pa_simple* bare = pa_simple_new(nullptr, "Quorvane bench", PA_STREAM_PLAYBACK, "qv_bare", "bare",
                                  &spec, nullptr, &attr, &error);
  if (bare == nullptr) {
    state.SkipWithError(pa_strerror(error));
    return;
  }
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  std::vector<float> pcm(5760 * 2);
  OnsetListener playerEar("qv_null.monitor"), bareEar("qv_bare.monitor");
  PairedFeed playerFeed, bareFeed;
  std::atomic<bool> stop{false};
  std::atomic<Clock::rep> toneFrom{0}, base{Clock::now().time_since_epoch().count()};
  auto feeder = [&](PairedFeed& feed, auto&& play) {
    Clock::rep from = base;
    auto next = Clock::time_point(Clock::duration(from));
    while (!stop) {
      if (base != from) { // the schedule starts afresh
        from = base;
        next = Clock::time_point(Clock::duration(from));
      }
      play(feed.Next(next, toneFrom));
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  };
  std::thread playerFeeder(feeder, std::ref(playerFeed),
                           [&](std::vector<uint8_t> p) { player->Enqueue(p, 2, 10); });
  std::thread bareFeeder(feeder, std::ref(bareFeed), [&](std::vector<uint8_t> p) {
    int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                              5760, 0);
    if (n > 0)
      pa_simple_write(bare, pcm.data(), static_cast<size_t>(n) * 2 * sizeof(float), &error);
  });
  // As in the single runs: past the null sinks' wake-up, then a fresh schedule for both.
  std::this_thread::sleep_for(3s);
  base = (Clock::now() + 20ms).time_since_epoch().count();
  std::vector<double> playerMs, bareMs, excessMs;
  auto since = [](std::optional<Clock::time_point> onset, Clock::rep due) {
    return std::chrono::duration<double, std::milli>(*onset -
                                                     Clock::time_point(Clock::duration(due)))
        .count();
  };
  for (auto _ : state) {
    for (int trial = 0; trial < 30; ++trial) {
      std::this_thread::sleep_for(300ms);
      playerEar.Arm();
      bareEar.Arm();
      playerFeed.toneAt = 0;
      bareFeed.toneAt = 0;
      toneFrom = (Clock::now() + 30ms).time_since_epoch().count();
      const auto deadline = Clock::now() + 2s;
      while ((!playerEar.Onset() || !bareEar.Onset()) && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      toneFrom = 0;
      auto p = playerEar.Onset();
      auto b = bareEar.Onset();
      if (!p || !b || playerFeed.toneAt == 0 || bareFeed.toneAt == 0)
        continue;
      playerMs.push_back(since(p, playerFeed.toneAt));
      bareMs.push_back(since(b, bareFeed.toneAt));
      excessMs.push_back(playerMs.back() - bareMs.back());
      if (std::getenv("QV_BENCH_LOG"))
        std::fprintf(stderr, "trial %d: player %.1f ms, bare %.1f ms (player dropped %llu)\n",
                     trial, playerMs.back(), bareMs.back(),
                     static_cast<unsigned long long>(player->GetCounters().dropped));
    }
  }
  stop = true;
  playerFeeder.join();
  bareFeeder.join();
  player->Stop();
  opus_decoder_destroy(decoder);
  pa_simple_free(bare);
  state.counters["player_p50_ms"] = Percentile(playerMs, 0.5);
  state.counters["player_p95_ms"] = Percentile(playerMs, 0.95);
  state.counters["bare_p50_ms"] = Percentile(bareMs, 0.5);
  state.counters["bare_p95_ms"] = Percentile(bareMs, 0.95);
  state.counters["excess_p50_ms"] = Percentile(excessMs, 0.5);
  state.counters["excess_p95_ms"] = Percentile(excessMs, 0.95);
  state.counters["trials"] = static_cast<double>(excessMs.size());
}

// A loopback session with the lab machine, made once.
struct LabLink {
  std::unique_ptr<Lab::LabWorld> world;
  std::shared_ptr<Lab::StreamMachineShared> stream = std::make_shared<Lab::StreamMachineShared>();
  std::shared_ptr<Stream::Testing::TestSession> session;
  bool ok = false;
  LabLink() {
    stream->options.audio = false;
    stream->options.fps = 1;
    Lab::LabWorldOptions options;
    options.stream = stream;
    world = std::make_unique<Lab::LabWorld>(std::move(options));
    if (!world->Start().IsOk())
      return;
    ::setenv("SSL_CERT_FILE", world->CaFile().c_str(), 1);
    session = Stream::Testing::TestSession::Make({});
    session->Connect(world->RendezvousUrl(), world->StunEndpoint(), world->MachineId(),
                     world->SessionToken());
    ok = session->PumpUntil([&] { return session->establishedPath.has_value(); }, 20s);
  }
  ~LabLink() {
    if (session && session->client)
      session->client->Close();
    session.reset();
    world.reset();
  }
};

constexpr size_t kFileBytes = 8u << 20;
constexpr int kFiles = 4;

LabLink& Link();

// The client's clipboard on the lab session, offering the same files round after round.
struct FileOffers {
  LabLink& link;
  std::string root;
  std::vector<std::string> paths;
  Platform::FakePasteboard board;
  Platform::ThreadSerialQueue queue{"quorvane.clipboard"};
  std::shared_ptr<ClipboardManager> manager;
  Clock::time_point began = Clock::now();

  explicit FileOffers(LabLink& l) : link(l) {
    char pattern[] = "/tmp/qvbenchXXXXXX";
    root = mkdtemp(pattern);
    std::string bytes(kFileBytes, 'q');
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(root + "/file" + std::to_string(i));
      std::ofstream(paths.back(), std::ios::binary) << bytes;
    }
    ClipboardEnvironment env{
        .pasteboard = &board,
        .main = &link.session->main,
        .queue = &queue,
        .clock = &Platform::SystemClock::Shared(),
        .log = [this](std::string_view line) { Log(std::string(line).c_str()); },
        .receiveRoot = root + "/cache",
        .pumpMainLoop = [] {},
        .formatBytes = DesktopByteCount,
        .backOff = SleepingBackOff};
    manager = ClipboardManager::Create(env);
    std::weak_ptr<ClipboardManager> weak = manager;
    link.session->clipboardHook = [weak](const Stream::QuorvaneClipboardHeader& h,
                                         std::span<const uint8_t> chunk) {
      if (auto self = weak.lock())
        self->Receive(h, chunk);
    };
    manager->Start(link.session->client);
    manager->SetSessionPolicy(true, true);
  }
  ~FileOffers() {
    manager->Stop();
    link.session->clipboardHook = nullptr;
    link.session->main.RunPending();
    std::filesystem::remove_all(root);
  }
  void Log(const char* line) const {
    if (std::getenv("QV_BENCH_LOG"))
      std::fprintf(stderr, "%8.1f ms %s\n",
                   std::chrono::duration<double, std::milli>(Clock::now() - began).count(), line);
  }
  // One round: the same files again make a new offer (the poll sees a new change); the clock
  // starts when it reaches the machine, which asks for the files at once. Seconds until the
  // machine holds them all.
  double Round() {
    const size_t offers = link.stream->clipboard->OffersReceived();
    board.ExternalSetFiles(paths);
    link.session->PumpUntil([&] { return link.stream->clipboard->OffersReceived() > offers; }, 5s);
    const auto start = Clock::now();
    Log("the machine has the offer");
    link.session->PumpUntil([&] { return link.stream->clipboard->FilesComplete(); }, 60s);
    Log("the machine holds every file");
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void BM_ClipboardFileThroughput(benchmark::State& state) {
  LabLink& link = Link();
  if (!link.ok) {
    state.SkipWithError("no lab session");
    return;
  }
  FileOffers offers(link);
  for (auto _ : state)
    state.SetIterationTime(offers.Round());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles *
                          static_cast<int64_t>(kFileBytes));
}

bool SendAsText(LabLink& link, uint16_t round);

// Rounds of both, one after the other, so each pair meets the same load; the ratio is taken
// pair by pair.
void BM_ThroughputPaired(benchmark::State& state) {
  LabLink& link = Link();
  if (!link.ok) {
    state.SkipWithError("no lab session");
    return;
  }
  FileOffers offers(link);
  std::vector<double> ratios, linkMBps, filesMBps;
  const double megabytes = kFiles * static_cast<double>(kFileBytes) / 1e6;
  uint16_t round = 100;
  for (auto _ : state) {
    for (int pair = 0; pair < 8; ++pair) {
      auto start = Clock::now();
      SendAsText(link, ++round);
      const double linkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double fileSeconds = offers.Round();
      linkMBps.push_back(megabytes / linkSeconds);
      filesMBps.push_back(megabytes / fileSeconds);
      ratios.push_back(linkSeconds / fileSeconds);
    }
  }
  state.counters["link_MBps_p50"] = Percentile(linkMBps, 0.5);
  state.counters["files_MBps_p50"] = Percentile(filesMBps, 0.5);
  state.counters["ratio_p50"] = Percentile(ratios, 0.5);
  state.counters["ratio_min"] = Percentile(ratios, 0);
}

// The benchmark's bytes as text messages of a chunk each: the machine keeps only the last, so
// the wait is for the final one's arrival. True once it arrived.
bool SendAsText(LabLink& link, uint16_t round) {
  std::vector<uint8_t> chunk(ClipboardManager::kChunkBytes, 'q');
  const size_t chunks = kFiles * kFileBytes / chunk.size();
  const char want = static_cast<char>('a' + round % 26);
  for (size_t i = 0; i < chunks; ++i) {
    Stream::QuorvaneClipboardHeader h{1, 0x1C, 0, 0, 0, 0};
    std::vector<uint8_t> payload = chunk;
    if (i + 1 == chunks)
      payload[0] = static_cast<uint8_t>(want);
    h.totalSize = h.chunkSize = static_cast<uint32_t>(payload.size());
    auto message = MakeClipboardMessage(h, payload);
    while (link.session->client->Send(message) == Stream::SendResult::queueFull)
      std::this_thread::sleep_for(1ms);
  }
  return link.session->PumpUntil(
      [&] {
        auto text = link.stream->clipboard->Text();
        return text && !text->empty() && (*text)[0] == want;
      },
      60s);
}

LabLink& Link() {
  static LabLink link;
  static bool warmed = false;
  // One unmeasured round first, so neither figure times the connection's slow start.
  if (link.ok && !warmed)
    warmed = SendAsText(link, 0);
  return link;
}

void BM_LinkThroughput(benchmark::State& state) {
  LabLink& link = Link();
  if (!link.ok) {
    state.SkipWithError("no lab session");
    return;
  }
  uint16_t round = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    SendAsText(link, ++round);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles *
                          static_cast<int64_t>(kFileBytes));
}

BENCHMARK(BM_PlaybackLatencyPlayer)->Name("playback_latency/player")->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlaybackLatencyBareStream)
    ->Name("playback_latency/bare_stream")
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_PlaybackLatencyPaired)->Name("playback_latency/paired")->Iterations(1)->UseRealTime();
BENCHMARK(BM_LinkThroughput)->Name("link_throughput")->Iterations(5)->UseManualTime();
BENCHMARK(BM_ThroughputPaired)->Name("throughput_paired")->Iterations(1)->UseRealTime();
BENCHMARK(BM_ClipboardFileThroughput)
    ->Name("clipboard_file_throughput")
    ->Iterations(5)
    ->UseManualTime();

} // namespace
} // namespace Quorvane::Channels

BENCHMARK_MAIN();
