// Closing the stream link against the lab machine, however far its work has come: nothing is
// reported or sent after it, a full send queue and a machine that left answer once, and the
// remote log keeps only the session id of the link that is still open.

#include "app/stream/testing/BrokerClientLabFixture.h"
#include "app/stream/testing/BrokerClientPeer.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace Quorvane::Stream::Testing {
namespace BrokerClientCloseLabTestLocal {
namespace {

using namespace std::chrono_literals;

TEST_F(BrokerClientLabTest, CloseWhileTheLabHoldsTheConnectReturnsAtOnceAndReportsNothing) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Lab::LabScript script;
  script.replyDelaysMs = std::vector<uint32_t>(8, 1500);
  world_->Rendezvous().SetScript(script);
  session_ = TestSession::Make({});
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  // The connect is in the transport now: the lab holds its answer to the hello.
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(Lab::Rdv::RendezvousMessageType::client_hello, 1,
                                                   20000));
  const auto start = std::chrono::steady_clock::now();
  session_->client->Close();
  // Not a speed check: the rendezvous holds its reply 1.5 s, and close must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client)) << "the connect never returned";
  EXPECT_FALSE(session_->establishedPath.has_value());
  EXPECT_FALSE(session_->failure.has_value());
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
}

TEST_F(BrokerClientLabTest, CloseDuringAHeadAttachReturnsAtOnceAndUndoesTheHead) {
  auto machine = Machine({"h264-420-8.h264", "h264-420-8.h264"});
  StartWorld(machine);
  Connect({.headConnections = true, .monitorsWithSinks = 2});
  Lab::LabScript script;
  script.replyDelaysMs = std::vector<uint32_t>(64, 1500);
  world_->Rendezvous().SetScript(script);
  QuorvaneMonitorDesc m1{1, 0, 64, 36, 64, 0, 60};
  session_->client->SendMonitorLayout({m1});
  // The head's attach is in the transport now: the lab holds its answer.
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(Lab::Rdv::RendezvousMessageType::session_attach,
                                                   1, 20000));
  const auto start = std::chrono::steady_clock::now();
  session_->client->Close();
  // Not a speed check: the rendezvous holds its reply 1.5 s, and close must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client)) << "the head's attach never returned";
  EXPECT_TRUE(session_->client->HeadIndexes().empty());
  EXPECT_FALSE(LogHas("head 1 has a session of its own"));
  EXPECT_FALSE(LogHas("did not attach")) << "a closed link reports nothing";
}

// Settings that run a hook when a key is removed: a way into the steps after a connect succeeded
// and before the link counts as established.
class HookedSettings final : public Platform::Settings {
public:
  std::function<void(const std::string&)> onRemove;
  std::optional<nlohmann::json> Get(const std::string& key) const override {
    return inner.Get(key);
  }
  bool Set(const std::string& key, nlohmann::json value) override {
    return inner.Set(key, std::move(value));
  }
  bool Remove(const std::string& key) override {
    if (onRemove)
      onRemove(key);
    return inner.Remove(key);
  }
  Platform::MemorySettings inner;
};

// close() while the connect's thread is finishing the session's set-up (after the session was
// stored): the link stays closed, sends nothing and reports nothing.
TEST_F(BrokerClientLabTest, CloseAsTheSessionComesUpLeavesTheLinkClosed) {
  auto machine = Machine({"h264-420-8.h264"});
  StartWorld(machine);
  session_ = TestSession::Make({});
  HookedSettings settings;
  BrokerEnvironment env{.main = &session_->main,
                        .optionalSettings = &settings,
                        .clock = &Platform::SystemClock::Shared(),
                        .pool = &WorkerPool::Shared(),
                        .log = [](std::string_view) {}};
  std::atomic<bool> idPublished{false};
  env.optionalPublishSessionId = [&](const std::string&) -> std::function<void()> {
    idPublished = true;
    return [] {};
  };
  auto client = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
  std::atomic<bool> closedIt{false};
  settings.onRemove = [&](const std::string& key) {
    if (key != "quorvane.ui.lastPreferenceOutcome")
      return;
    client->Close();
    closedIt = true;
  };
  client->SetDelegate(session_);
  client->SetRecvDelegate(session_);
  client->Connect(world_->MachineId(), world_->SessionToken(), "");
  ASSERT_TRUE(session_->PumpUntil([&] { return closedIt.load(); }, 60s));
  ASSERT_TRUE(LinkWorkDone(*session_, client)) << "the connect never returned";
  EXPECT_FALSE(client->Established());
  EXPECT_EQ(client->TransportDescription(), "\u2014");
  EXPECT_EQ(client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_FALSE(session_->establishedPath.has_value());
  EXPECT_FALSE(session_->failure.has_value());
  EXPECT_TRUE(machine->record->LinesOf("hello").empty());
  EXPECT_FALSE(idPublished.load()) << "the remote log never hears of a closed link's session";
  settings.onRemove = nullptr;
}

// Messages already queued for the main thread when close() runs no longer reach the controller:
// a replaced link's stats, audio or layout must not land in the next session. Sound does not
// wait for the main thread: it plays on while that is held up, and stops with the close.
TEST_F(BrokerClientLabTest, NothingQueuedReachesTheControllerAfterClose) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Connect();
  ASSERT_TRUE(session_->PumpUntil(
      [&] { return session_->stats >= 1 && session_->player->Packets() >= 5; }, 20s));
  // The main executor is not run until the machine's control messages wait for it (its stats
  // come once a second) and half a second of sound has played without it.
  const size_t packetsBefore = session_->player->Packets();
  const auto held = [&] {
    return BrokerClientPeer::ControlBatchesWaiting(*session_->client) >= 1 &&
           session_->player->Packets() >= packetsBefore + 25;
  };
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       !held() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(2ms);
  ASSERT_GE(BrokerClientPeer::ControlBatchesWaiting(*session_->client), 1u)
      << "no control message waited for the main thread";
  EXPECT_GE(session_->player->Packets(), packetsBefore + 25)
      << "sound went on while the main thread was held up";
  const int stats = session_->stats;
  const int pongs = session_->pongs;
  session_->client->Close();
  // What the audio lane was handed before the close still plays; nothing after it.
  std::promise<void> laneDone;
  session_->sharedPlayer->Lane().Post([&] { laneDone.set_value(); });
  laneDone.get_future().wait();
  const size_t packets = session_->player->Packets();
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client));
  EXPECT_EQ(session_->stats, stats);
  EXPECT_EQ(session_->player->Packets(), packets);
  EXPECT_EQ(session_->pongs, pongs);
}

// Send() says what happened: queue full while the machine stops reading, logged at most once a
// second.
TEST_F(BrokerClientLabTest, SendReportsQueueFullWhileTheMachineStopsReading) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.audio = false;
  StartWorld(machine);
  session_ = TestSession::Make({});
  EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt);
  session_->settings.Set("quorvane.ui.lastPreferenceOutcome", "stale");
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->establishedPath.has_value(); }, 60s));
  EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt)
      << "no preference: always met";
  EXPECT_EQ(session_->settings.GetString("broker.stunEndpoint"), world_->StunEndpoint());
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 60s));

  machine->script->StopReading(true);
  std::vector<uint8_t> big =
      MakeStreamMessage(StreamMessageType::input, std::vector<uint8_t>(256 * 1024, 0));
  SendResult r = SendResult::queued;
  for (int i = 0; i < 400 && r == SendResult::queued; ++i)
    r = session_->client->Send(big);
  EXPECT_EQ(r, SendResult::queueFull);
  EXPECT_EQ(session_->client->Send(big), SendResult::queueFull);
  EXPECT_EQ(session_->client->Send({}), SendResult::badMessage);
  const auto counts = session_->client->SendCounts();
  EXPECT_EQ(counts[static_cast<size_t>(SendResult::queueFull)], 2u);
  size_t lines = 0;
  for (const auto& l : session_->LogLines())
    lines += l.find("[BrokerClient] send failed: ") == 0;
  EXPECT_EQ(lines, 1u) << "at most one line a second";
}

// The machine leaves: sends from several threads find the session closed, the loss is reported
// once, and every later send is refused as not established.
TEST_F(BrokerClientLabTest, ManySendsAfterTheMachineLeftGiveOneDisconnectReport) {
  auto machine = Machine({"h264-420-8.h264"});
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 60s));
  machine->script->DropSessions();
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("event peer_closed"); }, 60s)) << LogText();

  constexpr int kThreads = 4, kSends = 100;
  std::vector<std::vector<SendResult>> results(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i)
        results[static_cast<size_t>(t)].push_back(
            session_->client->Send(MakeCommandMessage({8, 0, 0, 0})));
    });
  for (auto& t : senders)
    t.join();
  // The report hops to the main thread: wait for it however loaded the machine is.
  EXPECT_TRUE(session_->PumpUntil([&] { return session_->disconnects >= 1; }, 60s));

  // The first send to find the session closed may be the link's own (a frame acknowledgement
  // from the decode lane); every later one is refused as not established.
  size_t closed = 0;
  for (const auto& perThread : results)
    for (SendResult r : perThread) {
      EXPECT_TRUE(r == SendResult::closed || r == SendResult::notEstablished) << SendResultName(r);
      closed += r == SendResult::closed;
    }
  EXPECT_EQ(session_->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->TransportDescription(), "\u2014");
  const auto counts = session_->client->SendCounts();
  EXPECT_GE(counts[static_cast<size_t>(SendResult::closed)], std::max<size_t>(closed, 1));
  EXPECT_GE(counts[static_cast<size_t>(SendResult::notEstablished)],
            size_t{kThreads * kSends} + 1 - closed);
  // A second report would come from a send of the link's own lanes still under way: closed, the
  // link starts none that could find the session closed, and those running have returned once
  // the link is left to this test alone.
  session_->client->Close();
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client));
  EXPECT_EQ(session_->disconnects, 1);
}

// The direct path goes silent and the transport moves to its standby relay: the link re-reads
// the path names for the user interface; a failover is not a restoration. The machine carries
// the session on over the relay without a second hello: the pictures keep coming.
TEST_F(BrokerClientLabTest, CloseRacingTheSessionIdLeavesTheRemoteLogWithoutOne) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  std::shared_ptr<BrokerClient> client;
  std::mutex idMutex;
  std::vector<std::string> events;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::thread closer;
  auto record = [&](const std::string& event) {
    if (inside.fetch_add(1) != 0)
      overlapped = true;
    std::lock_guard<std::mutex> lock(idMutex);
    events.push_back(event);
  };
  BrokerEnvironment env = SessionEnvironment();
  env.optionalPublishSessionId = [&](const std::string& id) -> std::function<void()> {
    record("publish " + id);
    if (!closer.joinable()) {
      closer = std::thread([&] { client->Close(); });
      // close() clears `established` first; then give it the time to run to its end.
      while (client->Established())
        std::this_thread::yield();
      std::this_thread::sleep_for(100ms);
    }
    inside.fetch_sub(1);
    return [&, id] {
      record("withdraw " + id);
      inside.fetch_sub(1);
    };
  };
  client = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
  client->SetDelegate(session_);
  client->SetRecvDelegate(session_);
  client->Connect(world_->MachineId(), world_->SessionToken(), "");
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lock(idMutex);
        return events.size() >= 2;
      },
      20s));
  closer.join();
  ASSERT_TRUE(LinkWorkDone(*session_, client)) << "the connect never returned";
  EXPECT_FALSE(overlapped.load()) << "close() withdrew the id while the link was publishing it";
  EXPECT_FALSE(session_->establishedPath.has_value()) << "a closed link reports nothing";
  EXPECT_FALSE(client->Established());
  client.reset(); // its last close() runs here: it has nothing left to withdraw
  std::lock_guard<std::mutex> lock(idMutex);
  ASSERT_EQ(events.size(), 2u);
  const std::string id = events[0].substr(std::string("publish ").size());
  EXPECT_EQ(id.size(), 26u) << events[0];
  EXPECT_EQ(events[1], "withdraw " + id);
}

// The session controller stops a replaced link's delivery and leaves its close to a closer, so
// the next link may publish its session id before the older link's close runs: that late close
// withdraws the older link's own publication, never the newer one's.
TEST_F(BrokerClientLabTest, AnOlderLinksLateCloseWithdrawsOnlyItsOwnSessionId) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  std::mutex idMutex;
  std::vector<std::string> published;
  std::vector<std::string> withdrawn;
  auto count = [&](const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(idMutex);
    return ids.size();
  };
  BrokerEnvironment env = SessionEnvironment();
  env.optionalPublishSessionId = [&](const std::string& id) -> std::function<void()> {
    std::lock_guard<std::mutex> lock(idMutex);
    published.push_back(id);
    return [&, id] {
      std::lock_guard<std::mutex> withdrawLock(idMutex);
      withdrawn.push_back(id);
    };
  };
  auto open = [&] {
    auto link = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
    link->SetDelegate(session_);
    link->SetRecvDelegate(session_);
    link->Connect(world_->MachineId(), world_->SessionToken(), "");
    return link;
  };
  auto older = open();
  ASSERT_TRUE(session_->PumpUntil([&] { return count(published) >= 1; }, 60s));
  older->StopDelivery();
  auto newer = open();
  ASSERT_TRUE(session_->PumpUntil([&] { return count(published) >= 2; }, 60s));
  older->Close();
  {
    std::lock_guard<std::mutex> lock(idMutex);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[0], published[1]);
    EXPECT_EQ(withdrawn, std::vector<std::string>{published[0]})
        << "the older link's close touched the newer link's id";
  }
  newer->Close();
  std::lock_guard<std::mutex> lock(idMutex);
  EXPECT_EQ(withdrawn, (std::vector<std::string>{published[0], published[1]}));
}

TEST(BrokerClientTest, BeforeAndAfterCloseNothingIsSentOrReported) {
  auto session = TestSession::Make({});
  session->Connect("wss://127.0.0.1:1/none", "", "00000000-0000-4000-8000-000000000000", "t");
  session->client->Close(); // at once: whatever the connect finds, it reports nothing
  EXPECT_EQ(session->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_EQ(session->client->SendFrameAck(1, 2), SendResult::notEstablished);
  EXPECT_EQ(session->client->SendCounts()[static_cast<size_t>(SendResult::notEstablished)], 2u);
  EXPECT_EQ(session->client->TransportDescription(), "\u2014");
  ASSERT_TRUE(LinkWorkDone(*session, session->client)) << "the connect never returned";
  EXPECT_FALSE(session->establishedPath.has_value());
  EXPECT_FALSE(session->failure.has_value());
  session->client->Close();

  // No rendezvous address: the connect fails at once with the documented message.
  auto empty = TestSession::Make({});
  BrokerEnvironment env{.main = &empty->main,
                        .clock = &Platform::SystemClock::Shared(),
                        .pool = &WorkerPool::Shared(),
                        .log = [](std::string_view) {}};
  auto bare = BrokerClient::Create(env, {}, std::nullopt, 1000);
  bare->SetDelegate(empty);
  bare->Connect("m", "t", "");
  ASSERT_TRUE(empty->PumpUntil([&] { return empty->failure.has_value(); }, 60s));
  EXPECT_EQ(empty->failure->second, "ct_client_create failed");
  EXPECT_EQ(empty->failure->first, "");
}

// A link made without its worker pool would have nowhere to run its connect: it cannot be made
// without it.
template <class E>
constexpr bool kBrokerClientCloseLabWithoutPool = requires(Platform::MainExecutor* m,
                                                           Platform::Clock* c) {
  E{.main = m, .clock = c, .log = [](std::string_view) {}};
};
template <class E>
constexpr bool kBrokerClientCloseLabWhole = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                                     WorkerPool* p) {
  E{.main = m, .clock = c, .pool = p, .log = [](std::string_view) {}};
};
static_assert(kBrokerClientCloseLabWhole<BrokerEnvironment>,
              "the settings and the probes may be left out");
static_assert(!kBrokerClientCloseLabWithoutPool<BrokerEnvironment>);

} // namespace
} // namespace BrokerClientCloseLabTestLocal
} // namespace Quorvane::Stream::Testing
