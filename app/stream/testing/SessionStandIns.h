#pragma once
// Inert stand-ins for every collaborator the session controller requires, for tests and tools
// that drive only some of it: Fill() sets each member of an environment that is still empty, so
// a caller sets what it observes first and the rest is still present (the controller refuses to
// be made without them). The stand-ins record or answer nothing unless a test reads them.
//
// Threads: the test's thread, which is the manual executor's main one; the Wi-Fi sample and the
// link monitor never run.

#include "app/health/testing/TestNetworkHealth.h"
#include "app/stream/link/WorkerPool.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/FrameTrace.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeCaptures.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/RecordingHudSampler.h"
#include "platform/core/NotificationBus.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/power/SleepInhibitor.h"
#include "platform/power/testing/FakeSleepInhibitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <memory>

namespace Quorvane::Stream::Testing {

class SessionStandIns {
public:
  SessionStandIns(Platform::MainExecutor& main, Platform::Clock& clock)
      : health(main, clock), audio(audioPool, [] { return nullptr; }),
        trace(std::make_shared<FrameTrace>(
            false, [] { return uint64_t{0}; }, [](std::string_view) {})),
        wifi(std::make_unique<NoWifi>(), std::make_unique<Platform::ManualSerialQueue>()) {}

  void Fill(StreamManagerEnvironment& env) {
    if (!env.neighbours.usb)
      env.neighbours.usb = &services;
    if (!env.neighbours.clipboard)
      env.neighbours.clipboard = &services;
    if (!env.neighbours.input)
      env.neighbours.input = &services;
    if (!env.neighbours.windows)
      env.neighbours.windows = &services;
    if (!env.neighbours.hudViews)
      env.neighbours.hudViews = &services;
    if (!env.neighbours.app)
      env.neighbours.app = &services;
    if (!env.platform.inhibitor)
      env.platform.inhibitor = &inhibitor;
    if (!env.neighbours.networkHealth)
      env.neighbours.networkHealth = health.Get();
    if (!env.platform.log)
      env.platform.log = [](std::string_view) {};
    if (!env.media.decode.pool)
      env.media.decode.pool = &WorkerPool::Shared();
    if (!env.media.decode.decoders)
      env.media.decode.decoders = RealDecoderFactory([](std::string_view, bool) {});
    if (env.identity.clientInstanceId == std::array<uint8_t, 16>{})
      env.identity.clientInstanceId = {0x51, 0x56, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d,
                                       0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x01};
    if (!env.media.audio)
      env.media.audio = &audio;
    if (!env.media.frameTrace)
      env.media.frameTrace = trace;
    if (!env.platform.notifications)
      env.platform.notifications = &notifications;
    if (!env.media.hudSampler)
      env.media.hudSampler = &hud;
    if (!env.media.renderers)
      env.media.renderers = [] { return std::map<uint8_t, RendererCounters>{}; };
    if (!env.media.takePresentStats)
      env.media.takePresentStats = [] { return std::map<uint8_t, PresentStats>{}; };
    if (!env.media.perMonitorWindows)
      env.media.perMonitorWindows = [] { return std::map<uint8_t, PerMonitorWindowFacts>{}; };
    if (!env.platform.screens)
      env.platform.screens = &screens;
    if (!env.media.makeWebcam)
      env.media.makeWebcam = [] { return std::make_unique<FakeWebcam>(); };
    if (!env.media.makeMic)
      env.media.makeMic = [] { return std::make_unique<FakeMic>(); };
    if (!env.platform.linkMonitor)
      env.platform.linkMonitor = &linkMonitor;
    if (!env.platform.wifi)
      env.platform.wifi = &wifi;
  }

  class NoWifi final : public Platform::WifiSource {
  public:
    std::optional<Platform::WifiSample> Sample() override { return std::nullopt; }
  };

  RecordingServices services;
  Platform::FakeSleepInhibitor inhibitor;
  Health::Testing::TestNetworkHealth health;
  WorkerPool audioPool;
  SharedAudioPlayer audio;
  std::shared_ptr<FrameTrace> trace;
  Platform::NotificationBus notifications;
  RecordingHudSampler hud;
  Platform::FakeScreenProvider screens;
  Platform::ScriptedPathMonitor linkMonitor;
  Platform::WifiDetail wifi;
};

} // namespace Quorvane::Stream::Testing
