// Random host commands, statistics, handshakes, layouts, pongs, link reports and user actions
// into a session controller on a scripted link and a fake clock. Checks that the idle inhibitor
// is held exactly while the state is not disconnected and that at most one reconnect loop runs.
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/RecordingHudSampler.h"
#include "app/stream/testing/SessionStandIns.h"
#include "platform/power/SleepInhibitor.h"
#include "platform/settings/Settings.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Stream;

namespace {
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, size_ - at_);
    std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec(clock);
  exec.RunPending();
  Platform::MemorySettings settings;
  Platform::FakeSleepInhibitor inhibitor;
  Testing::RecordingServices services;
  std::vector<std::shared_ptr<Testing::FakeSessionLink>> links;
  StreamManagerEnvironment env;
  env.main = &exec;
  env.clock = &clock;
  env.settings = &settings;
  services.AnswerEvery(env);
  env.inhibitor = &inhibitor;
  env.log = [](std::string_view) {};
  // The statistics' sampler side runs on every tick too.
  Testing::RecordingHudSampler hud;
  hud.sample = HudSample{true, {{0, {}}, {1, {}}}, {}};
  env.hudSampler = &hud;
  env.renderers = [] { return std::map<uint8_t, RendererCounters>{{0, {60, 10, 1, "fuzz"}}}; };
  env.links = [&](const LinkRequest& request, std::weak_ptr<SessionLinkEvents>) {
    auto link = std::make_shared<Testing::FakeSessionLink>(request);
    links.push_back(link);
    return link;
  };
  Testing::SessionStandIns standIns(exec, clock);
  standIns.Fill(env);
  auto manager = StreamManager::Create(std::move(env));
  manager->setMintSessionToken([](const std::string&, auto done) { done("fresh"); });
  Reader in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.byte();
    auto pick = [&]() -> Testing::FakeSessionLink* {
      if (links.empty())
        return nullptr;
      return links[in.byte() % links.size()].get();
    };
    switch (op % 16) {
    case 0:
      if (auto c = QuorvaneCommand::Read(in.take(8)); c.ok())
        manager->onCommand(c.value());
      break;
    case 1:
      if (auto s = QuorvaneStats::Read(in.take(52)); s.ok())
        manager->onStats(s.value());
      break;
    case 2:
      if (auto h = QuorvaneHandshake::Read(in.take(8)); h.ok())
        manager->onHandshake(h.value());
      break;
    case 3: {
      auto body = in.take(in.byte());
      if (auto l = ReadHostLayoutBody(body); l.ok())
        manager->onMonitorLayout(l->monitors, l->layout);
      break;
    }
    case 4:
      manager->onPong();
      break;
    case 5:
      exec.Advance(std::chrono::milliseconds(in.byte() * 250));
      break;
    case 6:
      if (auto* link = pick())
        manager->linkEstablished(*link, "direct");
      break;
    case 7:
      if (auto* link = pick())
        manager->linkConnectFailed(*link, "code", "failed");
      break;
    case 8:
      if (auto* link = pick())
        manager->linkFoundClosed(*link);
      break;
    case 9:
      manager->disconnect();
      break;
    case 10:
      manager->connectViaBroker("m", "t", {"wss://a"}, "");
      break;
    case 11:
      manager->cancelReconnect();
      break;
    case 12:
      manager->connectionLost("fuzz");
      break;
    case 13:
      if (auto* link = pick())
        manager->linkPathRestored(*link);
      break;
    case 14:
      manager->setHudMode(static_cast<StreamManager::HudMode>(in.byte() % 3));
      break;
    case 15:
      manager->noteFrameArrival(FrameArrival{static_cast<uint8_t>(in.byte() % 4), 1920, 1080,
                                             static_cast<uint32_t>(in.byte()) << 8});
      manager->logStats();
      break;
    }
    exec.RunPending();
    const bool disconnected =
        manager->connectionState().kind == ConnectionState::Kind::disconnected;
    if (inhibitor.Held() == disconnected)
      __builtin_trap();
    if (manager->runningReconnectLoops() > 1 || manager->runningReconnectLoops() < 0)
      __builtin_trap();
  }
  return 0;
}
