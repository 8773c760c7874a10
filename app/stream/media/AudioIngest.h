#pragma once

// Carries the machine's audio packets off the receiving thread, in arrival order, to the one
// audio player of the process, made and started on the first packet and kept from then on (also
// across sessions). Between sessions its output is closed: the sound server holds no stream of
// ours while there is nothing to play, and the next session's first packet opens it again.
//
// Threads: ingestAudioPacket returns at once; packets are handed to the player on one serial
// audio lane. The shared player is made under its own lock, so a second packet waits for the
// first one's start.

#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/WorkerPool.h"
#include "platform/core/BoundedHandoff.h"
#include "platform/core/Mutex.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace Quorvane::Platform {
class MainExecutor;
}

namespace Quorvane::Stream {

// The audio channel's player (PulseAudio in the app): decodes Opus at 48 kHz and schedules it.
class AudioPlayer {
public:
  virtual ~AudioPlayer() = default;
  // Does nothing when already playing.
  virtual void Start(uint8_t channels) = 0;
  // Safe to call from the audio lane.
  virtual void Enqueue(std::span<const uint8_t> packet, uint8_t channels,
                       uint8_t frameDurationMs) = 0;
  // Closes the output; packets are dropped until the next Start.
  virtual void Stop() = 0;
  // Whether any stream window shows the picture: with none, the sound need not keep pace with
  // it and may be played in larger, cheaper steps. Kept across Stop and Start.
  virtual void SetPictureShown(bool shown) = 0;
};

// The process's one player and the lane that feeds it.
class SharedAudioPlayer {
public:
  using Factory = std::function<std::shared_ptr<AudioPlayer>()>;
  SharedAudioPlayer(WorkerPool& pool, Factory factory);
  // Returns once the lane has run what was posted to it: a packet still on its way to the player
  // reads this object. The pool must still be there (it is, for the program's pool and player,
  // which go at exit in the reverse of their making).
  ~SharedAudioPlayer();
  SharedAudioPlayer(const SharedAudioPlayer&) = delete;
  SharedAudioPlayer& operator=(const SharedAudioPlayer&) = delete;
  static SharedAudioPlayer& Shared(); // set up by the app with Install
  static void Install(Factory factory);

  // Made and started on first use with the given channel count, and started again after a stop
  // (made is true then too: a new session takes the player).
  std::shared_ptr<AudioPlayer> Player(uint8_t channels, bool& made);
  // The session ended (any thread): the player's output is closed once the packets already
  // handed to the lane have gone to it.
  void StopPlayback();
  // Any thread: passed on to the player on the lane, and to every player made from then on.
  void SetPictureShown(bool shown);
  bool PictureShown() const;
  std::shared_ptr<AudioPlayer> Existing() const;
  WorkerPool::Lane& Lane() { return *lane_; }

private:
  Factory factory_;
  std::shared_ptr<WorkerPool::Lane> lane_; // "com.quorvane.stream.audio.decode"
  mutable Platform::Mutex lock_;           // held while the player is made and started
  std::shared_ptr<AudioPlayer> player_ QV_GUARDED_BY(lock_);
  bool stopped_ QV_GUARDED_BY(lock_) = false;
  bool pictureShown_ QV_GUARDED_BY(lock_) = true;
};

// The session object's side: drops packets while audio is off and publishes the player to the
// session on the main thread.
class AudioIngest final : public AudioPacketSink, public std::enable_shared_from_this<AudioIngest> {
public:
  using Adopt = std::function<void(std::shared_ptr<AudioPlayer>)>; // main thread
  AudioIngest(SharedAudioPlayer& shared, Platform::MainExecutor& main, Adopt adopt)
      : shared_(shared), main_(main), adopt_(std::move(adopt)) {}

  void IngestAudioPacket(const QuorvaneAudioHeader& header, std::span<const uint8_t> data) override;
  bool AudioEnabled() const { return audioEnabled_; }

private:
  void PlayAudioPacket(const QuorvaneAudioHeader& header, std::span<const uint8_t> data);

  SharedAudioPlayer& shared_;
  Platform::MainExecutor& main_;
  Adopt adopt_;
  const bool audioEnabled_ = true; // nothing turns it off
  // Packets waiting for the audio lane. A player that stalls (a sound server that stopped
  // answering) must not grow the program: past 256 packets (about five seconds) the oldest go,
  // as they are too late to play anyway.
  struct Packet {
    QuorvaneAudioHeader header;
    std::vector<uint8_t> data;
  };
  Platform::BoundedHandoff<Packet> waiting_{size_t{4} << 20, 256};
};

} // namespace Quorvane::Stream
