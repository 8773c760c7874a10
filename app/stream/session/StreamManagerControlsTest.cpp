// The labels the statistics and the HUD show, the published tables, the menu-hint backdrops and
// the renderer table the decode side reads.
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

namespace Quorvane::Stream::Testing {
namespace {

class Controls : public ManagerFixture {
protected:
  // A picture of monitor 0 with these stream flags.
  void Arrive(uint32_t flags) {
    FrameArrival arrival;
    arrival.width = 1920;
    arrival.height = 1080;
    arrival.flags = flags;
    manager->NoteFrameArrival(arrival);
  }
};

TEST_F(Controls, TheColourLabelFollowsThePicturesThatArrive) {
  using namespace VideoFlags;
  struct Row {
    uint32_t flags;
    const char* label;
  };
  for (const Row& r : {Row{0, "4:2:0"}, Row{chroma444, "4:4:4"}, Row{tenBit, "4:2:0 10-bit"},
                       Row{chroma444 | hdr10 | tenBit, "4:4:4 HDR10"}, Row{hdr10, "4:2:0 HDR10"}}) {
    ConnectUp();
    Arrive(r.flags);
    EXPECT_EQ(manager->CurrentStatus().ColourFormatLabel(), r.label) << r.flags;
    Testing::StreamManagerPeer::PublishStats(*manager);
    EXPECT_EQ(hud.inputs.back().colourLabel, r.label) << r.flags;
    manager->Disconnect();
  }
}

TEST_F(Controls, StatsLineNamesTheColourFormatAndTheWebcam) {
  ConnectUp();
  Arrive(VideoFlags::hevc | VideoFlags::chroma444 | VideoFlags::hdr10);
  features->capture.SetWebcamResolution(WebcamResolution::sd480);
  features->capture.ToggleWebcam(); // adaptive: 3 Mbit/s
  Testing::StreamManagerPeer::Metrics(*manager).webcamFPS = 29.94;
  lines.clear();
  manager->LogStats();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[Stats] all render=0.0fps decode=0.0fps server=0.0fps latency=0.0ms "
                      "bitrate=0.00Mbps codec=H.265 4:4:4 HDR10 mode=adaptive "
                      "webcam=sd480 29.9fps 3000kbps(auto) "
                      "unshown=0/s(fail=0 nokey=0 superseded=0 nodrawable=0) kfreq=0");
  features->capture.SetWebcamBitrate(WebcamBitrate::kbps500);
  EXPECT_EQ(features->statistics.WebcamStatsLabel(), "sd480 29.9fps 500kbps(fixed)");
  features->capture.ToggleWebcam();
  EXPECT_EQ(features->statistics.WebcamStatsLabel(), "off");
}

// The transport's count of the direct-path addresses it dropped past its bound reaches the
// published statistics and the logged ones, and is not logged while there are none.
TEST_F(Controls, StatisticsTellThePeerCandidatesTheTransportDropped) {
  auto& link = ConnectUp();
  for (uint64_t dropped : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(dropped);
    link.candidatesDropped = dropped;
    Testing::StreamManagerPeer::PublishStats(*manager);
    EXPECT_EQ(features->statistics.Snapshot().peerCandidatesDropped, dropped);
    lines.clear();
    manager->LogStats();
    const auto said = std::count(lines.begin(), lines.end(),
                                 "[Stats] path peer_candidates_dropped=" + std::to_string(dropped));
    EXPECT_EQ(said, dropped == 0 ? 0 : 1);
  }
}

TEST_F(Controls, HudInputCarriesModeKeyboardAndCountdown) {
  struct Row {
    bool positional;
    std::string source, mode;
  };
  const Row rows[] = {
      {true, "xkb.us", "positional"},
      {false, "xkb.de.nodeadkeys", "bound \u00b7 nodeadkeys"},
      {false, "xkb.fr..", "bound \u00b7 fr"},
      {false, "", "bound \u00b7 ?"},
      {false, "...", "bound \u00b7 ?"},
      {false, "us", "bound \u00b7 us"},
  };
  ConnectUp();
  for (const auto& r : rows) {
    features->options.SetPositionalKeys(r.positional);
    services.layoutSourceId = r.source;
    Testing::StreamManagerPeer::PublishStats(*manager);
    EXPECT_EQ(hud.inputs.back().keyboardMode, r.mode) << r.source;
  }
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverMode,
                                        StreamingMode::quality);
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverQuality, 95);
  manager->SetHudMode(StreamManager::HudMode::simple);
  clock.AdvanceSeconds(1800 - 42);
  Testing::StreamManagerPeer::PublishStats(*manager);
  EXPECT_EQ(hud.inputs.back().modeText, "QUALITY CBR Q95");
  EXPECT_DOUBLE_EQ(hud.inputs.back().hudCloseInS, 42);
}

TEST_F(Controls, TunablesAndMonitorsArePublished) {
  ConnectUp();
  std::vector<std::map<uint16_t, bool>> tunables;
  std::vector<std::map<uint16_t, uint16_t>> values;
  std::vector<size_t> monitors;
  auto a = features->presets.HostTunables().Observe(exec).Subscribe(
      [&](const std::map<uint16_t, bool>& v) { tunables.push_back(v); });
  auto b = features->presets.HostTunableValues().Observe(exec).Subscribe(
      [&](const std::map<uint16_t, uint16_t>& v) { values.push_back(v); });
  auto c = manager->StatusValue()
               .Values()
               .Map([](const SessionStatus& s) { return s.serverMonitors.size(); })
               .RemoveDuplicates()
               .Subscribe([&](const size_t& n) { monitors.push_back(n); });
  exec.RunPending();
  features->presets.SetHostTunable(HostTunable::cappedCQ, true);
  features->presets.SetHostTunableValue(HostTunable::ackInFlightBudget, 9);
  manager->OnMonitorLayout({QuorvaneMonitorDesc{}, QuorvaneMonitorDesc{}}, {});
  exec.RunPending();
  ASSERT_EQ(tunables.size(), 2u);
  EXPECT_EQ(tunables.back(), (std::map<uint16_t, bool>{{3, true}}));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.back(), (std::map<uint16_t, uint16_t>{{7, 9}}));
  EXPECT_EQ(monitors.back(), 2u);
  EXPECT_EQ(manager->CurrentStatus().serverMonitors.size(), 2u);
}

// A computer without keys to type with says so instead of doing nothing.
TEST_F(Controls, TypingWithoutKeysSaysItIsNotAvailable) {
  ConnectUp();
  features->typing.TypeClipboard();
  EXPECT_EQ(manager->CurrentStatus().clipboardStatus,
            std::optional<std::string>("Typing is not available"));
  EXPECT_EQ(features->typing.Generation(), 0);
}

TEST_F(Controls, OneMenuHintBackdropPerMonitorFromAnyThread) {
  std::shared_ptr<MenuHintBackdrop> fromThread;
  std::thread decodeLane(
      [&] { fromThread = Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(1); });
  auto fromMain = Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(1);
  decodeLane.join();
  EXPECT_EQ(fromThread, fromMain);
  EXPECT_NE(Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(0), fromMain);
  EXPECT_EQ(Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(1), fromMain);
}

struct NullSink final : FrameSink {
  bool Enqueue(const Video::VideoFrame&) override { return false; }
};

// Emits a picture made by `make` for every frame it is given.
struct PictureDecoder final : MonitorDecoder {
  std::function<Video::VideoFrame()> make;
  bool Decode(std::span<const uint8_t>, uint32_t frameId, uint32_t) override {
    if (onFrameDecoded)
      onFrameDecoded(make(), frameId, 1500);
    return true;
  }
  bool IsHardware() const override { return false; }
  double DecodeFPS() const override { return 0; }
};

TEST_F(Controls, TheDecodeLanesNeverHoldTheController) {
  // A lane holding the controller while the program lets go of it would end the controller on
  // that lane: its timers, inhibitor and its own decode lanes torn down off the main thread.
  struct Watch {
    std::weak_ptr<StreamManager> manager;
    std::mutex mutex;
    std::condition_variable released;
    std::vector<long> owners; // the controller's owners as each picture is let go
  };
  auto watch = std::make_shared<Watch>();
  auto decoder = std::make_shared<PictureDecoder>();
  static const char kPixels = 0;
  decoder->make = [watch] {
    std::shared_ptr<const AVFrame> raw(reinterpret_cast<const AVFrame*>(&kPixels),
                                       [watch](const AVFrame*) {
                                         std::lock_guard<std::mutex> lock(watch->mutex);
                                         watch->owners.push_back(watch->manager.use_count());
                                         watch->released.notify_all();
                                       });
    return Video::VideoFrame(std::move(raw), Video::PixelFormat::yuv420p8, {});
  };
  customizeMedia = [&](SessionMediaSide::Parts& media) {
    media.decoders = [decoder](uint8_t) { return decoder; };
  };
  MakeManager();
  watch->manager = manager;
  auto sink = std::make_shared<NullSink>();
  manager->AttachMainRenderer(sink);
  const uint8_t data[4] = {0, 0, 0, 1};
  auto video = VideoSink();
  for (uint32_t id = 1; id <= 3; ++id) {
    const uint32_t flags = id == 1 ? VideoFlags::keyFrame : 0u;
    video->IngestVideoFrame(QuorvaneVideoHeader{id, 64, 36, flags, 4}, data);
  }
  // The backdrop lets go of the first two pictures as the next ones arrive, on the lane.
  std::vector<long> owners;
  {
    std::unique_lock<std::mutex> lock(watch->mutex);
    ASSERT_TRUE(watch->released.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return watch->owners.size() >= 2; }));
    owners = watch->owners;
  }
  for (long count : owners)
    EXPECT_EQ(count, 1) << "only the test owns the controller";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (decoder->totalDecoded.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield(); // the last picture's lane work ends after its offer
  ASSERT_EQ(decoder->totalDecoded.load(), 3u);
  // The pictures reach monitor 0's backdrop with their renderer.
  auto backdrop = Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(0);
  EXPECT_TRUE(backdrop->NewestFrame().has_value());
  EXPECT_EQ(backdrop->Renderer(), sink);
  EXPECT_FALSE(
      Testing::StreamManagerPeer::MenuHints(*manager).ForMonitor(2)->NewestFrame().has_value());
  // A backdrop holds its renderer weakly: it outlives renderers.
  MenuHintBackdrop alone;
  auto gone = std::make_shared<NullSink>();
  alone.OfferFrame(Video::VideoFrame{}, gone);
  EXPECT_EQ(alone.Renderer(), gone);
  gone.reset();
  EXPECT_EQ(alone.Renderer(), nullptr);
}

// The program frees the controller's executor right after the controller: its end waits out a
// picture still decoding, whose reports would otherwise land in freed memory.
TEST_F(Controls, TheControllerEndsOnlyOnceThePictureDecodingHasEnded) {
  struct HeldDecoder final : MonitorDecoder {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, held = true;
    std::atomic<bool> returned{false};
    bool Decode(std::span<const uint8_t>, uint32_t, uint32_t) override {
      {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
      }
      returned = true;
      return true;
    }
    bool IsHardware() const override { return false; }
    double DecodeFPS() const override { return 0; }
  };
  auto decoder = std::make_shared<HeldDecoder>();
  customizeMedia = [&](SessionMediaSide::Parts& media) {
    media.decoders = [decoder](uint8_t) { return decoder; };
  };
  MakeManager();
  const uint8_t data[4] = {0, 0, 0, 1};
  VideoSink()->IngestVideoFrame(QuorvaneVideoHeader{1, 64, 36, VideoFlags::keyFrame, 4}, data);
  {
    std::unique_lock<std::mutex> lock(decoder->mutex);
    ASSERT_TRUE(decoder->changed.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return decoder->entered; }));
  }
  // The decode ends only once the controller's end has begun.
  std::weak_ptr<StreamManager> weak = manager;
  std::thread release([&] {
    while (!weak.expired())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(decoder->mutex);
    decoder->held = false;
    decoder->changed.notify_all();
  });
  manager.reset();
  EXPECT_TRUE(decoder->returned) << "the controller ended while a picture was still decoding";
  release.join();
}

TEST_F(Controls, TheMainRendererReachesTheDecodeSide) {
  auto& media = features->media;
  auto renderersForDecode = [&] {
    Platform::MutexLock lock(media.sinks.lock);
    return media.sinks.byMonitor;
  };
  auto main = std::make_shared<NullSink>();
  auto other = std::make_shared<NullSink>();
  Testing::StreamManagerPeer::Renderers(*manager)[2] = other;
  {
    Platform::MutexLock lock(media.sequences.lock);
    media.sequences.unrenderedMonsLogged.insert(3);
  }
  manager->AttachMainRenderer(main);
  auto table = renderersForDecode();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(0), main);
  EXPECT_EQ(table.at(2), other);
  {
    Platform::MutexLock lock(media.sequences.lock);
    EXPECT_TRUE(media.sequences.unrenderedMonsLogged.empty())
        << "a monitor without one is logged again";
  }
  manager->AttachMainRenderer(nullptr);
  table = renderersForDecode();
  EXPECT_EQ(table.count(0), 0u);
  EXPECT_EQ(table.count(2), 1u);
}

// The controller's controls are main-thread only, as its lifecycle is: whether they reach a
// feature controller (settings, presets, capture, join, the audio notice), typing, or the path
// and statistics ticks, a call from another thread stops a debug build at once, naming it.
TEST_F(Controls, EachKindOfControlCalledOffTheMainThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* file;
    std::function<void(StreamManager&, SessionFeatures&)> call;
  };
  const Case cases[] = {
      {"SetStreamingMode", "SettingsController\\.cpp",
       [](StreamManager&, SessionFeatures& f) {
         f.options.SetStreamingMode(StreamingMode::quality);
       }},
      {"ToggleMic", "CaptureController\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.capture.ToggleMic(); }},
      {"RequestJoin", "JoinController\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.join.RequestJoin(true); }},
      {"SetTestPage", "PresetController\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.presets.SetTestPage(true); }},
      {"CloseAudioDefaultsNotice", "AudioDefaultsNotice\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.audioNotice.CloseAudioDefaultsNotice(); }},
      {"TypeText", "TypingController\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.typing.TypeText("x"); }},
      {"PathChanged", "LinkMedium\\.cpp",
       [](StreamManager&, SessionFeatures& f) { f.medium.PathChanged({}); }},
      {"LogStats", "StreamManagerWatchdog\\.cpp",
       [](StreamManager& m, SessionFeatures&) { m.LogStats(); }},
      // A link event that writes what the HUD reads, as the link's other events do.
      {"OnAudioTransport", "StreamManagerSeams\\.cpp",
       [](StreamManager& m, SessionFeatures&) { m.OnAudioTransport("Broker"); }},
  };
  for (const Case& c : cases)
    EXPECT_DEATH(std::thread([&] { c.call(*manager, *features); }).join(),
                 std::string(c.file) + ":[0-9]+: " + c.name + ": called off the main thread")
        << c.name;
  features->options.SetStreamingMode(StreamingMode::quality); // on the main thread
  EXPECT_EQ(features->options.Mode(), StreamingMode::quality);
}

} // namespace
} // namespace Quorvane::Stream::Testing
