// The player's schedule, drops, rebuilds and retries on a fake output and a fake clock.
#include "app/channels/AudioPlayer.h"
#include "app/channels/OpusTestTone.h"
#include "platform/audio/testing/FakeAudioOutput.h"
#include "platform/core/testing/FakeClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quorvane::Channels {
namespace {

using Platform::FakeAudioOutput;

struct PlayerRig {
  Platform::FakeClock clock;
  std::shared_ptr<FakeAudioOutput::Shared> out = std::make_shared<FakeAudioOutput::Shared>();
  std::vector<std::string> logs;
  std::shared_ptr<AudioPlayer> player;
  Testing::OpusTone stereo{1000, 2, 20};
  Testing::OpusTone mono{1000, 1, 10};
  Testing::OpusTone shortStereo{1000, 2, 10};

  PlayerRig() {
    AudioPlayerEnvironment env{
        .makeOutput = [this] { return std::make_unique<FakeAudioOutput>(out); },
        .clock = &clock,
        .log = [this](std::string_view l) { logs.emplace_back(l); }};
    player = AudioPlayer::Create(env);
  }
  void Stereo(int count = 1) {
    for (int i = 0; i < count; ++i)
      player->Enqueue(stereo.Next(), 2, 20);
  }
  void ShortStereo(int count = 1) {
    for (int i = 0; i < count; ++i)
      player->Enqueue(shortStereo.Next(), 2, 10);
  }
  // The output takes its opening fill and then reads: the first packet waits for that, the
  // second finds it reading and both are scheduled; then it plays a second at the machine's pace,
  // which ends the start. Left with nothing ahead, at the position.
  void BeginReading() {
    player->Start(2);
    out->renderPosition = 1;
    Stereo();
    out->renderPosition = 2;
    Stereo();
    for (int i = 0; i < 50; ++i) {
      out->renderPosition = out->scheduled.back().first;
      clock.Advance(std::chrono::milliseconds(20));
      Stereo();
    }
    out->renderPosition = out->scheduled.back().first + 960;
    out->scheduled.clear();
  }
  size_t CountLogs(const std::string& part) const {
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
};

TEST(AudioPlayer, StartsWithThePacketsChannelsAndSchedulesBackToBack) {
  PlayerRig rig;
  rig.player->Start(2);
  EXPECT_EQ(rig.logs.at(0), "[AudioPlayer] Started: 48000.0Hz, 2ch, Opus decoder ready");
  rig.Stereo(3);
  EXPECT_EQ(rig.out->scheduled,
            (std::vector<std::pair<int64_t, size_t>>{{0, 960}, {960, 960}, {1920, 960}}));
}

TEST(AudioPlayer, ABurstSchedulesElevenPacketsAndDropsTheTwelfth) {
  PlayerRig rig;
  rig.BeginReading(); // the output has begun and stands still
  const int64_t at = rig.out->renderPosition;
  rig.Stereo(12);
  ASSERT_EQ(rig.out->scheduled.size(), 11u);
  EXPECT_EQ(rig.out->scheduled.back().first, at + 9600);
  EXPECT_EQ(rig.player->GetCounters().dropped, 1u);
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] Dropped audio buffer (queue cap hit, dropped=1)"), 1u);
}

// A new output takes its opening fill and may then read nothing for a while (the sound server's
// sink finishing a block), while the packets that waited behind its start come at once. Until it
// reads, only the newest sound is kept (one packet, 10 ms at least): nothing overflows the cap,
// the held sound plays at the position the moment the output reads, and the packets that follow
// play on behind it without a drop. A new start holds again.
TEST(AudioPlayer, UntilANewOutputReadsOnlyItsNewestSoundIsHeldAndNoneDropped) {
  const struct {
    int packetMs;
    size_t packets; // that came while the output had not read
  } cases[] = {{20, 30}, {10, 60}, {20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packetMs) + " ms x " + std::to_string(c.packets));
    PlayerRig rig;
    const int64_t frames = 48 * c.packetMs;
    auto packet = [&] { c.packetMs == 10 ? rig.ShortStereo() : rig.Stereo(); };
    for (int session = 1; session <= 2; ++session) {
      SCOPED_TRACE("start " + std::to_string(session));
      rig.player->Start(2);
      rig.out->scheduled.clear();
      const auto before = rig.player->GetCounters();
      rig.out->renderPosition += 720; // the opening fill, then it stands
      for (size_t i = 0; i < c.packets; ++i)
        packet();
      EXPECT_TRUE(rig.out->scheduled.empty());
      EXPECT_EQ(rig.player->GetCounters().skippedAtStart - before.skippedAtStart, c.packets - 1);
      rig.out->renderPosition += 240; // it reads
      const int64_t at = rig.out->renderPosition;
      packet();
      ASSERT_EQ(rig.out->scheduled.size(), 2u);
      EXPECT_EQ(rig.out->scheduled[0], (std::pair<int64_t, size_t>{at, frames}));
      EXPECT_EQ(rig.out->scheduled[1].first, at + frames);
      // Told once a start, with that start's count.
      EXPECT_EQ(rig.CountLogs("held meanwhile (skipped=" + std::to_string(c.packets - 1) + ")"),
                c.packets > 1 ? static_cast<size_t>(session) : 0u);
      for (int i = 0; i < 100; ++i) {
        rig.out->renderPosition += frames;
        rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
        packet();
      }
      EXPECT_EQ(rig.out->scheduled.size(), 102u);
      EXPECT_EQ(rig.player->GetCounters().dropped, before.dropped);
      rig.player->Stop();
    }
  }
}

// As the output begins to read, the packets that waited behind its start on the audio lane come
// at once (a loaded machine holds the lane up too, and the burst grows), and on a loaded machine
// the new output then reads by fits: it stands still again for longer than the cap lasts while
// packets come at the machine's pace. All that is the start's wait: none of it overflows the cap,
// only the newest sound is kept, and the packets that come while the output plays go out with no
// more than two packets ahead and no drop, neither at the cap nor as a trim later.
TEST(AudioPlayer, ANewOutputsBacklogAndFitsNeverOverflowTheCap) {
  const struct {
    int packetMs;
    size_t backlog;     // packets that come at once after the one that found the output reading
    size_t standsStill; // packets that come at pace while it stands still again, 0.2 s in
  } cases[] = {{20, 20, 15}, {10, 40, 30}, {20, 3, 0}, {20, 0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packetMs) + " ms x " + std::to_string(c.backlog) + ", " +
                 std::to_string(c.standsStill));
    PlayerRig rig;
    const int64_t frames = 48 * c.packetMs;
    auto packet = [&] { c.packetMs == 10 ? rig.ShortStereo() : rig.Stereo(); };
    rig.player->Start(2);
    rig.out->renderPosition = 720; // the opening fill
    packet();
    rig.out->renderPosition += 240; // it reads
    const int64_t at = rig.out->renderPosition;
    for (size_t i = 0; i <= c.backlog; ++i)
      packet();
    EXPECT_LE(rig.out->scheduled.back().first + frames - at, 2 * frames);
    auto atPace = [&](int count) {
      for (int i = 0; i < count; ++i) {
        rig.out->renderPosition += frames;
        rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
        packet();
        const auto& last = rig.out->scheduled.back();
        ASSERT_LE(last.first + int64_t(last.second) - rig.out->renderPosition, 2 * frames)
            << "packet " << i;
      }
    };
    atPace(200 / c.packetMs);
    for (size_t i = 0; i < c.standsStill; ++i) {
      rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
      packet();
    }
    atPace(3000 / c.packetMs); // three seconds: a standing surplus would be trimmed by then
    EXPECT_EQ(rig.player->GetCounters().dropped, 0u);
    const bool skipped = c.backlog > 0 || c.standsStill > 0;
    EXPECT_EQ(rig.player->GetCounters().skippedAtStart > 0, skipped);
    EXPECT_EQ(rig.CountLogs("Output keeps pace; sound that stood in line meanwhile was superseded"),
              skipped ? 1u : 0u);
    // Back to back from the start's first read, no gap and no overlap.
    int64_t next = at;
    for (const auto& [time, length] : rig.out->scheduled) {
      EXPECT_EQ(time, next);
      next = time + int64_t(length);
    }
  }
}

// A sink that starts slowly on a loaded machine: it takes its opening fill, stands still half a
// second, then reads by fits well past its first second: each fit it stands still while the
// packets come at the machine's pace, and as it catches up the lane hands over the packets that
// waited behind it in one burst. None of it overflows the cap while the output has not yet kept
// pace for a second, and the sound plays back to back from the first read. Once it keeps pace,
// the steady bound holds again: a burst on an output that stands still is cut at the cap.
TEST(AudioPlayer, ASlowStartingOutputsFitsAndBurstsNeverOverflowTheCap) {
  const struct {
    int packetMs;
    int fitEveryMs;   // at pace between fits
    int standsMs;     // each fit
    int burstPackets; // that come at once as it catches up
    int fits;
  } cases[] = {{20, 900, 300, 6, 3},
               {20, 700, 250, 20, 5},
               {10, 900, 400, 30, 4},
               {20, 300, 1200, 1, 2}}; // a second and more read in one jump is no pace
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packetMs) + " ms packets, fits of " + std::to_string(c.standsMs) +
                 " ms every " + std::to_string(c.fitEveryMs) + " ms");
    PlayerRig rig;
    const int64_t frames = 48 * c.packetMs;
    // Until it keeps pace, what comes plays from the right point: never more than two packets
    // ahead of the output, whatever waited behind it.
    int64_t mostAhead = 0;
    auto packet = [&] {
      c.packetMs == 10 ? rig.ShortStereo() : rig.Stereo();
      if (!rig.out->scheduled.empty()) {
        const auto& [time, length] = rig.out->scheduled.back();
        mostAhead = std::max(mostAhead, time + int64_t(length) - rig.out->renderPosition);
      }
    };
    auto standing = [&](int ms) {
      for (int i = 0; i < ms / c.packetMs; ++i) {
        rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
        packet();
      }
    };
    auto atPace = [&](int ms) {
      for (int i = 0; i < ms / c.packetMs; ++i) {
        rig.out->renderPosition += frames;
        rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
        packet();
      }
    };
    rig.player->Start(2);
    rig.out->renderPosition = 720; // the opening fill
    standing(500);
    rig.out->renderPosition += 240; // it reads
    const int64_t at = rig.out->renderPosition;
    packet();
    for (int fit = 0; fit < c.fits; ++fit) {
      atPace(c.fitEveryMs);
      standing(c.standsMs);
      rig.out->renderPosition += 48 * c.standsMs; // catches up at once
      for (int i = 0; i < c.burstPackets; ++i)
        packet();
    }
    EXPECT_EQ(rig.player->GetCounters().dropped, 0u);
    EXPECT_EQ(rig.CountLogs("queue cap hit"), 0u);
    EXPECT_GT(rig.player->GetCounters().skippedAtStart, 0u);
    EXPECT_LE(mostAhead, 2 * frames);
    atPace(1500);
    EXPECT_EQ(rig.CountLogs("Output keeps pace; sound that stood in line meanwhile was superseded"),
              1u);
    // In order from the first read on, each sound after the last: a fit's gap is the output's
    // own catching up, never sound played twice or out of turn.
    int64_t next = at;
    EXPECT_EQ(rig.out->scheduled.front().first, at);
    for (const auto& [time, length] : rig.out->scheduled) {
      ASSERT_GE(time, next);
      next = time + int64_t(length);
    }
    packet();
    for (int i = 0; i < 9600 / frames + 1; ++i)
      packet();
    EXPECT_GT(rig.player->GetCounters().droppedAtCap, 0u) << "the steady bound";
  }
}

// An output that never keeps pace (a machine loaded for good) gets the steady rules ten seconds
// after it began to read, told once: the start's hold does not stand in for the latency bound.
TEST(AudioPlayer, AnOutputThatNeverKeepsPaceGetsTheSteadyBoundAfterTenSeconds) {
  PlayerRig rig;
  rig.player->Start(2);
  rig.out->renderPosition = 720;
  rig.Stereo();
  rig.out->renderPosition += 240; // it reads
  for (int ms = 0; ms < 10200; ms += 20) {
    if (ms % 500 < 250) // reads half the time, catching up at once
      rig.out->renderPosition += ms % 500 == 0 ? 960 * 13 : 960;
    rig.clock.Advance(std::chrono::milliseconds(20));
    rig.Stereo();
  }
  EXPECT_EQ(rig.player->GetCounters().droppedAtCap, 0u);
  rig.Stereo(12); // standing still
  EXPECT_GT(rig.player->GetCounters().droppedAtCap, 0u);
  EXPECT_EQ(
      rig.CountLogs("[AudioPlayer] Output still reads by fits 10 s after it began; the steady "
                    "limits apply from now on"),
      1u);
}

TEST(AudioPlayer, AfterAGapTheNextPacketPlaysAtTheRenderPosition) {
  PlayerRig rig;
  rig.BeginReading();
  rig.Stereo(2);
  const int64_t far = rig.out->renderPosition += 50000; // far past what was scheduled
  rig.Stereo(1);
  EXPECT_EQ(rig.out->scheduled.back().first, far);
}

// The output stood still while packets came, then plays at their pace: the 200 ms they filled
// would lag the sound for good. Once the surplus has lasted a second the next packets are dropped
// until 20 ms remain; a short surplus (a burst) is left alone.
TEST(AudioPlayer, AStandingSurplusIsTrimmedToTwentyMilliseconds) {
  PlayerRig rig;
  rig.BeginReading();
  rig.Stereo(11); // fills the cap while the position stands
  const size_t filled = rig.out->scheduled.size();
  auto ahead = [&] { return rig.out->scheduled.back().first + 960 - rig.out->renderPosition; };
  // Half a second at the packets' pace: nothing is dropped yet.
  for (int i = 0; i < 25; ++i) {
    rig.out->renderPosition += 960;
    rig.clock.Advance(std::chrono::milliseconds(20));
    rig.Stereo(1);
  }
  EXPECT_EQ(rig.out->scheduled.size(), filled + 25);
  EXPECT_GT(ahead(), 9000);
  for (int i = 0; i < 60; ++i) {
    rig.out->renderPosition += 960;
    rig.clock.Advance(std::chrono::milliseconds(20));
    rig.Stereo(1);
  }
  EXPECT_LE(ahead(), std::max<int64_t>(AudioPlayer::kSteadyAheadFrames, 960) + 960);
  EXPECT_GE(ahead(), 960);
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] Dropped audio buffer (latency trim, dropped=1)"), 1u);
  // Once trimmed it plays on without further drops.
  const uint64_t dropped = rig.player->GetCounters().dropped;
  for (int i = 0; i < 100; ++i) {
    rig.out->renderPosition += 960;
    rig.clock.Advance(std::chrono::milliseconds(20));
    rig.Stereo(1);
  }
  EXPECT_EQ(rig.player->GetCounters().dropped, dropped);
}

// A standing surplus is trimmed to one packet, 10 ms at least, never below one packet: with 10 ms
// packets the sound lagged a bare stream by up to 20 ms after every burst, and a dropped 20 ms
// packet must not leave the output short.
TEST(AudioPlayer, AStandingSurplusIsTrimmedToOnePacket) {
  const struct {
    int packetMs;
    int64_t keptFrames;
  } cases[] = {{10, 480}, {20, 960}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packetMs);
    PlayerRig rig;
    rig.BeginReading();
    auto packet = [&] { c.packetMs == 10 ? rig.ShortStereo() : rig.Stereo(); };
    for (int i = 0; i < 200 / c.packetMs; ++i)
      packet(); // 200 ms while the position stands
    const int64_t frames = 48 * c.packetMs;
    // What is scheduled ahead of the output as each packet comes.
    auto ahead = [&] { return rig.out->scheduled.back().first + frames - rig.out->renderPosition; };
    int64_t least = INT64_MAX;
    for (int i = 0; i < 3000 / c.packetMs; ++i) {
      rig.out->renderPosition += frames;
      rig.clock.Advance(std::chrono::milliseconds(c.packetMs));
      least = std::min(least, ahead());
      packet();
    }
    rig.out->renderPosition += frames;
    EXPECT_LE(ahead(), c.keptFrames);
    EXPECT_GT(least, 0) << "the output never ran short";
  }
}

// The output ran dry because the packets came late; they then arrive together. Played, they would
// lag the sound by the whole stall: past 20 ms ahead they are dropped at once. A burst later on,
// or right after the start (the test above), waits for the second as before.
TEST(AudioPlayer, ALateBurstAfterTheOutputRanDryIsTrimmedAtOnce) {
  PlayerRig rig;
  rig.BeginReading();
  rig.Stereo(2);
  const int64_t far = rig.out->renderPosition += 50000; // the schedule ran out long ago
  rig.Stereo(6);
  ASSERT_EQ(rig.out->scheduled.size(), 4u);
  EXPECT_EQ(rig.out->scheduled[2].first, far);
  EXPECT_EQ(rig.out->scheduled[3].first, far + 960);
  EXPECT_EQ(rig.player->GetCounters().dropped, 4u);
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] Dropped audio buffer (latency trim, dropped=1)"), 1u);
  // At the packets' pace it plays on without drops, and a burst half a second later is left
  // alone until it has lasted a second.
  for (int i = 0; i < 25; ++i) {
    rig.out->renderPosition += 960;
    rig.clock.Advance(std::chrono::milliseconds(20));
    rig.Stereo(1);
  }
  rig.Stereo(5);
  EXPECT_EQ(rig.player->GetCounters().dropped, 4u);
}

TEST(AudioPlayer, FailedStartsAreRetriedAfterTwoFourEightAndTenSeconds) {
  PlayerRig rig;
  rig.out->startFailures = {"no sink", "no sink", "no sink", "no sink", "no sink"};
  rig.player->Start(2);
  std::vector<double> startTimes;
  int starts = rig.out->starts;
  for (int tick = 1; tick <= 700; ++tick) { // 35 s of 50 ms packets
    rig.clock.Advance(std::chrono::milliseconds(50));
    rig.Stereo();
    if (rig.out->starts != starts) {
      starts = rig.out->starts;
      startTimes.push_back(tick * 0.05);
    }
  }
  ASSERT_EQ(startTimes.size(), 5u);
  std::vector<double> gaps = {startTimes[0]};
  for (size_t i = 1; i < startTimes.size(); ++i)
    gaps.push_back(startTimes[i] - startTimes[i - 1]);
  std::vector<double> expected = {2, 4, 8, 10, 10};
  for (size_t i = 0; i < gaps.size(); ++i)
    EXPECT_NEAR(gaps[i], expected[i], 0.051) << i;
  EXPECT_TRUE(rig.player->IsPlaying());
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] Failed to start (no sink) — retrying"), 5u);
}

TEST(AudioPlayer, ChannelCountsOtherThanOneOrTwoNeverStopPlayback) {
  PlayerRig rig;
  rig.player->Start(3); // the first packet said 3
  EXPECT_FALSE(rig.player->IsPlaying());
  rig.player->Enqueue(rig.stereo.Next(), 3, 20);
  rig.player->Enqueue(rig.mono.Next(), 1, 10); // switches even though nothing plays
  EXPECT_TRUE(rig.player->IsPlaying());
  EXPECT_EQ(rig.player->CurrentChannels(), 1);
  rig.player->Enqueue(rig.mono.Next(), 1, 10);
  rig.player->Enqueue(rig.mono.Next(), 0, 10);
  rig.player->Enqueue(rig.mono.Next(), 1, 10);
  EXPECT_EQ(rig.out->scheduled.size(), 2u);
  EXPECT_EQ(rig.out->lastChannels, 1);
}

TEST(AudioPlayer, AChannelSwitchRestartsAndDiscardsThatPacket) {
  PlayerRig rig;
  rig.player->Start(2);
  rig.Stereo();
  rig.player->Enqueue(rig.mono.Next(), 1, 10);
  EXPECT_EQ(rig.out->scheduled.size(), 1u);
  rig.player->Enqueue(rig.mono.Next(), 1, 10);
  EXPECT_EQ(rig.out->scheduled.back(), (std::pair<int64_t, size_t>{0, 480}));
  EXPECT_EQ(rig.out->starts, 2);
}

TEST(AudioPlayer, PacketsDecodeWhateverTheirHeaderSaysTheyLast) {
  PlayerRig rig;
  rig.player->Start(2);
  rig.player->Enqueue(rig.stereo.Next(), 2, 0);  // 20 ms said to be 0 ms
  rig.player->Enqueue(rig.stereo.Next(), 2, 10); // 20 ms said to be 10 ms
  EXPECT_EQ(rig.out->scheduled, (std::vector<std::pair<int64_t, size_t>>{{0, 960}, {960, 960}}));
  EXPECT_EQ(rig.player->GetCounters().decodeFails, 0u);
}

TEST(AudioPlayer, DecodeFailuresAreLoggedTheFirstTenTimesThenEvery500th) {
  PlayerRig rig;
  rig.player->Start(2);
  std::vector<uint8_t> junk = {0xFF, 0xFF, 0xFF}; // a code-3 packet without its count byte
  for (int i = 0; i < 1000; ++i)
    rig.player->Enqueue(junk, 2, 20);
  EXPECT_EQ(rig.player->GetCounters().decodeFails, 1000u);
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] Opus decode failed"), 12u);
  EXPECT_EQ(rig.CountLogs("(fails=500)"), 1u);
}

TEST(AudioPlayer, ADeviceChangeRebuildsAtTheNextPacket) {
  PlayerRig rig;
  rig.player->Start(2);
  rig.out->renderPosition = 1;
  rig.Stereo(2);
  rig.out->changeHandler(); // the output's thread reports a move
  EXPECT_EQ(rig.CountLogs("engine configuration changed (output device switch) — will restart"),
            1u);
  rig.out->renderPosition = 0; // a new stream
  rig.Stereo();
  EXPECT_EQ(rig.CountLogs("[AudioPlayer] engine not running — rebuilding after device change"), 1u);
  EXPECT_EQ(rig.out->starts, 2);
  EXPECT_EQ(rig.out->scheduled.back().first, 0);
  // A lost output is found without a report as well.
  rig.out->running = false;
  rig.Stereo();
  EXPECT_EQ(rig.out->starts, 3);
  EXPECT_TRUE(rig.player->IsPlaying());
}

// Unseen, the sound plays on at the output's relaxed latency; every output opened meanwhile (a
// rebuild after a device change, a new session's start) opens relaxed, and a shown picture
// brings the low latency back for lip sync.
TEST(AudioPlayer, AnUnseenPictureRelaxesEveryOutputUntilItIsShownAgain) {
  using Platform::AudioLatency;
  PlayerRig rig;
  rig.player->Start(2);
  EXPECT_EQ(rig.out->latencyAtStart, AudioLatency::low);
  rig.player->SetPictureShown(false);
  EXPECT_EQ(rig.out->latency, AudioLatency::relaxed);
  rig.Stereo(2);
  EXPECT_EQ(rig.out->scheduled.size(), 2u) << "the sound keeps playing";
  rig.out->changeHandler();
  rig.Stereo();
  ASSERT_EQ(rig.out->starts, 2);
  EXPECT_EQ(rig.out->latencyAtStart, AudioLatency::relaxed) << "the rebuilt output";
  rig.player->SetPictureShown(true);
  EXPECT_EQ(rig.out->latency, AudioLatency::low);
  rig.player->Stop();
  rig.player->SetPictureShown(false);
  rig.player->Start(2);
  ASSERT_EQ(rig.out->starts, 3);
  EXPECT_EQ(rig.out->latencyAtStart, AudioLatency::relaxed) << "hidden while stopped";
}

TEST(AudioPlayer, StopEndsPlaybackForGood) {
  PlayerRig rig;
  rig.player->Start(2);
  rig.Stereo(2);
  rig.player->Stop();
  EXPECT_EQ(rig.logs.back(), "[AudioPlayer] Stopped (played=2, dropped=0, decodeFails=0)");
  rig.clock.AdvanceSeconds(60);
  rig.Stereo(2);
  EXPECT_EQ(rig.out->starts, 1);
}

// The sound server reports an output change on its own thread just as the session lets the
// player go: the player must end on the session's thread, where its output can be stopped.
TEST(AudioPlayer, AChangeReportedAsThePlayerGoesLeavesItsEndToTheOwner) {
  Platform::FakeClock clock;
  auto out = std::make_shared<FakeAudioOutput::Shared>();
  std::mutex mutex;
  std::condition_variable cv;
  bool inHandler = false, released = false;
  std::thread::id stoppedOn;
  AudioPlayerEnvironment env{.makeOutput = [out] { return std::make_unique<FakeAudioOutput>(out); },
                             .clock = &clock,
                             .log =
                                 [&](std::string_view line) {
                                   std::unique_lock lock(mutex);
                                   if (line.find("engine configuration changed") !=
                                       std::string::npos) {
                                     inHandler = true;
                                     cv.notify_all();
                                     cv.wait(lock, [&] { return released; });
                                   } else if (line.starts_with("[AudioPlayer] Stopped")) {
                                     stoppedOn = std::this_thread::get_id();
                                   }
                                 }};
  auto player = AudioPlayer::Create(env);
  player->Start(2);
  ASSERT_TRUE(player->IsPlaying());
  std::function<void()> handler = out->changeHandler;
  ASSERT_TRUE(handler);
  std::thread soundThread([handler] { handler(); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return inHandler; });
  }
  player.reset();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  soundThread.join();
  EXPECT_EQ(stoppedOn, std::this_thread::get_id());
}

} // namespace
} // namespace Quorvane::Channels
