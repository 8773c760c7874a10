// What the link hands on from a session's I/O thread, driven without a machine: the bytes go in
// where the transport's receive callback puts them.
#include "app/stream/link/BrokerClient.h"

#include "app/stream/testing/BrokerClientPeer.h"
#include "app/stream/testing/IgnoringClientDelegate.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Stream {
namespace BrokerClientReceiveTestLocal {
namespace {
using Testing::BrokerClientPeer;

std::vector<uint8_t> AudioMessage(uint8_t fill) {
  std::vector<uint8_t> body;
  QuorvaneAudioHeader{0, 48000, 2, 20, 4}.AppendTo(body);
  body.resize(body.size() + 4, fill);
  std::vector<uint8_t> out;
  StreamMessageHeader{kStreamMessageMagic, static_cast<uint32_t>(StreamMessageType::audio),
                      static_cast<uint32_t>(body.size()), 0}
      .AppendTo(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct SoundRecorder : IgnoringClientDelegate {
  std::atomic<int> packets{0};
  std::vector<std::string> transports; // main thread
  std::function<void()> onFirstPacket; // on the receiving thread
  void IngestAudioPacket(const QuorvaneAudioHeader&, std::span<const uint8_t>) override {
    if (packets.fetch_add(1) == 0 && onFirstPacket)
      onFirstPacket();
  }
  void OnAudioTransport(const std::string& label) override { transports.push_back(label); }
};

class BrokerClientReceiveTest : public ::testing::Test {
protected:
  void SetUp() override { client_ = MakeClient(sink_); }
  void TearDown() override { client_->Close(); }

  std::shared_ptr<BrokerClient> MakeClient(const std::shared_ptr<SoundRecorder>& sink) {
    BrokerEnvironment env;
    env.main = &main_;
    env.clock = &Platform::SystemClock::Shared();
    env.pool = &WorkerPool::Shared();
    env.log = [](std::string_view) {};
    auto client = BrokerClient::Create(env, {"wss://127.0.0.1:9"}, std::nullopt, 1000);
    client->SetRecvDelegate(sink);
    return client;
  }

  Platform::ManualExecutor main_;
  std::shared_ptr<SoundRecorder> sink_ = std::make_shared<SoundRecorder>();
  std::shared_ptr<BrokerClient> client_;
};

// Sound is handed on from the receiving thread, so the controller's StopDelivery() races it: the
// player is stopped right after, and a packet that lands then starts it again for a session that
// is over. Here the controller stops the link while the first of two packets that came together
// is in the sink.
TEST_F(BrokerClientReceiveTest, NoSoundPacketReachesTheSinkOnceDeliveryStopped) {
  std::thread stopper;
  sink_->onFirstPacket = [&] {
    stopper = std::thread([&] { client_->StopDelivery(); });
    while (!BrokerClientPeer::Closed(*client_))
      std::this_thread::yield();
  };
  std::vector<uint8_t> bytes = AudioMessage(1);
  const std::vector<uint8_t> second = AudioMessage(2);
  bytes.insert(bytes.end(), second.begin(), second.end());
  BrokerClientPeer::Receive(*client_, bytes);
  stopper.join();
  EXPECT_EQ(sink_->packets.load(), 1) << "the packet after the stop was handed on";
  main_.RunPending();
  EXPECT_TRUE(sink_->transports.empty()) << "a closed link told which way sound came";
}

// The notice of which way sound came is told once, on the main thread; nothing is told or handed
// on once the link is closed, a notice posted before the close included.
TEST_F(BrokerClientReceiveTest, WhichWaySoundCameIsToldOnceAndNothingAfterTheClose) {
  BrokerClientPeer::Receive(*client_, AudioMessage(1));
  BrokerClientPeer::Receive(*client_, AudioMessage(2));
  EXPECT_TRUE(sink_->transports.empty()) << "not on the receiving thread";
  main_.RunPending();
  EXPECT_EQ(sink_->transports, std::vector<std::string>{"Broker"});
  EXPECT_EQ(sink_->packets.load(), 2);
  client_->StopDelivery();
  BrokerClientPeer::Receive(*client_, AudioMessage(3));
  EXPECT_EQ(sink_->packets.load(), 2);

  auto late = std::make_shared<SoundRecorder>();
  auto closing = MakeClient(late);
  BrokerClientPeer::Receive(*closing, AudioMessage(1));
  closing->StopDelivery();
  main_.RunPending();
  EXPECT_EQ(late->packets.load(), 1);
  EXPECT_TRUE(late->transports.empty()) << "told after the close";
  closing->Close();
}

} // namespace
} // namespace BrokerClientReceiveTestLocal
} // namespace Quorvane::Stream
