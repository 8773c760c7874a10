// Arbitrary audio packets (header fields and Opus bytes) into the player on a fake output: any
// packet may be lost, none may crash or write past the decode buffer.
// Input: packets as [channels][frameDurationMs][u16 little-endian length][bytes].
#include "app/channels/AudioPlayer.h"
#include "platform/audio/testing/FakeAudioOutput.h"
#include "platform/core/testing/FakeClock.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Platform::FakeClock clock;
  auto shared = std::make_shared<Platform::FakeAudioOutput::Shared>();
  Channels::AudioPlayerEnvironment env{
      .makeOutput = [shared] { return std::make_unique<Platform::FakeAudioOutput>(shared); },
      .clock = &clock};
  auto player = Channels::AudioPlayer::Create(env);
  size_t at = 0;
  bool started = false;
  while (at + 4 <= size) {
    uint8_t channels = data[at], duration = data[at + 1];
    size_t length = std::min<size_t>(data[at + 2] | (data[at + 3] << 8), size - at - 4);
    if (!started) {
      player->Start(channels);
      started = true;
    }
    player->Enqueue({data + at + 4, length}, channels, duration);
    shared->renderPosition += 480;
    clock.AdvanceSeconds(0.5);
    at += 4 + length;
  }
  return 0;
}
