// The output on a private PulseAudio server with null sinks: what reaches the sink's monitor is
// what was scheduled, and a move to another sink is reported.
#include "platform/audio/PulseAudioOutput.h"
#include "platform/audio/ToneMeter.h"
#include "platform/testing/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace Quorvane::Platform {
namespace {

std::vector<float> Tone(double hz, int64_t startFrame, size_t frames, int channels) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          0.5f *
          static_cast<float>(std::sin(
              2 * M_PI * hz * static_cast<double>(startFrame + static_cast<int64_t>(i)) / 48000));
  return out;
}

class PulseAudioOutputTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(Testing::PulseAudioServer::Ensure(&why)) << why;
  }
};

TEST_F(PulseAudioOutputTest, ScheduledToneReachesTheSinkMonitor) {
  PulseAudioOutput output;
  std::string error;
  ASSERT_TRUE(output.Start(2, error)) << error;
  output.Schedule(0, Tone(1000, 0, 48000 * 3, 2));
  auto recorded = Testing::RecordSource("qv_null.monitor", 0.5);
  ASSERT_FALSE(recorded.empty());
  auto hz = Testing::ToneFrequency(recorded);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 1000, 20);
  EXPECT_GT(*output.RenderPosition(), 0);
  EXPECT_TRUE(output.Running());
}

// Until `done` holds, or a bound generous for a loaded machine under the sanitizers has passed:
// the server tells the player of a move on its own time.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(PulseAudioOutputTest, AMoveToAnotherSinkAndALostSinkAreReported) {
  std::string module;
  ASSERT_TRUE(Testing::PulseAudioServer::Pactl(
      {"load-module", "module-null-sink", "sink_name=qv_second", "rate=48000"}, &module));
  PulseAudioOutput output;
  std::atomic<int> changes{0};
  output.SetConfigurationChangeHandler([&] { ++changes; });
  std::string error;
  ASSERT_TRUE(output.Start(1, error)) << error;
  ASSERT_TRUE(Testing::PulseAudioServer::Pactl(
      {"move-sink-input", std::to_string(*output.StreamIndex()), "qv_second"}));
  Eventually([&] { return changes > 0; });
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(output.Running());
  // The sink it now plays on goes away: the server moves the stream back or ends it; either way
  // the player hears of it.
  ASSERT_TRUE(
      Testing::PulseAudioServer::Pactl({"unload-module", std::to_string(std::stoi(module))}));
  Eventually([&] { return changes >= 2; });
  EXPECT_GE(changes, 2);
}

} // namespace
} // namespace Quorvane::Platform
