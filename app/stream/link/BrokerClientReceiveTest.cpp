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
#include <condition_variable>
#include <functional>
#include <mutex>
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

  std::shared_ptr<BrokerClient> MakeClient(const std::shared_ptr<NetworkClientDelegate>& sink) {
    BrokerEnvironment env{.main = &main_,
                          .clock = &Platform::SystemClock::Shared(),
                          .pool = &WorkerPool::Shared(),
                          .log = [](std::string_view) {}};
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

std::vector<uint8_t> Framed(StreamMessageType type, const std::vector<uint8_t>& body) {
  return MakeStreamMessage(type, body, 0);
}

std::vector<uint8_t> VideoMessage(uint32_t frameId) {
  std::vector<uint8_t> body;
  QuorvaneVideoHeader{frameId, 64, 36, 0, 4}.AppendTo(body);
  body.resize(body.size() + 4, 0x5A);
  return Framed(StreamMessageType::video, body);
}

std::vector<uint8_t> CommandMessage(uint16_t param) {
  std::vector<uint8_t> body;
  QuorvaneCommand{7, param, 0, 0}.AppendTo(body);
  return Framed(StreamMessageType::command, body);
}

std::vector<uint8_t> FileChunkMessage(uint32_t offset, uint32_t size) {
  std::vector<uint8_t> body;
  QuorvaneClipboardHeader header;
  header.format = 5; // a file's chunk
  header.flags = 0x04;
  header.chunkOffset = offset;
  header.chunkSize = size;
  header.AppendTo(body);
  body.resize(body.size() + size, static_cast<uint8_t>(offset >> 20));
  return Framed(StreamMessageType::clipboard, body);
}

// What reaches the link's receiving side: frames on the video lane, the rest on the main thread.
struct FloodRecorder : IgnoringClientDelegate {
  void IngestVideoFrame(const QuorvaneVideoHeader& h, std::span<const uint8_t>) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(h.frameId);
    arrived.notify_all();
  }
  void IngestClipboard(const QuorvaneClipboardHeader& h, std::span<const uint8_t> c) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (c.size() == h.chunkSize)
      clipboard.push_back("chunk@" + std::to_string(h.chunkOffset >> 20));
  }
  void ClipboardMessagesLost(uint64_t count) override {
    std::lock_guard<std::mutex> lock(mutex);
    clipboard.push_back("lost " + std::to_string(count));
  }
  void OnCommand(const QuorvaneCommand& c) override {
    std::lock_guard<std::mutex> lock(mutex);
    commands.push_back(c.param1);
  }
  bool WaitForFrames(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return frames.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<uint32_t> frames;
  std::vector<std::string> clipboard; // what the sink was told, in order
  std::vector<uint16_t> commands;
};

// A large file coming to the clipboard beside the video, with the main thread not taking
// anything: the receive thread goes on handing the video lane every frame, in order, because the
// file's chunks queue in a lane of their own and never make it wait. The clipboard lane takes
// chunks up to its bound; past it, every chunk is counted and the sink is told how many it
// missed, in order after the last one it got, and no control message is lost.
TEST_F(BrokerClientReceiveTest, AClipboardFloodNeverHoldsTheVideoAndNothingIsLostUntold) {
  auto sink = std::make_shared<FloodRecorder>();
  auto client = MakeClient(sink);

  constexpr uint32_t kChunk = 1u << 20;
  constexpr size_t kBatches = 40; // 40 MiB of file, past the clipboard lane's 32 MiB
  for (uint32_t i = 0; i < kBatches; ++i) {
    std::vector<uint8_t> bytes = FileChunkMessage(i * kChunk, kChunk);
    for (const auto& m : {VideoMessage(i), CommandMessage(static_cast<uint16_t>(i))})
      bytes.insert(bytes.end(), m.begin(), m.end());
    BrokerClientPeer::Receive(*client, bytes);
  }
  ASSERT_TRUE(sink->WaitForFrames(kBatches)) << "video waited behind the clipboard";
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    std::vector<uint32_t> expected(kBatches);
    for (uint32_t i = 0; i < kBatches; ++i)
      expected[i] = i;
    EXPECT_EQ(sink->frames, expected);
    EXPECT_TRUE(sink->clipboard.empty()) << "the main thread has not run yet";
  }
  EXPECT_LE(BrokerClientPeer::ControlPeakBytes(*client), ReceiveHandoffs::kControlBytes)
      << "the control lane went over its budget, so the receive thread waited on it";

  main_.RunPending();
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    const size_t kept = ReceiveHandoffs::kClipboardBytes / (kChunk + 24);
    std::vector<std::string> told;
    for (size_t i = 0; i < kept; ++i)
      told.push_back("chunk@" + std::to_string(i));
    told.push_back("lost " + std::to_string(kBatches - kept));
    EXPECT_EQ(sink->clipboard, told);
    std::vector<uint16_t> commands(kBatches);
    for (uint16_t i = 0; i < kBatches; ++i)
      commands[i] = i;
    EXPECT_EQ(sink->commands, commands) << "a control message was lost or reordered";
    sink->clipboard.clear();
  }
  // With room again, the next chunk goes through and no stale loss is told.
  BrokerClientPeer::Receive(*client, FileChunkMessage(0, kChunk));
  main_.RunPending();
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    EXPECT_EQ(sink->clipboard, std::vector<std::string>{"chunk@0"});
  }
  client->Close();
}

} // namespace
} // namespace BrokerClientReceiveTestLocal
} // namespace Quorvane::Stream
