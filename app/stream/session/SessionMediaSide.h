#pragma once
// The media side a session plays on, as the program builds it once: the decode pool and decoders,
// the process's audio player, the frame trace, the HUD's sampler, the attached screens, what the
// stream views report of their renderers and per-monitor windows, and the webcam and microphone
// makers. The session controller is handed it whole: it makes each run's picture pipeline and
// sound ingest here, and the capture, statistics, frame-rate and frame-ledger parts read what they
// need of it, so none of these reaches the controller one by one.
//
// Threads: made and asked on the main thread; the pipeline it makes runs its own lanes.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/VideoPipeline.h"
#include "app/stream/session/HudFeed.h"
#include "platform/core/Required.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class ScreenProvider;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class SessionMediaSide {
public:
  template <class Signature> using RequiredFn = Platform::RequiredFn<Signature>;
  struct Parts {
    // The decode lanes' pool and the decoders (the shared pool and the real decoder in the
    // program).
    Platform::Required<WorkerPool*> pool;
    Platform::Required<DecoderFactory> decoders;
    // The process's one audio player and its lane (SharedAudioPlayer::Shared() in the program).
    Platform::Required<SharedAudioPlayer*> audio;
    // The frame trace of monitor 0's frames; it traces only while "quorvane.frameTrace" is on.
    // Shared with the pipeline, whose lanes may write it until the last decode has ended.
    Platform::Required<std::shared_ptr<FrameTrace>> frameTrace;
    Platform::Required<HudSampler*> hudSampler;
    // The attached screens, read on every use.
    Platform::Required<Platform::ScreenProvider*> screens;
    // The renderers by monitor (monitor 0's is the main view's when it has none of its own).
    RequiredFn<std::map<uint8_t, RendererCounters>()> renderers;
    // Each renderer's presenting since it was last asked, by monitor (the frame ledger).
    RequiredFn<std::map<uint8_t, PresentStats>()> takePresentStats;
    // The webcam and microphone captures, made on first use.
    RequiredFn<std::unique_ptr<WebcamCapture>()> makeWebcam;
    RequiredFn<std::unique_ptr<MicCapture>()> makeMic;
  };

  explicit SessionMediaSide(Parts parts) : parts_(std::move(parts)) {}

  // What a session's picture pipeline takes of the controller; the pool, decoders and trace are
  // this side's.
  struct SessionServices {
    Platform::MainExecutor& main;
    Platform::Clock& clock;
    Platform::Settings& settings;
    std::function<void(std::string_view)> log;
    // The session's transport, if any; called from any thread.
    std::function<std::shared_ptr<StreamTransport>()> transport;
  };
  std::shared_ptr<VideoPipeline> MakePipeline(SessionServices session,
                                              std::weak_ptr<MediaHooks> hooks,
                                              std::shared_ptr<MenuHintBackdrops> backdrops) const;
  // The session's sound ingest into the process's player; `adopt` is handed the player once the
  // first packet made it.
  std::shared_ptr<AudioIngest> MakeAudioIngest(Platform::MainExecutor& main,
                                               AudioIngest::Adopt adopt) const;
  // Whether any window shows the picture, which decides how the sound is played.
  void SetPictureShown(bool shown) const { parts_.audio->SetPictureShown(shown); }

  HudSampler& Hud() const { return *parts_.hudSampler; }
  const std::shared_ptr<FrameTrace>& Trace() const { return parts_.frameTrace; }
  Platform::ScreenProvider& Screens() const { return *parts_.screens; }
  const std::function<std::map<uint8_t, RendererCounters>()>& Renderers() const {
    return parts_.renderers;
  }
  const std::function<std::map<uint8_t, PresentStats>()>& PresentStatsTaker() const {
    return parts_.takePresentStats;
  }
  const std::function<std::unique_ptr<WebcamCapture>()>& WebcamMaker() const {
    return parts_.makeWebcam;
  }
  const std::function<std::unique_ptr<MicCapture>()>& MicMaker() const { return parts_.makeMic; }

private:
  Parts parts_;
};

} // namespace Quorvane::Stream
