// Quality presets, the machine's tunables and test page, and the audio-defaults notice.
#include "app/stream/StreamManager.h"

#include <chrono>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetHostTunable = 22, kTestPage = 31, kAudioReclaim = 38;
// A mask that falls back to zero within these two seconds is never shown, because the zero path
// cancels the pending timer.
constexpr double kNoticeShowDelay = 2.0;
constexpr double kSoundBackAtLeast = 3.0;
constexpr double kNoticeAtLeast = 8.0;

struct Preset {
  const char* name;
  StreamingMode mode;
  uint16_t quality;
  uint16_t fixedFps; // 0: follows the display
};
constexpr Preset kPresets[] = {{"smooth", StreamingMode::responsive, 40, 30},
                               {"balanced", StreamingMode::adaptive, 80, 0},
                               {"sharp", StreamingMode::quality, 100, 0}};

std::chrono::milliseconds Ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::string Hex(uint16_t value) {
  char text[8];
  snprintf(text, sizeof text, "%x", value);
  return text;
}
} // namespace

// A name that is not in kPresets falls through the loop and changes nothing.
void StreamManager::applyQualityPreset(const std::string& name) {
  for (const auto& preset : kPresets) {
    if (name != preset.name)
      continue;
    setStreamingMode(preset.mode);
    setStreamQuality(preset.quality);
    // Only "smooth" pins a rate (30); the other two carry 0 and hand the rate back to the display.
    if (preset.fixedFps)
      setDisplayRefresh(preset.fixedFps, false);
    else
      setDisplayRefresh(preferredRefreshRate(), true);
    return;
  }
}

// Compares against serverMode and serverQuality, not the streamingMode and streamQuality that the
// setters write, so a preset just applied need not be the answer yet.
std::optional<std::string> StreamManager::currentQualityPreset() const {
  for (const auto& preset : kPresets) {
    if (preset.mode != serverMode || preset.quality != serverQuality)
      continue;
    // "smooth" needs an override in force and targetFPS at 30; "balanced" needs no override,
    // whatever targetFPS is.
    const bool rateMatches = preset.fixedFps == 0
                                 ? !displayRefreshOverride
                                 : displayRefreshOverride && preset.fixedFps == targetFPS;
    if (rateMatches)
      return preset.name;
  }
  return std::nullopt;
}

void StreamManager::setHostTunable(HostTunable tunable, bool on) {
  const auto raw = static_cast<uint16_t>(tunable);
  sendCommand(kSetHostTunable, raw, on ? 1 : 0);
  // The requested value is recorded straight after sending, without waiting for an answer.
  hostTunables.modify([&](auto& map) { map[raw] = on; });
  log(std::string("[StreamManager] SET_HOST_TUNABLE ") + LogLabel(tunable) + " = " +
      (on ? "1" : "0"));
}

void StreamManager::setHostTunableValue(HostTunable tunable, uint16_t value) {
  const auto raw = static_cast<uint16_t>(tunable);
  sendCommand(kSetHostTunable, raw, value);
  hostTunableValues.modify([&](auto& map) { map[raw] = value; });
  log(std::string("[StreamManager] SET_HOST_TUNABLE ") + LogLabel(tunable) + " = " +
      std::to_string(value));
}

void StreamManager::setTestPage(bool on) {
  sendCommand(kTestPage, on ? 1 : 0);
  log(std::string("[StreamManager] TEST_PAGE ") + (on ? "open" : "close"));
}

void StreamManager::sendAudioReclaim() {
  sendCommand(kAudioReclaim);
  log("[StreamManager] AUDIO_RECLAIM sent for 0x" + Hex(hostAudioNotDefault));
}

// audioNoticeMask has three states: empty means no notice, nonzero means a notice for that mask,
// and zero means the notice lingers after the defaults came back, until the hide timer clears it.
void StreamManager::hostAudioDefaultsChanged(uint16_t mask) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  if (mask != 0) {
    audioNoticeHide_.Cancel();
    if (audioNoticeMask) {
      audioNoticeMask = mask;
      return;
    }
    // A notice the user closed stays away for the same mask. A show timer already running is left
    // alone, since it reads the newest mask when it fires.
    if (mask == audioNoticeClosed || audioNoticeShow_.Active())
      return;
    audioNoticeShow_ = env_.main->PostAfter(Ms(kNoticeShowDelay), [weak] {
      auto self = weak.lock();
      if (!self)
        return;
      self->audioNoticeShow_ = {};
      // The mask may have changed during the delay, so the current one is read instead of the one
      // that started the timer.
      const uint16_t current = self->hostAudioNotDefault;
      if (current != 0 && current != self->audioNoticeClosed) {
        self->audioNoticeMask = current;
        self->audioNoticeShownAt = self->nowSeconds();
      }
    });
    return;
  }
  audioNoticeShow_.Cancel();
  audioNoticeShow_ = {};
  // Forgetting the closed mask lets the same mask raise a notice again after a good spell.
  audioNoticeClosed = 0;
  if (!audioNoticeMask)
    return;
  audioNoticeMask = 0;
  const double shownFor = nowSeconds() - audioNoticeShownAt;
  // After 2 seconds on screen the notice stays 6 more (8 - 2); after 7 it stays 3, because the
  // remaining 1 is below the minimum.
  const double delay = std::max(kSoundBackAtLeast, kNoticeAtLeast - shownFor);
  audioNoticeHide_ = env_.main->PostAfter(Ms(delay), [weak] {
    auto self = weak.lock();
    // A nonzero mask here means the notice was raised again, so it must stay.
    if (self && self->audioNoticeMask == uint16_t{0})
      self->audioNoticeMask.reset();
  });
}

void StreamManager::closeAudioDefaultsNotice() {
  // A zero mask is not remembered, as it names no problem to keep quiet about.
  if (audioNoticeMask && *audioNoticeMask != 0)
    audioNoticeClosed = *audioNoticeMask;
  audioNoticeHide_.Cancel();
  audioNoticeMask.reset();
  log("[StreamManager] audio defaults notice closed for 0x" + Hex(hostAudioNotDefault));
}

} // namespace Quorvane::Stream
