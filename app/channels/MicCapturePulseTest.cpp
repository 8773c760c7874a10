// The microphone on a private PulseAudio: a 440 Hz tone played into a 44.1 kHz stereo null sink
// whose monitor is the default source reaches the machine as 10 ms mono Opus packets of 440 Hz.
#include "app/channels/MicCapture.h"
#include "platform/audio/PulseAudioInput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/audio/ToneMeter.h"
#include "platform/testing/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace Quorvane::Channels {
namespace {

TEST(MicCapturePulse, ToneIntoTheDefaultSourceComesOutAsTenMillisecondPackets) {
  using Platform::Testing::PulseAudioServer;
  std::string why;
  ASSERT_TRUE(PulseAudioServer::Ensure(&why)) << why;
  ASSERT_TRUE(PulseAudioServer::Pactl(
      {"load-module", "module-null-sink", "sink_name=qv_mic", "rate=44100", "channels=2"}));
  ASSERT_TRUE(PulseAudioServer::Pactl({"set-default-sink", "qv_mic"}));
  ASSERT_TRUE(PulseAudioServer::Pactl({"set-default-source", "qv_mic.monitor"}));

  Platform::PulseAudioOutput speaker;
  std::string error;
  ASSERT_TRUE(speaker.Start(2, error)) << error;
  // The tone outlasts the wait for the packets below, so that the last half second they hold is
  // the tone however late the capture starts on a loaded machine.
  constexpr auto kWait = std::chrono::seconds(60);
  std::vector<float> tone(48000 * (kWait.count() + 4) * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
  speaker.Schedule(0, std::move(tone));

  Platform::GlibMainExecutor main;
  Platform::ThreadSerialQueue queue("quorvane.mic.capture");
  AlwaysAuthorised permission;
  MicCaptureEnvironment env{
      .makeInput = [] { return std::make_unique<Platform::PulseAudioInput>(); },
      .main = &main,
      .captureQueue = &queue,
      .permission = &permission,
      .log = [](std::string_view) {}};
  auto mic = MicCapture::Create(env);
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> packets;
  mic->onMicData = [&](std::vector<uint8_t> p, uint8_t, uint8_t) {
    std::lock_guard lock(mutex);
    packets.push_back(std::move(p));
  };
  mic->RequestPermissionAndStart();
  ASSERT_TRUE(mic->IsCapturing());
  for (const auto end = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < end;) {
    {
      std::lock_guard lock(mutex);
      if (packets.size() >= 120)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mic->Stop();
  queue.RunAndWait([] {}, std::chrono::seconds(5));
  speaker.Stop();
  PulseAudioServer::Pactl({"set-default-sink", "qv_null"});
  PulseAudioServer::Pactl({"set-default-source", "qv_null.monitor"});

  std::lock_guard lock(mutex);
  ASSERT_GE(packets.size(), 100u);
  int err = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &err);
  std::vector<float> all;
  std::vector<float> pcm(5760);
  for (const auto& p : packets) {
    int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(),
                              5760, 0);
    ASSERT_EQ(n, 480) << "a packet of other than 10 ms";
    all.insert(all.end(), pcm.begin(), pcm.begin() + n);
  }
  opus_decoder_destroy(decoder);
  // The last half second, when the tone surely plays.
  std::vector<float> tail(all.end() - 24000, all.end());
  auto hz = Platform::Testing::ToneFrequency(tail);
  ASSERT_TRUE(hz.has_value());
  EXPECT_NEAR(*hz, 440, 440 * 0.02);
}

} // namespace
} // namespace Quorvane::Channels
