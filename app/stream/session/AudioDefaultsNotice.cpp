/*
 * Debounces reports of non-default sound devices into a published notice mask. A non-zero report
 * starts the show timer or updates a notice already up, and a zero report cancels that timer and
 * starts the hide timer if a notice is up. Closing remembers the mask, which keeps that same mask
 * from reappearing until a zero report clears it.
 */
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
  session_.SessionLog("[StreamManager] AUDIO_RECLAIM sent for 0x" + Hex(hostNotDefault_));
}

void AudioDefaultsNotice::HostAudioDefaultsChanged(uint16_t mask) {
  Platform::CheckMainThread(main_);
  hostNotDefault_ = mask;
  if (mask != 0) {
    hide_.Cancel();
    // Also true while the mask is 0 and about to go, so a returning fault revives the notice
    // without the show delay.
    if (noticeMask_) {
      noticeMask_ = mask;
      return;
    }
    // A pending timer is not restarted by further reports; its callback reads the latest mask when
    // it fires.
    if (mask == closedMask_ || show_.Active())
      return;
    show_ = main_.PostAfter(Ms(kNoticeShowDelay), [this] {
      show_ = {};
      const uint16_t current = hostNotDefault_;
      if (current != 0 && current != closedMask_) {
        noticeMask_ = current;
        shownAt_ = now_();
      }
    });
    return;
  }
  show_.Cancel();
  show_ = {};
  closedMask_ = 0;
  if (!noticeMask_)
    return;
  noticeMask_ = 0;
  const double shownFor = now_() - shownAt_;
  // Shown for 1 s, it stays 7 more; shown for 6 s, the 3 s minimum wins over the remaining 2.
  const double delay = std::max(kSoundBackAtLeast, kNoticeAtLeast - shownFor);
  hide_ = main_.PostAfter(Ms(delay), [this] {
    if (noticeMask_ == uint16_t{0})
      noticeMask_.reset();
  });
}

void AudioDefaultsNotice::CloseAudioDefaultsNotice() {
  Platform::CheckMainThread(main_);
  if (noticeMask_ && *noticeMask_ != 0)
    closedMask_ = *noticeMask_;
  hide_.Cancel();
  noticeMask_.reset();
  session_.SessionLog("[StreamManager] audio defaults notice closed for 0x" + Hex(hostNotDefault_));
}

void AudioDefaultsNotice::Reset() {
  hostNotDefault_ = 0;
  noticeMask_.reset();
  closedMask_ = 0;
}

} // namespace Quorvane::Stream
