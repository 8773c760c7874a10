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

// Bytes: the server asks for `requested` of its `target`, and starts (again) at `floor`.
TEST(RelaxedWriteBytes, WritesWhatIsScheduledButKeepsTheServerAtItsStartThreshold) {
  struct Case {
    size_t requested, target, floor, scheduled, written;
    const char* why;
  } cases[] = {
      {1920, 5760, 3840, 3000, 1920, "all asked for is scheduled"},
      {3840, 5760, 3840, 960, 1920, "queue at 1920: topped up to the threshold, no further"},
      {3840, 5760, 3840, 2880, 2880, "more scheduled than the threshold needs: all of it"},
      {1920, 5760, 3840, 0, 0, "queue at the threshold: nothing scheduled, nothing padded"},
      {5760, 5760, 3840, 0, 3840, "queue empty: padded up to the threshold"},
      {5760, 5760, 3840, 9600, 5760, "never more than asked for"},
      {7680, 5760, 3840, 0, 3840, "asked for more than the target: the queue counts as empty"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RelaxedWriteBytes(c.requested, c.target, c.floor, c.scheduled), c.written) << c.why;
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

// Holding back leaves the server short of what it asked for; it must keep asking all the same.
// With nothing scheduled the stream still plays on (silence up to the start threshold), and
// sound scheduled later is heard, at either latency and across switches both ways.
TEST_F(PulseAudioOutputTest, AHeldBackStreamKeepsPlayingAndPlaysWhatArrivesLater) {
  for (bool switchBack : {false, true}) {
    SCOPED_TRACE(switchBack ? "relaxed, low, relaxed again" : "relaxed from the start");
    PulseAudioOutput output;
    output.SetLatency(AudioLatency::relaxed);
    std::string error;
    ASSERT_TRUE(output.Start(2, error)) << error;
    auto playsOn = [&] {
      const int64_t from = *output.RenderPosition();
      return Eventually([&] { return *output.RenderPosition() > from + 48000 / 5; });
    };
    EXPECT_TRUE(playsOn()) << "nothing scheduled";
    if (switchBack) {
      output.SetLatency(AudioLatency::low);
      EXPECT_TRUE(playsOn()) << "back at low";
      output.SetLatency(AudioLatency::relaxed);
      EXPECT_TRUE(playsOn()) << "relaxed again";
    }
    const int64_t at = *output.RenderPosition() + 4800;
    output.Schedule(at, Tone(1000, at, 48000 * 3, 2));
    ASSERT_TRUE(Eventually([&] { return *output.RenderPosition() > at + 4800; }));
    auto recorded = Testing::RecordSource("qv_null.monitor", 0.5);
    auto hz = Testing::ToneFrequency(recorded);
    ASSERT_TRUE(hz.has_value());
    EXPECT_NEAR(*hz, 1000, 20);
  }
}

} // namespace
} // namespace Quorvane::Platform
