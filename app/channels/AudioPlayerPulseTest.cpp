// The player on a private PulseAudio with null sinks: a 1 kHz Opus tone, fed at the pace the
// machine sends it, is heard at the sink's monitor; a switch to another output rebuilds the
// stream and the tone goes on there.
#include "app/channels/AudioPlayer.h"
#include "app/channels/OpusTestTone.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/audio/ToneMeter.h"
#include "platform/testing/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace Quorvane::Channels {
namespace {

class Feeder {
public:
  explicit Feeder(std::shared_ptr<AudioPlayer> player)
      : player_(std::move(player)), thread_([this] { Run(); }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

private:
  void Run() {
    Testing::OpusTone tone(1000, 2, 10);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) // a little ahead, as the network would deliver it
      player_->Enqueue(tone.Next(), 2, 10);
    while (!stop_) {
      player_->Enqueue(tone.Next(), 2, 10);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<AudioPlayer> player_;
  std::atomic<bool> stop_{false};
  std::thread thread_; // joined by the destructor
};

TEST(AudioPlayerPulse, ToneAtTheMonitorAndAfterAnOutputSwitch) {
  std::string why;
  ASSERT_TRUE(Platform::Testing::PulseAudioServer::Ensure(&why)) << why;
  std::mutex logMutex;
  std::vector<std::string> logs;
  AudioPlayerEnvironment env{
      .makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); },
      .clock = &Platform::SystemClock::Shared(),
      .log =
          [&](std::string_view l) {
            std::lock_guard lock(logMutex);
            logs.emplace_back(l);
          }};
  auto player = AudioPlayer::Create(env);
  player->Start(2);
  ASSERT_TRUE(player->IsPlaying());
  {
    Feeder feeder(player);
    auto hz =
        Platform::Testing::ToneFrequency(Platform::Testing::RecordSource("qv_null.monitor", 0.8));
    ASSERT_TRUE(hz.has_value());
    EXPECT_NEAR(*hz, 1000, 20);

    // The user picks another output: it becomes the default and the stream is moved there.
    using Platform::Testing::PulseAudioServer;
    ASSERT_TRUE(PulseAudioServer::Pactl(
        {"load-module", "module-null-sink", "sink_name=qv_switch", "rate=48000"}));
    ASSERT_TRUE(PulseAudioServer::Pactl({"set-default-sink", "qv_switch"}));
    // The server may move the stream to the new default on its own, and the player then
    // rebuilds it: between the two there is no stream to move, so look again until one is moved.
    bool movedThere = false;
    for (int attempt = 0; attempt < 100 && !movedThere; ++attempt) {
      std::string inputs;
      ASSERT_TRUE(PulseAudioServer::Pactl({"list", "short", "sink-inputs"}, &inputs));
      movedThere = !inputs.empty() &&
                   PulseAudioServer::Pactl(
                       {"move-sink-input", inputs.substr(0, inputs.find('\t')), "qv_switch"});
      if (!movedThere)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(movedThere);
    auto moved =
        Platform::Testing::ToneFrequency(Platform::Testing::RecordSource("qv_switch.monitor", 0.8));
    ASSERT_TRUE(moved.has_value());
    EXPECT_NEAR(*moved, 1000, 20);
    PulseAudioServer::Pactl({"set-default-sink", "qv_null"});
  }
  player->Stop();
  std::lock_guard lock(logMutex);
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[AudioPlayer] engine not running — rebuilding after device change"),
            logs.end());
  EXPECT_GE(player->GetCounters().played, 100u);
}

// A session's start on a real sound server: the packets that waited behind the output's start
// come at once, and the idle null sink may not read the new stream for a while. None of that
// start is dropped: the newest sound is held until the sink reads, and then it plays on at the
// machine's pace. A second start on the same server does the same.
TEST(AudioPlayerPulse, ABurstAtAStartIsNotDroppedWhileTheSinkHasNotRead) {
  std::string why;
  ASSERT_TRUE(Platform::Testing::PulseAudioServer::Ensure(&why)) << why;
  AudioPlayerEnvironment env{
      .makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); },
      .clock = &Platform::SystemClock::Shared()};
  auto player = AudioPlayer::Create(env);
  Testing::OpusTone tone(1000, 2, 20);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto before = player->GetCounters();
    player->Start(2);
    ASSERT_TRUE(player->IsPlaying());
    for (int i = 0; i < 25; ++i) // half a second that waited behind the start
      player->Enqueue(tone.Next(), 2, 20);
    // Then at the machine's pace until a quarter second has been played; the sink may take up
    // to its block (two seconds) before it reads.
    auto next = std::chrono::steady_clock::now();
    const auto deadline = next + std::chrono::seconds(20);
    while (player->GetCounters().played < before.played + 12 &&
           std::chrono::steady_clock::now() < deadline) {
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      player->Enqueue(tone.Next(), 2, 20);
    }
    const auto after = player->GetCounters();
    EXPECT_GE(after.played, before.played + 12);
    EXPECT_EQ(after.dropped, before.dropped) << "sound dropped at the start";
    player->Stop();
  }
}

} // namespace
} // namespace Quorvane::Channels
