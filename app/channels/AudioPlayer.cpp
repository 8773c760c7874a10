#include "app/channels/AudioPlayer.h"

#include <opus/opus.h>

#include <algorithm>

namespace Quorvane::Channels {

namespace {

bool SupportedChannels(uint8_t channels) {
  return channels == 1 || channels == 2;
}

// Repeating failures are logged the first ten times and then every 500th.
bool WorthLogging(uint64_t count) {
  return count <= 10 || count % 500 == 0;
}

} // namespace

std::shared_ptr<AudioPlayer> AudioPlayer::Create(AudioPlayerEnvironment env) {
  return std::shared_ptr<AudioPlayer>(new AudioPlayer(std::move(env)));
}

AudioPlayer::AudioPlayer(AudioPlayerEnvironment env) : env_(std::move(env)) {}

AudioPlayer::~AudioPlayer() {
  Stop();
}

double AudioPlayer::Uptime() const {
  return std::chrono::duration<double>(env_.clock->MonotonicNow().time_since_epoch()).count();
}

void AudioPlayer::Log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
}

void AudioPlayer::Start(uint8_t channels) {
  if (isPlaying_)
    return;
  wantsPlayback_ = true;
  lastStartAttempt_ = Uptime();
  if (!SupportedChannels(channels)) {
    // Refused without touching the current count: the next packet with 1 or 2 channels
    // switches to it.
    Log("[AudioPlayer] " + std::to_string(channels) + " channels are not supported");
    return;
  }
  currentChannels_ = channels;
  int error = 0;
  decoder_ = opus_decoder_create(Platform::kAudioRate, channels, &error);
  if (error != OPUS_OK || decoder_ == nullptr) {
    Log("[AudioPlayer] Failed to create Opus decoder: " + std::to_string(error));
    if (decoder_ != nullptr)
      opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    return;
  }
  pcm_.assign(static_cast<size_t>(kMaxPacketFrames) * channels, 0.0f);
  output_ = env_.makeOutput();
  if (output_)
    output_->SetLatency(LatencyNow());
  std::string reason;
  if (!output_ || !output_->Start(channels, reason)) {
    Log("[AudioPlayer] Failed to start (" + reason + ") — retrying");
    Teardown();
    startRetryInterval_ = std::min(2 * startRetryInterval_, 10.0);
    return;
  }
  isPlaying_ = true;
  startRetryInterval_ = 1.0;
  Log("[AudioPlayer] Started: 48000.0Hz, " + std::to_string(channels) + "ch, Opus decoder ready");
  output_->SetConfigurationChangeHandler([restart = needsRestart_, log = env_.log] {
    if (log)
      log("[AudioPlayer] engine configuration changed (output device switch) — will restart");
    *restart = true;
  });
}

Platform::AudioLatency AudioPlayer::LatencyNow() const {
  return pictureShown_ ? Platform::AudioLatency::low : Platform::AudioLatency::relaxed;
}

void AudioPlayer::SetPictureShown(bool shown) {
  pictureShown_ = shown;
  if (output_)
    output_->SetLatency(LatencyNow());
}

void AudioPlayer::Teardown() {
  if (output_) {
    output_->SetConfigurationChangeHandler(nullptr);
    output_->Stop();
    output_.reset();
  }
  if (decoder_ != nullptr) {
    opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
  }
  isPlaying_ = false;
  nextSampleTime_ = 0;
  surplusSince_.reset();
  trimming_ = false;
  ranDryAt_.reset();
  startPosition_.reset();
  outputReads_ = false;
  catchingUp_ = false;
  held_.clear();
  heldFrames_ = 0;
  skippedThisStart_ = 0;
  skippedBeforeReading_ = 0;
}

bool AudioPlayer::TrimSurplus(int64_t ahead, int64_t packetFrames) {
  if (ahead <= std::max(kSteadyAheadFrames, packetFrames)) {
    surplusSince_.reset();
    trimming_ = false;
    return false;
  }
  const double now = Uptime();
  if (!surplusSince_)
    surplusSince_ = now;
  const bool lateBurst = ranDryAt_ && now - *ranDryAt_ < kLateBurstSeconds;
  if (!trimming_ && !lateBurst && now - *surplusSince_ < kSurplusSeconds)
    return false;
  // The position moves on while packets are dropped, so the surplus shrinks by each one's length.
  trimming_ = true;
  if (WorthLogging(++packetsDropped_))
    Log("[AudioPlayer] Dropped audio buffer (latency trim, dropped=" +
        std::to_string(packetsDropped_) + ")");
  return true;
}

void AudioPlayer::Stop() {
  if (!wantsPlayback_ && !output_ && decoder_ == nullptr)
    return;
  wantsPlayback_ = false;
  Teardown();
  Log("[AudioPlayer] Stopped (played=" + std::to_string(packetsPlayed_) + ", dropped=" +
      std::to_string(packetsDropped_) + ", decodeFails=" + std::to_string(decodeFails_) + ")");
}

void AudioPlayer::Enqueue(std::span<const uint8_t> packet, uint8_t channels,
                          uint8_t frameDurationMs) {
  (void)frameDurationMs; // the packet itself says how long it is
  if (needsRestart_->exchange(false) || (isPlaying_ && output_ && !output_->Running())) {
    Log("[AudioPlayer] engine not running — rebuilding after device change");
    Teardown();
    Start(currentChannels_);
  } else if (wantsPlayback_ && !isPlaying_ && Uptime() - lastStartAttempt_ >= startRetryInterval_) {
    Teardown();
    Start(currentChannels_);
  }
  if (!SupportedChannels(channels)) {
    if (WorthLogging(++badChannelPackets_))
      Log("[AudioPlayer] packet with " + std::to_string(channels) +
          " channels discarded (packets=" + std::to_string(badChannelPackets_) + ")");
    return;
  }
  // A new channel count is taken even while a start is failing, so the retry uses it.
  if (wantsPlayback_ && channels != currentChannels_) {
    Teardown();
    Start(channels);
    return;
  }
  if (!isPlaying_ || !output_ || decoder_ == nullptr)
    return;
  int frames = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                                 pcm_.data(), kMaxPacketFrames, 0);
  if (frames < 1) {
    if (WorthLogging(++decodeFails_))
      Log("[AudioPlayer] Opus decode failed: " + std::to_string(frames) +
          " (fails=" + std::to_string(decodeFails_) + ")");
    return;
  }
  const auto s = output_->RenderPosition();
  if (s && *s > 0 && catchingUp_ && HoldTheStartsBacklog(*s, frames, channels))
    return;
  if (s && *s > 0 && HoldUntilOutputReads(*s, frames, channels))
    return;
  if (s && *s > 0) {
    if (nextSampleTime_ < *s) {
      // Fell behind (a gap in the stream): play at once. Past the first packet, the output ran
      // dry, so packets hard on this one's heels were late too.
      if (nextSampleTime_ > 0)
        ranDryAt_ = Uptime();
      nextSampleTime_ = *s;
    }
    if (nextSampleTime_ - *s > kMaxAheadFrames) {
      ++droppedAtCap_;
      if (WorthLogging(++packetsDropped_))
        Log("[AudioPlayer] Dropped audio buffer (queue cap hit, dropped=" +
            std::to_string(packetsDropped_) + ")");
      return;
    }
    if (TrimSurplus(nextSampleTime_ - *s, frames))
      return;
  }
  Schedule({pcm_.begin(), pcm_.begin() + static_cast<long>(frames) * channels}, frames);
}

void AudioPlayer::Schedule(std::vector<float> samples, int64_t frames) {
  output_->Schedule(nextSampleTime_, std::move(samples));
  nextSampleTime_ += frames;
  ++packetsPlayed_;
}

bool AudioPlayer::HoldUntilOutputReads(int64_t position, int frames, uint8_t channels) {
  if (outputReads_)
    return false;
  if (!startPosition_)
    startPosition_ = position;
  if (position > *startPosition_) {
    // The output reads: what was held plays now, right at its position.
    outputReads_ = true;
    catchingUp_ = true;
    readingSince_ = Uptime();
    paceFrom_ = position;
    paceSince_ = readingSince_;
    skippedBeforeReading_ = skippedThisStart_;
    if (skippedThisStart_ > 0)
      Log("[AudioPlayer] Output began reading; played the newest sound held meanwhile (skipped=" +
          std::to_string(skippedThisStart_) + ")");
    PlayHeld(position);
    return false;
  }
  Hold(frames, channels);
  return true;
}

// The packets that waited on the audio lane while the output started (and, on a loaded machine,
// while the lane itself was held up) come in a burst the moment it reads, faster than it plays
// them; and a new output on a loaded machine reads by fits, standing still again for longer than
// the cap lasts, for as long as the load lasts rather than for a second. Scheduled one after the
// other, those packets stood ahead of the output up to the cap and overflowed it. They belong to
// the start's wait as much as the held ones do: until the output keeps pace, while more than a
// packet's worth is scheduled ahead the newest sound is held and what it supersedes skipped. A
// packet that finds the output caught up plays, after the held sound where both fit, else in its
// place.
bool AudioPlayer::HoldTheStartsBacklog(int64_t position, int frames, uint8_t channels) {
  const int64_t ahead = nextSampleTime_ - position;
  const int64_t packet = std::max<int64_t>(kSteadyAheadFrames, frames);
  const double now = Uptime();
  if (ahead > packet) {
    paceFrom_ = position; // behind what came: its second at pace starts over
    paceSince_ = now;
  }
  // A second's worth read in one jump is a fit too (an idle sink catching up on its block): it
  // keeps pace only when the second took a second.
  const bool keepsPace =
      position - paceFrom_ >= kOutputStartFrames &&
      now - paceSince_ >= static_cast<double>(kOutputStartFrames) / Platform::kAudioRate;
  const bool settled = keepsPace || now - readingSince_ >= kMaxSettleSeconds;
  if (ahead > packet && !settled) {
    Hold(frames, channels);
    return true;
  }
  if (ahead + heldFrames_ <= packet) {
    PlayHeld(position); // the output ran dry meanwhile: the held sound fills it
  } else {
    skippedAtStart_ += held_.size();
    skippedThisStart_ += held_.size();
    held_.clear();
    heldFrames_ = 0;
  }
  if (!settled)
    return false;
  catchingUp_ = false;
  if (!keepsPace)
    Log("[AudioPlayer] Output still reads by fits " + std::to_string(int(kMaxSettleSeconds)) +
        " s after it began; the steady limits apply from now on");
  if (skippedThisStart_ > skippedBeforeReading_)
    Log("[AudioPlayer] Output keeps pace; sound that stood in line meanwhile was superseded "
        "(skipped=" +
        std::to_string(skippedThisStart_ - skippedBeforeReading_) + ")");
  return false;
}

void AudioPlayer::Hold(int frames, uint8_t channels) {
  held_.emplace_back(pcm_.begin(), pcm_.begin() + static_cast<long>(frames) * channels);
  heldFrames_ += frames;
  const int64_t keep = std::max<int64_t>(kSteadyAheadFrames, frames);
  while (held_.size() > 1 &&
         heldFrames_ - static_cast<int64_t>(held_.front().size() / channels) >= keep) {
    heldFrames_ -= static_cast<int64_t>(held_.front().size() / channels);
    held_.pop_front();
    ++skippedAtStart_;
    ++skippedThisStart_;
  }
}

void AudioPlayer::PlayHeld(int64_t position) {
  nextSampleTime_ = std::max(nextSampleTime_, position);
  for (auto& samples : held_) {
    const auto frames = static_cast<int64_t>(samples.size() / currentChannels_);
    Schedule(std::move(samples), frames);
  }
  held_.clear();
  heldFrames_ = 0;
}

} // namespace Quorvane::Channels
