/*
 * Checks the path from raw counters to what is displayed. Tests set the figures of ingest, a fake
 * decoder and fake renderers, trigger a second's publishing through StreamManagerPeer, and compare
 * the input that reached the HUD sampler with the statistics snapshot. Time is moved by hand
 * before a publish, because rates and ages depend on the time passed between publishes. The later
 * tests cover the log lines and page read-outs, the screen functions, and how changes of the
 * status record reach its subscribers.
 */
#include "app/stream/session/ScreenFacts.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream {
namespace {
using Testing::ManagerFixture;

// Decodes nothing. Tests write its totals and fps directly, so the statistics can be checked
// without any video data.
struct CountingDecoder final : MonitorDecoder {
  bool Decode(std::span<const uint8_t>, uint32_t, uint32_t) override { return false; }
  bool IsHardware() const override { return true; }
  double DecodeFPS() const override { return fps; }
  double fps = 0;
};

class Stats : public ManagerFixture {
protected:
  // Monitor 1's ingest counters as the frame ingest would have kept them.
  void IngestCounters(uint64_t dropped) {
    auto& media = features->media;
    // The values are assigned and not added, so a second call replaces the first:
    // IngestCounters(2) followed by IngestCounters(6) looks like four more dropped frames. The
    // last arrival is put half a second before the present clock reading, which makes the expected
    // age 0.5 s.
    media.Count([&](MediaCounters& c) {
      c.wireFrames[1] = 10;
      c.wireBytes[1] = 5000;
      c.droppedByMon[1] = dropped;
      c.supersededByMon[1] = 1;
      c.keyframeReqByMon[1] = 3;
      c.lastArrival[1] = manager->NowSeconds() - 0.5;
    });
    {
      // The inner block ends before lanes.lock is taken, so this helper never holds the two locks
      // together.
      Platform::MutexLock lock(media.sequences.lock);
      media.sequences.pendingDecodes[1] = 4;
    }
    Platform::MutexLock lock(media.lanes.lock);
    media.lanes.decoders[1] = decoder;
  }
  // The lanes share this object with the test, so changing its totals later changes what the next
  // publish reads, with no need to install it again.
  std::shared_ptr<CountingDecoder> decoder = std::make_shared<CountingDecoder>();
};

// Stream 0 is present with default counters even before a frame has arrived, so readers of the
// sampler's input find an entry for the main monitor from the first publish.
TEST_F(Stats, ASessionWithoutFramesStillReportsMonitorZero) {
  ConnectUp(); // the sampler starts afresh and gets the first input
  EXPECT_EQ(hud.resets, 1);
  ASSERT_EQ(hud.inputs.size(), 1u);
  EXPECT_TRUE(hud.inputs[0].connected);
  EXPECT_EQ(hud.inputs[0].host, "m-1");
  EXPECT_EQ(hud.inputs[0].transport, "Broker/direct");
  const auto& streams = hud.inputs[0].streams;
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams.at(0), HudStreamCounters{});
}

// The numbers differ from field to field where possible, so that two mixed-up counters would show.
// Monitor 1 carries the load while monitor 0 has a renderer with zero counts.
TEST_F(Stats, CountersOfIngestDecodersAndRenderersReachTheSamplerAndTheSnapshot) {
  decoder->totalDecoded = 8;
  decoder->totalFailed = 1;
  decoder->lastDecodeTimeUs = 2500;
  decoder->fps = 29.5;
  renderers[0] = RendererCounters{0, 0, 0, "llvmpipe"};
  renderers[1] = RendererCounters{30, 7, 2, "other"};
  IngestCounters(2);
  Testing::StreamManagerPeer::PublishStats(*manager);
  const auto& in = hud.inputs.back();
  // The device name is taken from monitor 0, although monitor 1 is the one with frames.
  EXPECT_EQ(in.rendererName, "llvmpipe");
  ASSERT_EQ(in.streams.size(), 2u);
  const auto& c = in.streams.at(1);
  EXPECT_EQ(c.arrived, 10u);
  EXPECT_EQ(c.arrivedBytes, 5000u);
  EXPECT_EQ(c.decoded, 8u);
  EXPECT_EQ(c.drawn, 7u);
  EXPECT_EQ(c.decodeFail, 1u);
  // The ingest's dropped count arrives here as noIdr; it is the 2 given to IngestCounters.
  EXPECT_EQ(c.noIdr, 2u);
  EXPECT_EQ(c.superseded, 1u);
  EXPECT_EQ(c.noDrawable, 2u);
  EXPECT_EQ(c.keyframeReq, 3u);
  EXPECT_EQ(c.backlog, 4);
  // The decoder keeps microseconds: 2500 becomes 2.5 ms.
  EXPECT_DOUBLE_EQ(c.decodeTimeMs, 2.5);
  EXPECT_NEAR(c.lastFrameS, 0.5, 1e-9);
  const auto& s = features->statistics.Snapshot();
  EXPECT_EQ(s.presentedFrames, 7u);
  EXPECT_EQ(s.notPresentedFrames, 2u);
  EXPECT_EQ(s.totalDecoded, 8u);
  EXPECT_EQ(s.droppedFrames, 2u);
  EXPECT_EQ(s.supersededFrames, 1u);
  EXPECT_EQ(s.keyframeRequests, 3u);
  // framesReceived is the decoder's 8 and not the 10 frames from the wire, and framesDropped is
  // its single failure and not the ingest's 2, which is droppedFrames.
  EXPECT_EQ(s.framesReceived, 8u);
  EXPECT_EQ(s.framesDropped, 1u);
  EXPECT_DOUBLE_EQ(s.decodeTimeMs, 2.5);
  EXPECT_DOUBLE_EQ(s.renderFPS, 30);
  EXPECT_DOUBLE_EQ(s.decodeFPS, 29.5);
  EXPECT_EQ(s.pendingDepth, 4);
}

// The controller dates events on the monotonic clock and the HUD works on wall dates: each date
// reaches the HUD as the wall date of the same instant, so its ages are the real ones, whatever
// the wall clock reads.
TEST_F(Stats, TheHudsDatesAreWallDatesOfTheSameInstants) {
  clock.SetWallSeconds(1767225600.0);
  ConnectUp();
  clock.AdvanceSeconds(2);
  manager->OnStats(QuorvaneStats{});
  exec.RunPending();
  clock.AdvanceSeconds(0.5);
  Testing::StreamManagerPeer::PublishStats(*manager);
  const auto& in = hud.inputs.back();
  ASSERT_TRUE(in.hostStatsDate.has_value());
  ASSERT_TRUE(in.sessionStart.has_value());
  // The statistics came 2 s into the session and the publish half a second later, so their age is
  // 0.5 s and the session's is 2.5 s.
  EXPECT_NEAR(in.wall - *in.hostStatsDate, 0.5, 1e-6);
  EXPECT_NEAR(in.wall - *in.sessionStart, 2.5, 1e-6);
  // A wall-clock step moves the dates with it, never the ages.
  clock.SetWallSeconds(1767225600.0 + 86400);
  Testing::StreamManagerPeer::PublishStats(*manager);
  EXPECT_NEAR(hud.inputs.back().wall - *hud.inputs.back().hostStatsDate, 0.5, 1e-6);
}

// Rates are figures of the last seconds: once frames stop arriving and the machine's statistics
// stop coming, the decode, render and machine rates read 0, not the last value they had.
TEST_F(Stats, RatesGoToZeroWhenTheirCountsStopAndTheMachineFallsSilent) {
  ConnectUp();
  decoder->fps = 59.7;
  // The renderer's fields are its rate, frames presented, frames not presented and device name.
  renderers[1] = RendererCounters{59.9, 100, 0, ""};
  IngestCounters(0);
  QuorvaneStats stats;
  stats.encodeFps = 60;
  manager->OnStats(stats);
  exec.RunPending();
  // Two rounds with rising totals establish that frames are flowing; a rate counts while its total
  // keeps growing.
  for (uint64_t i = 1; i <= 2; ++i) {
    decoder->totalDecoded = 100 * i;
    renderers[1].presentedFrames = 100 * i;
    clock.AdvanceSeconds(1);
    Testing::StreamManagerPeer::PublishStats(*manager);
  }
  EXPECT_DOUBLE_EQ(features->statistics.Metrics().decodeFPS, 59.7);
  EXPECT_DOUBLE_EQ(features->statistics.Metrics().renderFPS, 59.9);
  EXPECT_GT(features->statistics.Metrics().serverEncodeFPS, 0);
  // The machine stops: nothing more is decoded or drawn, and no statistics come.
  for (int i = 0; i < 5; ++i) {
    // The decoder and renderer still claim 59.7 and 59.9 during these seconds. The zeros below
    // come from totals that stand still and from the machine's silence, not from the sources
    // themselves. The test checks the state after five seconds and leaves open in which of them
    // the rates fell.
    clock.AdvanceSeconds(1);
    Testing::StreamManagerPeer::PublishStats(*manager);
  }
  EXPECT_EQ(features->statistics.Metrics().decodeFPS, 0);
  EXPECT_EQ(features->statistics.Metrics().renderFPS, 0);
  EXPECT_EQ(features->statistics.Metrics().serverEncodeFPS, 0);
  EXPECT_EQ(features->statistics.Snapshot().serverEncodeFPS, 0);
}

// The unshown rate is the growth of a monitor's total since the previous publish, divided by the
// seconds between them. Superseded and not-presented counts stay the same throughout, so the
// changes come from the dropped count alone.
TEST_F(Stats, UnshownFramesPerSecondAndAFallingTotal) {
  ConnectUp(); // the timers' start publishes once and begins the unshown window
  renderers[1] = RendererCounters{30, 7, 2, ""};
  IngestCounters(2);
  clock.AdvanceSeconds(1);
  // Without an earlier entry to subtract from, the first figure is 0; counting the total from zero
  // would show a burst that did not happen in this second.
  Testing::StreamManagerPeer::PublishStats(*manager); // monitor 1 has no earlier entry: 0
  EXPECT_EQ(features->statistics.Snapshot().unshownPerSec, 0u);
  IngestCounters(6); // four more frames dropped waiting for a key frame
  clock.AdvanceSeconds(2);
  Testing::StreamManagerPeer::PublishStats(*manager);
  // Four more frames over 2 s make 2 per second.
  EXPECT_EQ(features->statistics.Snapshot().unshownPerSec, 2u);
  EXPECT_EQ(hud.inputs.back().streams.at(1).unshownPerSec, 2u);
  // The total goes from 6 dropped to none. The difference must end at 0, as an unsigned
  // subtraction would wrap to a huge number.
  IngestCounters(0); // the count fell: nothing unshown this second
  clock.AdvanceSeconds(1);
  Testing::StreamManagerPeer::PublishStats(*manager);
  EXPECT_EQ(features->statistics.Snapshot().unshownPerSec, 0u);
}

// The windows draw the HUD from the sampler when told a second was published: opening, switching
// or closing it publishes at once, and each second feeds the sampler whether it is open or not.
TEST_F(Stats, EveryHudChangeAndEverySecondFeedTheSamplerAndTellTheListener) {
  size_t told = 0;
  features->statistics.OnPublished([&] { ++told; });
  struct Row {
    const char* name;
    std::optional<StreamManager::HudMode> mode; // none: a second's publishing, no change
  };
  for (const Row& r :
       {Row{"closed second", std::nullopt}, Row{"open developer", StreamManager::HudMode::dev},
        Row{"open second", std::nullopt}, Row{"switch to simple", StreamManager::HudMode::simple},
        Row{"close", StreamManager::HudMode::off}, Row{"closed again", std::nullopt}}) {
    // Counts are compared with those just before each step, so a row depends on its own effect and
    // not on how often earlier steps published.
    const size_t pushed = hud.inputs.size(), toldBefore = told;
    if (r.mode)
      manager->SetHudMode(*r.mode);
    else
      Testing::StreamManagerPeer::PublishStats(*manager);
    // Exactly one push per step: a mode change publishes by itself, and a double publish would
    // fail as well as a missing one.
    EXPECT_EQ(hud.inputs.size(), pushed + 1) << r.name;
    EXPECT_EQ(told, toldBefore + 1) << r.name; // told even when the snapshot is unchanged
  }
}

// The same sample is logged first with one stream and then with two. LogStats writes its own line
// first, so with two monitors three lines are expected and the per-monitor ones start at lines[1].
TEST_F(Stats, PerMonitorLogLinesOnlyWithTwoOrMoreMonitors) {
  ConnectUp();
  HudSample sample;
  sample.valid = true;
  HudStreamSample a;
  a.arrivedFps = 59.96;
  a.decodedFps = 59.5;
  a.shownFps = 58;
  a.arrivedBps = 12345678;
  a.lastFrameS = 0.04;
  a.backlog = 255;
  a.notShownPerSec = 2;
  a.decodeFailPerSec = 1;
  a.noIdrPerSec = 0;
  a.supersededPerSec = 1;
  a.noDrawablePerSec = 0;
  a.keyframeReqPerMin = 6;
  sample.streams[0] = a;
  hud.sample = sample;
  lines.clear();
  manager->LogStats();
  EXPECT_EQ(LoggedCount("[Stats] mon"), 0u);
  HudStreamSample b;
  b.backlog = 3;
  sample.streams[1] = b;
  // hud.sample holds a copy, so the stream added to sample has to be assigned again before it is
  // seen.
  hud.sample = sample;
  lines.clear();
  manager->LogStats();
  ASSERT_EQ(lines.size(), 3u);
  // Traces the formatting: 59.96 rounds to 60.0, 12345678 bit/s to 12.35Mbps, an age of 0.04 to
  // 0.0, and the backlog of 255 is written as 0.
  EXPECT_EQ(lines[1], "[Stats] mon0 arrived=60.0fps decode=59.5fps render=58.0fps "
                      "bitrate=12.35Mbps age=0.0s backlog=0 unshown=2/s(fail=1 nokey=0 "
                      "superseded=1 nodrawable=0) kfreq=6/min");
  EXPECT_EQ(lines[2], "[Stats] mon1 arrived=0.0fps decode=0.0fps render=0.0fps bitrate=0.00Mbps "
                      "age=0.0s backlog=3 unshown=0/s(fail=0 nokey=0 superseded=0 nodrawable=0) "
                      "kfreq=0/min");
}

TEST_F(Stats, ReadOutsOfThePageStatisticsRequest) {
  Testing::StreamManagerPeer::LatencyHistory(*manager) = {{13, 4.1}, {20, 4.104999}, {7, 0.125}};
  const auto view = features->statistics.LatencyHistory();
  EXPECT_EQ(view.rtt, (std::vector<int>{13, 20, 7}));
  // 4.104999 is cut to 4.1 by rounding to hundredths, while the half in 0.125 goes up to 0.13.
  EXPECT_EQ(view.mbps, (std::vector<double>{4.1, 4.1, 0.13}));

  Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = 12.5;
  Testing::StreamManagerPeer::PublishStats(*manager);
  Testing::StreamManagerPeer::RecordLatencySample(*manager);
  // The round-trip time is kept in whole milliseconds, and 12.5 is rounded up to 13.
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).back().first, 13);

  // Without a session there is no client to ask, so the label is empty.
  EXPECT_EQ(features->statistics.TransportEndpointLabel(), "");
  auto& link = ConnectUp();
  link.endpoint = "203.0.113.9:443";
  EXPECT_EQ(features->statistics.TransportEndpointLabel(), "203.0.113.9:443");
  link.relay = "relay-fra";
  // The endpoint is still set; the relay's name wins over it.
  EXPECT_EQ(features->statistics.TransportEndpointLabel(), "relay-fra");

  // No sample has been taken yet, which gives an empty list and not a row of zeros.
  EXPECT_TRUE(features->statistics.SamplesByMonitor().empty());
  HudSample sample;
  HudStreamSample x;
  x.arrivedFps = 59.5;
  x.decodedFps = 30.49;
  x.shownFps = 0.5;
  x.arrivedBps = 4'104'999;
  sample.streams[0] = x;
  sample.streams[2] = HudStreamSample{};
  hud.sample = sample;
  // The arrival supplies the geometry of monitor 0. Monitor 2 is in the sample without ever having
  // had a frame, so its size is shown as a dash.
  manager->NoteFrameArrival(FrameArrival{0, 1920, 1080, 0});
  const auto monitors = features->statistics.SamplesByMonitor();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].id, 0);
  // Rates become whole numbers with halves going up: 59.5 gives 60, 30.49 gives 30 and 0.5 gives
  // 1.
  EXPECT_EQ(monitors[0].arrivedFps, 60);
  EXPECT_EQ(monitors[0].decodeFps, 30);
  EXPECT_EQ(monitors[0].renderFps, 1);
  EXPECT_DOUBLE_EQ(monitors[0].mbps, 4.1);
  EXPECT_EQ(monitors[0].size, "1920 \u00d7 1080");
  EXPECT_EQ(monitors[1].size, "\u2014");
}

// Each sample's time equals its index, so the first and last entries tell directly which ones were
// kept.
TEST_F(Stats, LatencyHistoryDropsTheOldestPastSixHundred) {
  Testing::StreamManagerPeer::PublishStats(*manager);
  for (int i = 0; i < 600; ++i) {
    Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = i;
    Testing::StreamManagerPeer::PublishStats(*manager);
    Testing::StreamManagerPeer::RecordLatencySample(*manager);
  }
  // After 600 samples, 0 to 599, the history is exactly full and nothing has been dropped. The
  // next one, 600, pushes out the 0, leaving 1 to 600.
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).front().first, 0);
  Testing::StreamManagerPeer::Metrics(*manager).networkLatencyMs = 600;
  Testing::StreamManagerPeer::PublishStats(*manager);
  Testing::StreamManagerPeer::RecordLatencySample(*manager);
  ASSERT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).size(), 600u);
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).front().first, 1);
  EXPECT_EQ(Testing::StreamManagerPeer::LatencyHistory(*manager).back().first, 600);
}

using Screens = ManagerFixture;

Platform::Screen At(double x, double y, double w, double h, double scale, int hz) {
  Platform::Screen s;
  s.frame = {x, y, w, h};
  s.scale = scale;
  s.refreshHz = hz;
  return s;
}

// Calls the free functions of ScreenFacts.h on the fixture's screen provider, so no session is
// involved.
TEST_F(Screens, OrderRefreshRateAndSignature) {
  struct Row {
    std::vector<Platform::Screen> screens;
    std::vector<double> orderX; // the screens' x in the order given back
    uint16_t refresh;
    std::string signature;
  };
  // In the first row the screen at the origin comes second: the order puts it first, while the
  // signature keeps the provider's order. Its neighbour's 120 Hz is capped, so the refresh is 60.
  const std::vector<Row> rows = {
      {{At(-1920, 0, 1920, 1080, 1, 120), At(0, 0, 2560, 1440, 2, 60)},
       {0, -1920},
       60,
       "-1920,0 1920x1080@1/120|0,0 2560x1440@2/60"},
      {{At(10, 0, 800, 600, 1.25, 30)}, {10}, 30, "10,0 800x600@1.25/30"},
      {{At(1920, 0, 1920, 1080, 1, 60), At(-1920, 0, 1920, 1080, 1, 144)},
       {1920, -1920}, // none at the origin: unchanged
       60,
       "1920,0 1920x1080@1/60|-1920,0 1920x1080@1/144"},
      {{At(0, 0, 1280, 720, 1, 0)}, {0}, 60, "0,0 1280x720@1/0"}, // no rate: 60 Hz
      // Fractional points: whole ones, halves away from zero.
      {{At(-0.5, 0, 1279.5, 720, 1.5, 60)}, {-0.5}, 60, "-1,0 1280x720@1.5/60"},
      {{}, {}, 60, ""},
  };
  for (const auto& r : rows) {
    screens.screens = r.screens;
    std::vector<double> xs;
    for (const auto& s : OrderedScreens(screens))
      xs.push_back(s.frame.x);
    EXPECT_EQ(xs, r.orderX) << r.signature;
    EXPECT_EQ(PreferredRefreshRate(screens), r.refresh) << r.signature;
    EXPECT_EQ(ScreenSignature(screens), r.signature);
  }
}

} // namespace
} // namespace Quorvane::Stream

namespace Quorvane::Stream {
namespace {

using Published = Testing::ManagerFixture;

// Subscribers see the current value first and then each change, in order. Published names the
// fixture in this namespace, so the template further down has to be written Stream::Published.
TEST_F(Published, ViewsSeeEveryChangeOfTheStatusFields) {
  ConnectUp();
  std::vector<bool> rebooting;
  std::vector<std::optional<std::string>> status;
  std::vector<std::pair<uint16_t, uint16_t>> resolution;
  using Testing::WatchStatusField;
  auto a = WatchStatusField(*manager, &SessionStatus::hostRebooting, rebooting);
  auto b = WatchStatusField(*manager, &SessionStatus::clipboardStatus, status);
  auto c = WatchStatusField(*manager, &SessionStatus::serverResolution, resolution);
  exec.RunPending(); // the current values first
  manager->OnCommand({12, 0, 0, 0});
  // 0x41 is the character code of A, which the message below names.
  manager->OnCommand({20, 0x41, 0, 0});
  QuorvaneStats stats;
  stats.width = 2560;
  stats.height = 1440;
  manager->OnStats(stats);
  exec.RunPending();
  // The 4 s let the line's own timer clear it before the session ends, so the empty third entry is
  // there by the time Disconnect runs.
  exec.Advance(std::chrono::milliseconds(4000)); // the status line clears itself
  manager->Disconnect();
  exec.RunPending();
  // Command 12 sets the flag and the end of the session takes it back.
  EXPECT_EQ(rebooting, (std::vector<bool>{false, true, false}));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[1].value_or(""), "The host keyboard layout has no key for A");
  EXPECT_FALSE(status[2].has_value());
  EXPECT_EQ(resolution.back(), (std::pair<uint16_t, uint16_t>{2560, 1440}));
  EXPECT_FALSE(manager->CurrentStatus().hostRebooting);
  // Unlike the rebooting flag, the last known resolution survives the disconnect.
  EXPECT_EQ(manager->CurrentStatus().serverResolution.first, 2560);
  EXPECT_EQ(features->join.ConnectedDevices(), 1);
  // A controller's published field still reads like the plain value.
  Stream::Published<std::optional<std::string>> line{std::string("abc")};
  EXPECT_EQ(line->size(), 3u); // an optional's arrow reaches its value
  EXPECT_EQ(*line, "abc");
}

// Writing equal values must not wake the subscribers. The test takes the count after a first real
// change and then repeats the same input twice.
TEST_F(Published, TheStatusRecordIsToldOnlyWhenItChanges) {
  ConnectUp();
  std::vector<uint16_t> quality;
  std::vector<bool> stale;
  size_t records = 0;
  auto a = Testing::WatchStatusField(*manager, &SessionStatus::serverQuality, quality);
  auto b = Testing::WatchStatusField(*manager, &SessionStatus::pictureStale, stale);
  auto all = manager->StatusValue().Subscribe([&](const SessionStatus&) { ++records; });
  QuorvaneStats stats;
  stats.quality = 50;
  manager->OnStats(stats);
  exec.RunPending();
  const size_t afterFirstStats = records;
  for (int i = 0; i < 2; ++i)
    manager->OnStats(stats);
  exec.RunPending();
  EXPECT_EQ(records, afterFirstStats) << "the same figures again are no new record";
  FrameArrival frame;
  manager->NoteFrameArrival(frame);
  exec.RunPending();
  // The first frame may change the record, so the baseline is taken after it; what is tested is
  // that its repeats add nothing.
  const size_t afterFirstFrame = records;
  for (int i = 0; i < 2; ++i)
    manager->NoteFrameArrival(frame);
  exec.RunPending();
  EXPECT_EQ(records, afterFirstFrame) << "the same frame facts again are no new record";
  // 80 is the value held at subscription and 50 the one reported. Three reports of 50 leave a
  // single entry.
  EXPECT_EQ(quality, (std::vector<uint16_t>{80, 50}));
  EXPECT_EQ(stale, std::vector<bool>{false});
}

TEST_F(Published, AFrameCarriesTheCodecAndColourFormat) {
  ConnectUp();
  FrameArrival frame{0, 1920, 1080, VideoFlags::hevc | VideoFlags::chroma444 | VideoFlags::hdr10};
  manager->NoteFrameArrival(frame);
  EXPECT_EQ(manager->CurrentStatus().serverCodec, 1);
  EXPECT_TRUE(manager->CurrentStatus().serverChroma444);
  // The HDR10 flag does not set the 10-bit one: each status field follows its own flag in the
  // frame.
  EXPECT_FALSE(manager->CurrentStatus().serverTenBit);
  EXPECT_TRUE(manager->CurrentStatus().serverHdr10);
  // Once a frame has confirmed the codec, the layout no longer changes it.
  QuorvaneMonitorLayout layout;
  // The layout names codec 0 against the frame's 1. The frame is what actually arrived, so its
  // codec stays and no change is logged.
  layout.activeCodec = 0;
  manager->OnMonitorLayout({}, layout);
  exec.RunPending();
  EXPECT_EQ(manager->CurrentStatus().serverCodec, 1);
  EXPECT_EQ(LoggedCount("[StreamManager] Server codec changed to "), 0u);
}

} // namespace
} // namespace Quorvane::Stream
