#include "app/stream/media/AudioIngest.h"

#include "platform/core/MainExecutor.h"

#include <future>
#include <vector>

namespace Quorvane::Stream {
namespace {
Platform::Mutex gInstallLock;
SharedAudioPlayer::Factory gFactory QV_GUARDED_BY(gInstallLock);
} // namespace

SharedAudioPlayer::SharedAudioPlayer(WorkerPool& pool, Factory factory)
    : factory_(std::move(factory)), lane_(pool.MakeLane("com.quorvane.stream.audio.decode")) {}

SharedAudioPlayer::~SharedAudioPlayer() {
  if (lane_->IsCurrent())
    return; // the task running this cannot be waited for; nothing after it reaches us
  // Signalled when the task has run, or when it is dropped unrun because the pool has stopped
  // (every task before it has run then too).
  struct Signal {
    std::promise<void> done;
    ~Signal() { done.set_value(); }
  };
  auto signal = std::make_shared<Signal>();
  auto done = signal->done.get_future();
  lane_->Post([signal] { (void)signal; });
  signal.reset();
  done.wait();
}

void SharedAudioPlayer::Install(Factory factory) {
  Platform::MutexLock lock(gInstallLock);
  gFactory = std::move(factory);
}

SharedAudioPlayer& SharedAudioPlayer::Shared() {
  static SharedAudioPlayer shared(WorkerPool::Shared(), [] {
    Platform::MutexLock lock(gInstallLock);
    return gFactory ? gFactory() : nullptr;
  });
  return shared;
}

std::shared_ptr<AudioPlayer> SharedAudioPlayer::Player(uint8_t channels, bool& made) {
  Platform::MutexLock lock(lock_);
  made = false;
  if (player_ && stopped_) {
    stopped_ = false;
    player_->Start(channels);
    made = true;
  }
  if (player_)
    return player_;
  player_ = factory_ ? factory_() : nullptr;
  if (!player_)
    return nullptr;
  player_->SetPictureShown(pictureShown_);
  player_->Start(channels);
  made = true;
  return player_;
}

void SharedAudioPlayer::StopPlayback() {
  lane_->Post([this] {
    Platform::MutexLock lock(lock_);
    if (!player_ || stopped_)
      return;
    player_->Stop();
    stopped_ = true;
  });
}

void SharedAudioPlayer::SetPictureShown(bool shown) {
  {
    Platform::MutexLock lock(lock_);
    if (pictureShown_ == shown)
      return;
    pictureShown_ = shown;
  }
  // On the lane, in order with the packets: the player is only ever used from there. The newest
  // state is read when the task runs, so toggles in quick succession end where the last one did.
  lane_->Post([this] {
    Platform::MutexLock lock(lock_);
    if (player_)
      player_->SetPictureShown(pictureShown_);
  });
}

bool SharedAudioPlayer::PictureShown() const {
  Platform::MutexLock lock(lock_);
  return pictureShown_;
}

std::shared_ptr<AudioPlayer> SharedAudioPlayer::Existing() const {
  Platform::MutexLock lock(lock_);
  return player_;
}

void AudioIngest::IngestAudioPacket(const QuorvaneAudioHeader& header,
                                    std::span<const uint8_t> data) {
  if (!audioEnabled_)
    return;
  Packet packet{header, std::vector<uint8_t>(data.begin(), data.end())};
  if (!waiting_.Push(std::move(packet), data.size(), Platform::OverBudget::dropOldest).postDrain)
    return;
  shared_.Lane().Post([weak = weak_from_this()] {
    if (auto self = weak.lock())
      while (auto next = self->waiting_.Pop())
        self->PlayAudioPacket(next->header, next->data);
  });
}

void AudioIngest::PlayAudioPacket(const QuorvaneAudioHeader& header,
                                  std::span<const uint8_t> data) {
  bool made = false;
  auto player = shared_.Player(header.channels, made);
  if (!player)
    return;
  if (made)
    main_.Post([weak = weak_from_this(), player] {
      if (auto self = weak.lock())
        if (self->adopt_)
          self->adopt_(player);
    });
  player->Enqueue(data, header.channels, header.frameDurationMs);
}

} // namespace Quorvane::Stream
