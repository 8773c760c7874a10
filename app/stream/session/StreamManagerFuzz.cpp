// Random host commands, statistics, handshakes, layouts, pongs, link reports and user actions
// into a session controller on a scripted link and a fake clock. Checks that the idle inhibitor,
// following the state, is held exactly while it is not disconnected and that at most one reconnect
// loop runs.
#include "app/stream/session/SessionSleepHold.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/RecordingHudSampler.h"
#include "app/stream/testing/SessionStandIns.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/power/SleepInhibitor.h"
#include "platform/power/testing/FakeSleepInhibitor.h"
#include "platform/settings/Settings.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Stream;

namespace {
// Hands out the fuzz input front to back without copying. `at_` never passes `size_`, so the
// subtraction in `Take` can't wrap around.
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // Past the end this gives 0 instead of failing, so an operation cut off by the end of the input
  // still runs, with zero operands.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Near the end the span is shorter than asked, or empty. It points into the fuzzer's buffer, so
  // it is good only for the current run.
  std::span<const uint8_t> Take(size_t n) {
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

// Each input gets its own clock, executor and controller, then is read as a list of steps: one
// byte picks the operation and the following bytes are its operands. Both rules are checked after
// every step.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec(clock);
  exec.RunPending();
  Platform::MemorySettings settings;
  Platform::FakeSleepInhibitor inhibitor;
  Testing::RecordingServices services;
  std::vector<std::shared_ptr<Testing::FakeSessionLink>> links;
  Testing::SessionStandIns standIns(exec, clock);
  auto env = standIns.Environment(exec, clock, settings);
  services.AnswerEvery(env);
  env.platform.log = [](std::string_view) {};
  // The statistics' sampler side runs on every tick too.
  Testing::RecordingHudSampler hud;
  hud.sample = HudSample{.valid = true, .streams = {{0, {}}, {1, {}}}};
  auto media = standIns.MediaParts();
  // Only a bare pointer is handed over. `hud` is declared before the controller, so it is
  // destroyed after it.
  media.hudSampler = &hud;
  media.renderers = [] { return std::map<uint8_t, RendererCounters>{{0, {60, 10, 1, "fuzz"}}}; };
  env.media = Testing::SessionStandIns::MediaSide(std::move(media));
  env.links = standIns.Links([&](const LinkRequest& request, std::weak_ptr<SessionLinkEvents>) {
    auto link = std::make_shared<Testing::FakeSessionLink>(request);
    // This second owner keeps every link alive, so later steps can report on links the controller
    // has already let go of.
    links.push_back(link);
    return link;
  });
  auto made = MakeStreamSession(std::move(env));
  auto manager = std::move(made.manager);
  SessionFeatures& features = made.features;
  SessionSleepHold sleepHold(inhibitor, manager->ConnectionStateValue());
  // Answers inside the call, so a token is there without waiting.
  features.reconnect.SetMintSessionToken([](const std::string&, auto done) { done("fresh"); });
  Reader in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.Byte();
    auto pick = [&]() -> Testing::FakeSessionLink* {
      if (links.empty())
        return nullptr;
      // With three links, byte 7 picks index 1. The byte is used up only when a link exists.
      return links[in.Byte() % links.size()].get();
    };
    switch (op % 16) {
    case 0:
      // The bytes are consumed even when they don't parse, so the input still moves on.
      if (auto c = QuorvaneCommand::Read(in.Take(8)); c.Ok())
        manager->OnCommand(c.Value());
      break;
    case 1:
      if (auto s = QuorvaneStats::Read(in.Take(52)); s.Ok())
        manager->OnStats(s.Value());
      break;
    case 2:
      if (auto h = QuorvaneHandshake::Read(in.Take(8)); h.Ok())
        manager->OnHandshake(h.Value());
      break;
    case 3: {
      // The first byte is the length: 200 with only 10 bytes left gives a body of 10.
      auto body = in.Take(in.Byte());
      if (auto l = ReadHostLayoutBody(body); l.Ok())
        manager->OnMonitorLayout(l->monitors, l->layout);
      break;
    }
    case 4:
      manager->OnPong();
      break;
    case 5:
      // Steps of 250 ms: byte 4 is one second, and 255 is 63.75 seconds.
      exec.Advance(std::chrono::milliseconds(in.Byte() * 250));
      break;
    case 6:
      if (auto* link = pick())
        manager->LinkEstablished(*link, "direct");
      break;
    case 7:
      if (auto* link = pick())
        manager->LinkConnectFailed(*link, "code", "failed");
      break;
    case 8:
      if (auto* link = pick())
        manager->LinkFoundClosed(*link);
      break;
    case 9:
      manager->Disconnect();
      break;
    case 10:
      manager->ConnectViaBroker("m", "t", {"wss://a"}, "");
      break;
    case 11:
      features.reconnect.Cancel();
      break;
    case 12:
      manager->ConnectionLost("fuzz");
      break;
    case 13:
      if (auto* link = pick())
        manager->LinkPathRestored(*link);
      break;
    case 14:
      manager->SetHudMode(static_cast<StreamManager::HudMode>(in.Byte() % 3));
      break;
    case 15:
      // Braces evaluate left to right, so the first byte read is always the monitor, 0 to 3. The
      // second lands in flag bits 8 to 15: 3 becomes 0x300.
      manager->NoteFrameArrival(FrameArrival{static_cast<uint8_t>(in.Byte() % 4), 1920, 1080,
                                             static_cast<uint32_t>(in.Byte()) << 8});
      manager->LogStats();
      break;
    }
    // Work the step posted must run first, or the checks could see a state whose followers haven't
    // caught up.
    exec.RunPending();
    const bool disconnected =
        manager->GetConnectionState().kind == ConnectionState::Kind::disconnected;
    // Equal values are the failure: held while disconnected, or not held in another state. The
    // trap makes the fuzzer keep the input.
    if (inhibitor.Held() == disconnected)
      __builtin_trap();
    if (features.reconnect.RunningLoops() > 1 || features.reconnect.RunningLoops() < 0)
      __builtin_trap();
  }
  return 0;
}
