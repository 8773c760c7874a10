// A link lost mid-stream and brought back by the reconnect loop, within one session: what the lost
// link left on the media side is neither decoded nor drawn once the new link is up, and the new
// link's first picture is drawn at once.
#include "app/stream/testing/ManagerFixture.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Quorvane::Stream::Testing {
namespace {

using std::chrono::milliseconds;

// Holds every decode until released; records each frame it pictured with the number of streams
// it had been told to forget by then.
struct HeldDecoder final : MonitorDecoder {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  int entered = 0, forgotten = 0;
  std::vector<std::pair<uint32_t, int>> decoded;

  bool Decode(std::span<const uint8_t>, uint32_t frameId, uint32_t) override {
    int forgottenNow = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [&] { return !held; });
      forgottenNow = forgotten;
    }
    if (onFrameDecoded)
      onFrameDecoded(Video::VideoFrame(), frameId, 1500);
    std::lock_guard<std::mutex> lock(mutex);
    decoded.emplace_back(frameId, forgottenNow);
    changed.notify_all();
    return true;
  }
  void ForgetStream() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++forgotten;
  }
  bool IsHardware() const override { return false; }
  double DecodeFPS() const override { return 0; }
  // Ten seconds at most.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
  }
};

struct CountingSink final : FrameSink {
  std::atomic<int> pictures{0};
  bool Enqueue(const Video::VideoFrame&) override {
    ++pictures;
    return false;
  }
};

void SendFrame(VideoFrameSink& feed, uint32_t id, bool key) {
  const uint8_t data[4] = {0, 0, 0, 1};
  feed.IngestVideoFrame(QuorvaneVideoHeader{id, 64, 36, key ? VideoFlags::keyFrame : 0u, 4}, data);
}

class Relink : public ManagerFixture {};

// The decoder is busy with the lost link's key frame as the link goes, more of its frames wait
// behind it, and its ingest lane still hands over one after the loss. Whichever way the loss is
// found, the picture that was decoding is not drawn over the new link's, the new link's key
// frame is the next picture drawn, decoded as a new stream, and the statistics do not count the
// time without a link as a wait between frames.
TEST_F(Relink, TheLostLinksFramesAreNotDrawnAfterTheReconnect) {
  struct Case {
    const char* name;
    std::function<void(StreamManager&, SessionLink&)> lose;
  };
  const Case cases[] = {
      {"the machine closed the link",
       [](StreamManager& m, SessionLink& link) { m.LinkFoundClosed(link); }},
      {"the watchdog found the link dead",
       [](StreamManager& m, SessionLink&) { m.ConnectionLost("no data"); }},
  };
  for (const Case& c : cases) {
    auto decoder = std::make_shared<HeldDecoder>();
    customizeMedia = [&](SessionMediaSide::Parts& media) {
      media.decoders = [decoder](uint8_t) { return decoder; };
    };
    links.clear();
    MakeManager();
    auto sink = std::make_shared<CountingSink>();
    manager->AttachMainRenderer(sink);
    auto& lost = ConnectUp();
    // As the lost link's ingest lane holds it while a frame is on its way.
    auto lostFeed = lost.request.video.lock();
    ASSERT_TRUE(lostFeed) << c.name;
    SendFrame(*lostFeed, 100, true);
    ASSERT_TRUE(decoder->WaitUntil([&] { return decoder->entered == 1; })) << c.name;
    SendFrame(*lostFeed, 101, false);
    SendFrame(*lostFeed, 102, false);

    c.lose(*manager, lost);
    exec.Advance(milliseconds(1000)); // the loop's first attempt
    ASSERT_EQ(links.size(), 2u) << c.name;
    manager->LinkEstablished(*links[1], "direct");
    exec.RunPending();
    ASSERT_EQ(Kind(), Kind::connected) << c.name;
    SendFrame(*lostFeed, 103, false);
    auto feed = links[1]->request.video.lock();
    ASSERT_TRUE(feed) << c.name;
    SendFrame(*feed, 1, true);
    decoder->Release();

    ASSERT_TRUE(decoder->WaitUntil([&] {
      return !decoder->decoded.empty() && decoder->decoded.back().first == 1;
    })) << c.name;
    std::lock_guard<std::mutex> lock(decoder->mutex);
    EXPECT_EQ(decoder->decoded, (std::vector<std::pair<uint32_t, int>>{{100, 0}, {1, 1}}))
        << c.name << ": the frames decoded, each with the streams forgotten before it";
    EXPECT_EQ(sink->pictures, 1) << c.name << ": only the new link's picture is drawn";
    EXPECT_EQ(features->media.Snapshot().counters.wireGapMaxByMon.count(0), 0u)
        << c.name << ": the time without a link was counted as a gap on the wire";
  }
}

} // namespace
} // namespace Quorvane::Stream::Testing
