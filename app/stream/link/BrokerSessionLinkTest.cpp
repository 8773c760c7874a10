// The link the program's session controller talks through: whose thread lets the controller go.

#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/link/WorkerPool.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace Quorvane::Stream {
namespace {

// The controller's side, recording the thread it ends on. Its video frames wait, on the lane
// that delivers them, until the test has let go of it.
class EndingEvents final : public SessionLinkEvents {
public:
  EndingEvents(std::promise<void>* entered, std::shared_future<void> released,
               std::thread::id* endedOn)
      : entered_(entered), released_(std::move(released)), endedOn_(endedOn) {}
  ~EndingEvents() override { *endedOn_ = std::this_thread::get_id(); }

  void ingestVideoFrame(const QuorvaneVideoHeader&, std::span<const uint8_t>) override {
    entered_->set_value();
    released_.wait();
  }
  void ingestAudioPacket(const QuorvaneAudioHeader&, std::span<const uint8_t>) override {
    entered_->set_value();
    released_.wait();
  }
  void linkEstablished(SessionLink&, const std::string&) override {}
  void linkConnectFailed(SessionLink&, const std::string&, const std::string&) override {}
  void linkPathRestored(SessionLink&) override {}
  void linkFoundClosed(SessionLink&) override {}
  void onCommand(const QuorvaneCommand&) override {}
  void onStats(const QuorvaneStats&) override {}
  void onHandshake(const QuorvaneHandshake&) override {}
  void onTiledFrame() override {}
  void onPong() override {}
  void onMonitorLayout(const std::vector<QuorvaneMonitorDesc>&,
                       const QuorvaneMonitorLayout&) override {}
  void onPeerName(const std::string&) override {}
  void onDisconnect(BrokerClient&, const std::optional<std::string>&) override {}
  void onAudioTransport(const std::string&) override {}
  void onClipboard(const QuorvaneClipboardHeader&, std::span<const uint8_t>) override {}

private:
  std::promise<void>* entered_;
  std::shared_future<void> released_;
  std::thread::id* endedOn_;
};

// The controller is let go of on the main thread while a lane is inside one of its calls: the
// lane's reference is then the last one, and the controller must still end on the main thread
// (its destructor waits for the links it is closing, which nothing waits for on a lane).
TEST(BrokerSessionLinkTest, AControllerLetGoOfDuringALaneCallEndsOnTheMainThread) {
  using Deliver = void (*)(NetworkClientDelegate&);
  const std::pair<const char*, Deliver> lanes[] = {
      {"video", [](NetworkClientDelegate& d) { d.ingestVideoFrame(QuorvaneVideoHeader{}, {}); }},
      {"audio", [](NetworkClientDelegate& d) { d.ingestAudioPacket(QuorvaneAudioHeader{}, {}); }},
  };
  for (const auto& [lane, deliver] : lanes) {
    Platform::FakeClock clock;
    Platform::ManualExecutor main(clock);
    main.RunPending(); // this thread is the main one
    Platform::MemorySettings settings;
    BrokerEnvironment env;
    env.main = &main;
    env.settings = &settings;
    env.pool = &WorkerPool::Shared();
    env.log = [](std::string_view) {};
    std::promise<void> entered, release;
    std::thread::id endedOn;
    auto events = std::make_shared<EndingEvents>(&entered, release.get_future().share(), &endedOn);
    auto link = MakeBrokerLinkFactory(env)(LinkRequest{{}, 1000}, events);
    auto delegate = std::dynamic_pointer_cast<NetworkClientDelegate>(link);
    ASSERT_TRUE(delegate);
    std::thread laneThread([&, deliver = deliver] { deliver(*delegate); });
    entered.get_future().wait(); // the lane's call holds its reference
    events.reset();
    release.set_value();
    laneThread.join();
    main.RunPending();
    EXPECT_EQ(endedOn, std::this_thread::get_id()) << lane;
    link->stopDelivery();
    link->close();
  }
}

} // namespace
} // namespace Quorvane::Stream
