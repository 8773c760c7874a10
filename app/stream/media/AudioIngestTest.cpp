#include "app/stream/media/AudioIngest.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace Quorvane::Stream {
namespace {

struct FakePlayer : AudioPlayer {
  std::mutex mutex;
  std::vector<uint8_t> starts, channels;
  std::vector<size_t> sizes;
  std::vector<std::string> calls; // "start", "shown", "unseen" in order
  void Start(uint8_t c) override {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back(c);
    calls.push_back("start");
  }
  void SetPictureShown(bool shown) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(shown ? "shown" : "unseen");
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void Enqueue(std::span<const uint8_t> p, uint8_t c, uint8_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(c);
    sizes.push_back(p.size());
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++stops;
  }
  size_t Packets() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
  int stops = 0;
};

bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// Returns once the lane has run everything posted to it before.
void Flush(SharedAudioPlayer& shared) {
  std::promise<void> ran;
  shared.Lane().Post([&ran] { ran.set_value(); });
  ran.get_future().wait();
}

// The windows' state reaches the player on its lane, in order with the packets, and a player
// made later starts with it; a repeat of the same state posts nothing.
TEST(AudioIngestTest, WhetherThePictureIsShownReachesThePlayerNowAndLater) {
  WorkerPool pool;
  auto player = std::make_shared<FakePlayer>();
  SharedAudioPlayer shared(pool, [&] { return player; });
  Platform::ManualExecutor main;
  auto ingest = std::make_shared<AudioIngest>(shared, main, [](auto) {});
  shared.SetPictureShown(false);
  EXPECT_FALSE(shared.PictureShown());
  const uint8_t packet[3] = {1, 2, 3};
  ingest->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  Flush(shared);
  EXPECT_EQ(player->Calls(), (std::vector<std::string>{"unseen", "start"}));
  shared.SetPictureShown(true);
  shared.SetPictureShown(true);
  Flush(shared);
  EXPECT_EQ(player->Calls(), (std::vector<std::string>{"unseen", "start", "shown"}));
  main.RunPending();
}

TEST(AudioIngestTest, OnePlayerMadeOnTheFirstPacketAndSharedBySessions) {
  WorkerPool pool;
  int made = 0;
  auto player = std::make_shared<FakePlayer>();
  SharedAudioPlayer shared(pool, [&] {
    ++made;
    return player;
  });
  Platform::ManualExecutor main;
  std::shared_ptr<AudioPlayer> adopted;
  auto first = std::make_shared<AudioIngest>(shared, main, [&](auto p) { adopted = p; });
  const uint8_t packet[3] = {1, 2, 3};
  first->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  first->IngestAudioPacket({0, 48000, 1, 20, 3}, packet);
  ASSERT_TRUE(WaitFor([&] { return player->Packets() == 2; }));
  main.RunPending();
  EXPECT_EQ(adopted, player);
  EXPECT_EQ(player->starts, std::vector<uint8_t>{2}) << "started once, with the first count";
  EXPECT_EQ(player->channels, (std::vector<uint8_t>{2, 1})) << "later counts passed on";

  // A second session uses the same player; a session that has gone drops its packets.
  auto second = std::make_shared<AudioIngest>(shared, main, nullptr);
  second->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  ASSERT_TRUE(WaitFor([&] { return player->Packets() == 3; }));
  EXPECT_EQ(made, 1);
  // Hold the audio lane, queue a packet, let its session go, then release the lane.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  shared.Lane().Post([&, released] {
    holding = true;
    released.wait();
  });
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  auto gone = std::make_shared<AudioIngest>(shared, main, nullptr);
  gone->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  gone.reset();
  std::atomic<bool> after{false};
  shared.Lane().Post([&] { after = true; });
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return after.load(); }));
  EXPECT_EQ(player->Packets(), 3u) << "the packet of a session that went is dropped";
}

// A session's end closes the output after the packets already on their way, and the next
// session's first packet opens it again and hands the player to that session.
TEST(AudioIngestTest, TheOutputClosesBetweenSessionsAndOpensOnTheNextPacket) {
  WorkerPool pool;
  auto player = std::make_shared<FakePlayer>();
  SharedAudioPlayer shared(pool, [&] { return player; });
  Platform::ManualExecutor main;
  const uint8_t packet[3] = {1, 2, 3};
  auto first = std::make_shared<AudioIngest>(shared, main, nullptr);
  first->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  first->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  shared.StopPlayback();
  shared.StopPlayback(); // a second end of the same session stops nothing more
  std::atomic<bool> ran{false};
  shared.Lane().Post([&] { ran = true; });
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  {
    std::lock_guard<std::mutex> lock(player->mutex);
    EXPECT_EQ(player->stops, 1);
    EXPECT_EQ(player->sizes.size(), 2u) << "the packets before the end were played first";
  }
  std::shared_ptr<AudioPlayer> adopted;
  auto second = std::make_shared<AudioIngest>(shared, main, [&](auto p) { adopted = p; });
  second->IngestAudioPacket({0, 48000, 1, 20, 3}, packet);
  ASSERT_TRUE(WaitFor([&] { return player->Packets() == 3; }));
  main.RunPending();
  EXPECT_EQ(player->starts, (std::vector<uint8_t>{2, 1})) << "started again, with the new count";
  EXPECT_EQ(adopted, player);
}

// The player object goes while a packet is with the player and another waits behind it (a
// session of a test torn down mid-stream, the program's at exit): it stays until the lane has run
// out, so the waiting packet does not read it freed.
TEST(AudioIngestTest, ThePlayerObjectOutlastsThePacketsOnItsLane) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  struct HeldPlayer : FakePlayer {
    std::shared_future<void> released;
    std::atomic<bool>* entered = nullptr;
    void Enqueue(std::span<const uint8_t> p, uint8_t c, uint8_t d) override {
      if (!entered->exchange(true))
        released.wait();
      FakePlayer::Enqueue(p, c, d);
    }
  };
  auto player = std::make_shared<HeldPlayer>();
  player->released = released;
  player->entered = &entered;
  auto shared = std::make_unique<SharedAudioPlayer>(pool, [player] { return player; });
  Platform::ManualExecutor main;
  auto ingest = std::make_shared<AudioIngest>(*shared, main, nullptr);
  const uint8_t packet[3] = {1, 2, 3};
  ingest->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  ingest->IngestAudioPacket({0, 48000, 2, 20, 3}, packet);

  std::atomic<bool> gone{false};
  std::thread owner([&] {
    shared.reset();
    gone = true;
  });
  // No barrier can show the owner waiting: a thread held in the destructor gives no sign, and
  // nothing the lane runs comes after it. The window lets a destructor that does not wait
  // return first; a pass proves less than a failure does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone.load()) << "went while the lane still had a packet for it";
  release.set_value();
  owner.join();
  EXPECT_EQ(player->Packets(), 2u);
}

// A pool that has stopped runs nothing more, so nothing is left to wait for.
TEST(AudioIngestTest, ThePlayerObjectGoesAtOnceAfterThePoolStopped) {
  WorkerPool pool;
  auto shared = std::make_unique<SharedAudioPlayer>(pool, [] { return nullptr; });
  pool.Stop();
  shared.reset(); // would wait for good for a task the pool dropped
}

} // namespace
} // namespace Quorvane::Stream
