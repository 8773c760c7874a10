#pragma once
// Plays the machine's sound: Opus packets decoded at 48 kHz into float samples and placed on the
// output at explicit sample times, one right after the other, so they play gap-free and in order
// without a jitter buffer of our own. At most 200 ms may be scheduled ahead of what the output
// has taken; later packets are dropped, and after a gap the next packet plays at once. More than
// 20 ms ahead for a whole second is a standing surplus (the output stood still at its start
// while packets came, or a burst followed a late delivery): it would delay the sound for the
// rest of the run, so the next packets are dropped until 20 ms remain (what a bare stream buffers),
// one short skip. A surplus that a burst brings right after the output ran dry (the packets came
// late: a stalled link or a late wake-up) is trimmed at once instead: those packets are stale, and
// a bare stream drops such data too (the server discards what is written behind its read
// position). The player rebuilds its output when the stream was moved or lost its sink, and
// retries a failed start with a growing interval while packets keep coming.
//
// A new output takes a while before it plays what it is given: the sound server first takes its
// opening fill, and an idle sink may finish a long block before it reads a new stream (up to two
// seconds for a null sink), while the output's start holds up the packets behind it. Measured
// against a position that stands still, the packets of that wait overflowed the 200 ms cap at
// every session's start, and whatever survived played late. So until the output's position has
// moved past where the first packet found it, decoded sound is held, the newest of it only (one
// packet, 10 ms at least); what it supersedes is counted as skipped, not dropped. The held sound
// plays at once when the output starts to read. The packets that waited on the audio lane behind
// the start come in a burst as it does (on a loaded machine the lane itself falls behind), and a
// new output on a loaded machine reads by fits at first: stacked up, those packets overflowed the
// cap as the first wait had. Until the output keeps pace, whatever would stand more than a packet
// ahead of it is held the same way, the newest only. It keeps pace once it has played a second,
// over a second, with no packet finding it behind; a fixed second of output was a bound sized for
// an idle machine, whose fits end with it, while a loaded one went on by fits and the next burst
// hit the cap. A machine that never settles gets the steady rules (cap and trim) ten seconds after
// the output began to read, so the hold cannot outlast a start.
//
// Threads: start, stop and enqueue run on the stream link's audio decode lane, one at a time.
// The output's configuration-change handler runs on the output's thread and only sets an atomic
// flag.

#include "app/channels/InputTypes.h"
#include "app/stream/media/AudioIngest.h"
#include "platform/audio/AudioOutput.h"
#include "platform/core/Clock.h"
#include "platform/core/Required.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct OpusDecoder;

namespace Quorvane::Channels {

struct AudioPlayerEnvironment {
  // The log may be left out.
  Platform::Required<Platform::AudioOutputFactory> makeOutput;
  Platform::Required<Platform::Clock*> clock; // its monotonic time stands for the system uptime
  LogSink log;
};

class AudioPlayer final : public Stream::AudioPlayer,
                          public std::enable_shared_from_this<AudioPlayer> {
public:
  static constexpr int64_t kMaxAheadFrames = 9600;
  // Ahead of the output that absorbs the link's jitter: 10 ms, or one packet when packets are
  // longer (dropping a packet must never leave the output short); a surplus above it is trimmed
  // once it has lasted kSurplusSeconds. PulseAudio holds its own 20 ms ahead of the sink, so
  // every frame kept here lags the sound by as much beyond a bare stream.
  static constexpr int64_t kSteadyAheadFrames = 480;
  static constexpr double kSurplusSeconds = 1.0;
  // Packets this soon after the output ran dry belong to the late burst.
  static constexpr double kLateBurstSeconds = 0.1;
  // A new output keeps pace once it has played this much (one second) with no packet finding it
  // behind; the start's hold ends then, or kMaxSettleSeconds after the output began to read.
  static constexpr int64_t kOutputStartFrames = 48000;
  static constexpr double kMaxSettleSeconds = 10.0;
  // The longest Opus packet (120 ms) at 48 kHz: any packet decodes, whatever its header says.
  static constexpr int kMaxPacketFrames = 5760;

  static std::shared_ptr<AudioPlayer> Create(AudioPlayerEnvironment env);
  ~AudioPlayer() override;

  void Start(uint8_t channels) override;
  void Enqueue(std::span<const uint8_t> packet, uint8_t channels, uint8_t frameDurationMs) override;
  void Stop() override;
  // Unseen, the output runs at its relaxed latency (the sound plays on, refilled half as often).
  void SetPictureShown(bool shown) override;

  struct Counters {
    uint64_t played = 0, dropped = 0, decodeFails = 0;
    uint64_t skippedAtStart = 0; // superseded while the output had not begun to read
    uint64_t droppedAtCap = 0;   // of `dropped`: those that found the queue full
  };
  Counters GetCounters() const {
    return {packetsPlayed_, packetsDropped_, decodeFails_, skippedAtStart_, droppedAtCap_};
  }
  bool IsPlaying() const { return isPlaying_; }
  uint8_t CurrentChannels() const { return currentChannels_; }

private:
  explicit AudioPlayer(AudioPlayerEnvironment env);
  void Teardown();
  bool TrimSurplus(int64_t ahead, int64_t packetFrames);
  // While the output has not begun to read: keeps the newest decoded sound and returns true.
  bool HoldUntilOutputReads(int64_t position, int frames, uint8_t channels);
  // Once it reads, until it keeps pace: keeps the newest sound and returns true while more than
  // a packet's worth is already scheduled ahead.
  bool HoldTheStartsBacklog(int64_t position, int frames, uint8_t channels);
  void Hold(int frames, uint8_t channels);
  void PlayHeld(int64_t position);
  void Schedule(std::vector<float> samples, int64_t frames);
  double Uptime() const;
  Platform::AudioLatency LatencyNow() const;
  void Log(const std::string& line) const;

  AudioPlayerEnvironment env_;
  std::unique_ptr<Platform::AudioOutput> output_;
  OpusDecoder* decoder_ = nullptr;
  bool isPlaying_ = false;
  uint8_t currentChannels_ = 2;
  uint64_t packetsPlayed_ = 0;
  uint64_t decodeFails_ = 0;
  uint64_t packetsDropped_ = 0;
  uint64_t droppedAtCap_ = 0;
  uint64_t badChannelPackets_ = 0;
  int64_t nextSampleTime_ = 0;
  std::optional<double> surplusSince_; // uptime since when more than kSteadyAheadFrames is ahead
  bool trimming_ = false;
  std::optional<double> ranDryAt_; // uptime when the last packet found the output past the schedule
  // Set from the sound server's thread by the output's change handler, which holds no reference
  // to the player: were it the last owner, the player would end on that thread, and an output
  // cannot be stopped from its own thread.
  std::shared_ptr<std::atomic<bool>> needsRestart_ = std::make_shared<std::atomic<bool>>(false);
  bool wantsPlayback_ = false;
  bool pictureShown_ = true;
  double lastStartAttempt_ = 0;
  double startRetryInterval_ = 1.0;
  std::vector<float> pcm_; // decode buffer, kMaxPacketFrames × channels
  // The output's position when the first packet after a start came; the hold ends once the
  // position has moved past it (outputReads_).
  std::optional<int64_t> startPosition_;
  bool outputReads_ = false;
  bool catchingUp_ = false; // the output reads, and has not kept pace for a second yet
  int64_t paceFrom_ = 0;    // the position since which no packet found the output behind
  double paceSince_ = 0;    // uptime then
  double readingSince_ = 0; // uptime when the output began to read
  std::deque<std::vector<float>> held_; // decoded, newest last: one packet, or 10 ms of short ones
  int64_t heldFrames_ = 0;
  uint64_t skippedAtStart_ = 0;       // over the player's life
  uint64_t skippedThisStart_ = 0;     // since the current start
  uint64_t skippedBeforeReading_ = 0; // of those, before the output read
};

} // namespace Quorvane::Channels
