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
  AudioPlayerEnvironment env;
  env.makeOutput = [] { return std::make_unique<Platform::PulseAudioOutput>(); };
  env.clock = &Platform::SystemClock::Shared();
  env.log = [&](const std::string& l) {
    std::lock_guard lock(logMutex);
    logs.push_back(l);
  };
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

} // namespace
} // namespace Quorvane::Channels
