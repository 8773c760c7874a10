#include "app/stream/session/AudioDefaultsNotice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kAudioReclaim = 38;
constexpr double kNoticeShowDelay = 2.0;
constexpr double kSoundBackAtLeast = 3.0;
constexpr double kNoticeAtLeast = 8.0;

std::chrono::milliseconds Ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::string Hex(uint16_t value) {
  char text[8];
  snprintf(text, sizeof text, "%x", value);
  return text;
}
} // namespace

AudioDefaultsNotice::AudioDefaultsNotice(Platform::MainExecutor& main, CommandSession& session,
                                         std::function<double()> now)
    : main_(main), session_(session), now_(std::move(now)) {}

void AudioDefaultsNotice::SendAudioReclaim() {
  Platform::CheckMainThread(main_);
  session_.SessionCommand(kAudioReclaim, 0, 0, 0);
  session_.SessionLog("[StreamManager] AUDIO_RECLAIM sent for 0x" + Hex(hostAudioNotDefault));
}

void AudioDefaultsNotice::HostAudioDefaultsChanged(uint16_t mask) {
  Platform::CheckMainThread(main_);
  if (mask != 0) {
    hide_.Cancel();
    if (audioNoticeMask) {
      audioNoticeMask = mask;
      return;
    }
    if (mask == audioNoticeClosed || show_.Active())
      return;
    show_ = main_.PostAfter(Ms(kNoticeShowDelay), [this] {
      show_ = {};
      const uint16_t current = hostAudioNotDefault;
      if (current != 0 && current != audioNoticeClosed) {
        audioNoticeMask = current;
        shownAt_ = now_();
      }
    });
    return;
  }
  show_.Cancel();
  show_ = {};
  audioNoticeClosed = 0;
  if (!audioNoticeMask)
    return;
  audioNoticeMask = 0;
  const double shownFor = now_() - shownAt_;
  const double delay = std::max(kSoundBackAtLeast, kNoticeAtLeast - shownFor);
  hide_ = main_.PostAfter(Ms(delay), [this] {
    if (audioNoticeMask == uint16_t{0})
      audioNoticeMask.reset();
  });
}

void AudioDefaultsNotice::CloseAudioDefaultsNotice() {
  Platform::CheckMainThread(main_);
  if (audioNoticeMask && *audioNoticeMask != 0)
    audioNoticeClosed = *audioNoticeMask;
  hide_.Cancel();
  audioNoticeMask.reset();
  session_.SessionLog("[StreamManager] audio defaults notice closed for 0x" +
                      Hex(hostAudioNotDefault));
}

void AudioDefaultsNotice::Reset() {
  hostAudioNotDefault = 0;
  audioNoticeMask.reset();
  audioNoticeClosed = 0;
}

} // namespace Quorvane::Stream
