#pragma once
// Inert stand-ins for every collaborator the session controller requires, for tests and tools
// that drive only some of it: Environment() makes a whole environment of them, and a caller sets
// over it what it observes (the controller cannot be made without each). The stand-ins record or
// answer nothing unless a test reads them.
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
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "wire/ClientIdentity.h"
#include "wire/StreamMessages.h"

#include <memory>

namespace Quorvane::Stream::Testing {

class SessionStandIns {
public:
  SessionStandIns(Platform::MainExecutor& main, Platform::Clock& clock)
      : mainExecutor(main), health(main, clock), audio(audioPool, [] { return nullptr; }),
        trace(std::make_shared<FrameTrace>(
            false, [] { return uint64_t{0}; }, [](std::string_view) {})),
        wifi(std::make_unique<NoWifi>(), std::make_unique<Platform::ManualSerialQueue>()) {}

  // The media side's parts, each a stand-in: a test replaces the ones it observes and makes the
  // side from them (MediaSide).
  SessionMediaSide::Parts MediaParts() {
    return SessionMediaSide::Parts{
        .pool = &WorkerPool::Shared(),
        .decoders = RealDecoderFactory([](std::string_view, bool) {}),
        .audio = &audio,
        .frameTrace = trace,
        .hudSampler = &hud,
        .screens = &screens,
        .renderers = [] { return std::map<uint8_t, RendererCounters>{}; },
        .takePresentStats = [] { return std::map<uint8_t, PresentStats>{}; },
        .makeWebcam = [] { return std::make_unique<FakeWebcam>(); },
        .makeMic = [] { return std::make_unique<FakeMic>(); }};
  }
  static std::shared_ptr<SessionMediaSide> MediaSide(SessionMediaSide::Parts parts) {
    return std::make_shared<SessionMediaSide>(std::move(parts));
  }
  // The link's medium over the stand-in monitor and Wi-Fi sample unless given others.
  std::shared_ptr<LinkMedium> Medium(Platform::MainExecutor& main,
                                     std::function<void(std::string_view)> log,
                                     Platform::PathMonitor* monitor = nullptr,
                                     Platform::WifiDetail* wifiDetail = nullptr) {
    return std::make_shared<LinkMedium>(main, monitor ? *monitor : linkMonitor,
                                        wifiDetail ? *wifiDetail : wifi, std::move(log));
  }
  // The link side's parts, each a stand-in: scripted links, the medium over the stand-in monitor
  // (its lines go nowhere) and the stand-in identity. A test replaces the ones it observes and
  // makes the side from them (LinkSide).
  SessionLinkSide::Parts LinkParts() {
    return SessionLinkSide::Parts{
        .links = [](const LinkRequest& request, std::weak_ptr<SessionLinkEvents>)
            -> std::shared_ptr<SessionLink> { return std::make_shared<FakeSessionLink>(request); },
        .medium = Medium(mainExecutor, [](std::string_view) {}),
        .makeIdentityMessage = [] { return IdentityMessage(); }};
  }
  static std::shared_ptr<SessionLinkSide> LinkSide(SessionLinkSide::Parts parts) {
    return std::make_shared<SessionLinkSide>(std::move(parts));
  }
  // The stand-in link side with the test's links.
  std::shared_ptr<SessionLinkSide> Links(SessionLinkFactory links) {
    auto parts = LinkParts();
    parts.links = std::move(links);
    return LinkSide(std::move(parts));
  }
  static std::vector<uint8_t> IdentityMessage(std::string_view deviceName = LocalDeviceName()) {
    return MakeIdentityMessage({0x51, 0x56, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d, 0x63, 0x6c, 0x69,
                                0x65, 0x6e, 0x74, 0x00, 0x01},
                               deviceName);
  }

  // A whole environment of stand-ins on the test's executor, clock and settings: links are
  // scripted ones, the log goes nowhere. A test sets over it what it observes.
  StreamSessionEnvironment Environment(Platform::MainExecutor& main, Platform::Clock& clock,
                                       Platform::Settings& settings) {
    auto quiet = [](std::string_view) {};
    return StreamSessionEnvironment{
        .platform = {.main = &main, .clock = &clock, .settings = &settings, .log = quiet},
        .links = LinkSide(LinkParts()),
        .neighbours = {.usb = &services,
                       .clipboard = &services,
                       .input = &services,
                       .windows = &services,
                       .app = &services},
        .media = MediaSide(MediaParts()),
        .optional = {}};
  }

  class NoWifi final : public Platform::WifiSource {
  public:
    std::optional<Platform::WifiSample> Sample() override { return std::nullopt; }
  };

  Platform::MainExecutor& mainExecutor;
  RecordingServices services;
  Health::Testing::TestNetworkHealth health;
  WorkerPool audioPool;
  SharedAudioPlayer audio;
  std::shared_ptr<FrameTrace> trace;
  RecordingHudSampler hud;
  Platform::FakeScreenProvider screens;
  Platform::ScriptedPathMonitor linkMonitor;
  Platform::WifiDetail wifi;
};

} // namespace Quorvane::Stream::Testing
