#pragma once
// A session controller on a fake clock, a manual executor, scripted links and recording
// neighbours.

#include "app/health/testing/TestNetworkHealth.h"
#include "app/stream/session/SessionSleepHold.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/RecordingHudSampler.h"
#include "app/stream/testing/SessionStandIns.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/power/SleepInhibitor.h"
#include "platform/power/testing/FakeSleepInhibitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <optional>

namespace Quorvane::Stream::Testing {

class ManagerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    exec.RunPending(); // this thread becomes the main one
    MakeManager();
  }
  void MakeManager() {
    auto env = standIns.Environment(exec, clock, settings);
    services.AnswerEvery(env);
    env.platform.log = LineLog();
    auto linkParts = standIns.LinkParts();
    linkParts.links = [this](const LinkRequest& request, std::weak_ptr<SessionLinkEvents>) {
      auto link = std::make_shared<FakeSessionLink>(request);
      links.push_back(link);
      return link;
    };
    linkParts.medium = standIns.Medium(exec, LineLog());
    if (customizeLinks)
      customizeLinks(linkParts);
    env.links = SessionStandIns::LinkSide(std::move(linkParts));
    auto media = standIns.MediaParts();
    media.hudSampler = &hud;
    media.screens = &screens;
    media.renderers = [this] { return renderers; };
    if (customizeMedia)
      customizeMedia(media);
    env.media = SessionStandIns::MediaSide(std::move(media));
    if (customize)
      customize(env);
    sleepHold.reset();
    auto made = MakeStreamSession(std::move(env));
    manager = std::move(made.manager);
    features.emplace(made.features);
    // As the program, beside the controller.
    sleepHold = std::make_unique<SessionSleepHold>(inhibitor, manager->ConnectionStateValue());
    exec.RunPending();
  }
  // A first connect that comes up.
  FakeSessionLink& ConnectUp() {
    manager->ConnectViaBroker("m-1", "tok-1", {"wss://rv.test"}, "trace");
    auto& link = *links.back();
    manager->LinkEstablished(link, "direct");
    exec.RunPending();
    return link;
  }
  // Where the controller's links hand their pictures (the media side), from a connect's link.
  std::shared_ptr<VideoFrameSink> VideoSink() {
    if (links.empty())
      manager->ConnectViaBroker("m-1", "tok-1", {"wss://rv.test"}, "trace");
    return links.back()->request.video.lock();
  }
  bool WasLogged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t LoggedCount(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : lines)
      n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // The controller's log as the fixture keeps it (lines).
  std::function<void(std::string_view)> LineLog() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  ConnectionState::Kind Kind() const { return manager->GetConnectionState().kind; }

  Platform::FakeClock clock;
  Platform::ManualExecutor exec{clock};
  Platform::MemorySettings settings;
  RecordingServices services;
  Platform::FakeSleepInhibitor inhibitor;
  Health::Testing::TestNetworkHealth health{exec, clock};
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<FakeSessionLink>> links;
  RecordingHudSampler hud;
  Platform::FakeScreenProvider screens;
  std::map<uint8_t, RendererCounters> renderers;
  // Whatever the fixture and the test leave unset.
  SessionStandIns standIns{exec, clock};
  std::shared_ptr<StreamManager> manager;
  std::unique_ptr<SessionSleepHold> sleepHold;
  // Its feature parts, as the program hands them to their users.
  std::optional<SessionFeatures> features;
  // Change the environment, and the media side's parts, of the next make().
  std::function<void(StreamSessionEnvironment&)> customize;
  std::function<void(SessionMediaSide::Parts&)> customizeMedia;
  std::function<void(SessionLinkSide::Parts&)> customizeLinks;
};

} // namespace Quorvane::Stream::Testing
