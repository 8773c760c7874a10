#pragma once
// A video pipeline on a manual executor and a fake clock, between a transport that records the
// commands and acknowledgements sent, decoders that can be held or made to fail, and sinks that
// count the pictures drawn.

#include "app/stream/media/VideoPipeline.h"

#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quorvane::Stream::Testing {

struct FakeTransport : StreamTransport {
  std::mutex mutex;
  std::vector<QuorvaneCommand> commands;
  std::vector<std::pair<uint32_t, uint32_t>> acks;
  SendResult Send(std::span<const uint8_t> m) override {
    auto view = ReadStreamMessage(m);
    if (view.Ok() && view->header.TypeByte() == 3) {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(QuorvaneCommand::Read(view->body).Value());
    }
    return SendResult::queued;
  }
  SendResult SendFrameAck(uint32_t id, uint32_t us) override {
    std::lock_guard<std::mutex> lock(mutex);
    acks.emplace_back(id, us);
    return SendResult::queued;
  }
  void SendMonitorLayout(const std::vector<QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return ""; }
  void Close() override {}
};

// Produces a picture unless told not to; can hold decoding until released.
struct FakeDecoder : MonitorDecoder {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool picture = true;
  bool fail = false;
  // Frames that come out as no picture, the decoder reporting a failure for those in `failing`.
  std::set<uint32_t> blank, failing;
  std::atomic<int> entered{0}, returned{0};
  // Each decode's frame id with the number of streams forgotten before it.
  std::vector<std::pair<uint32_t, int>> decoded;
  int forgotten = 0;
  void ForgetStream() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++forgotten;
  }
  std::vector<std::pair<uint32_t, int>> Decoded() {
    std::lock_guard<std::mutex> lock(mutex);
    return decoded;
  }
  bool Decode(std::span<const uint8_t>, uint32_t frameId, uint32_t) override {
    ++entered;
    {
      std::lock_guard<std::mutex> lock(mutex);
      decoded.emplace_back(frameId, forgotten);
    }
    struct Returned {
      std::atomic<int>& n;
      ~Returned() { ++n; }
    } counted{returned};
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !held; });
    const bool out = picture && blank.count(frameId) == 0;
    const bool failed = fail || failing.count(frameId) != 0;
    lock.unlock();
    if (failed && onDecodeFailure)
      onDecodeFailure();
    if (out && onFrameDecoded)
      onFrameDecoded(Video::VideoFrame(), frameId, 1500);
    return out;
  }
  bool IsHardware() const override { return false; }
  double DecodeFPS() const override { return 0; }
  void Hold(bool h) {
    std::lock_guard<std::mutex> lock(mutex);
    held = h;
    cv.notify_all();
  }
};

struct Sink : FrameSink {
  std::atomic<int> pictures{0};
  std::atomic<bool> showing{true};
  // Runs once, inside the next Showing() (set only while no frame is being ingested).
  mutable std::function<void()> onShowing;
  bool Showing() const override {
    if (auto once = std::exchange(onShowing, nullptr))
      once();
    return showing;
  }
  void OnShownAgain(std::function<void()> shown) override { shownAgain = std::move(shown); }
  std::function<void()> shownAgain;
  std::function<void()> onPicture; // runs on the decode lane
  bool Enqueue(const Video::VideoFrame&) override {
    ++pictures;
    if (onPicture)
      onPicture();
    return false;
  }
};

struct Hooks : MediaHooks {
  std::vector<uint8_t> firsts;
  int arrivals = 0;
  void NoteFrameArrival(const FrameArrival&) override { ++arrivals; }
  void NoteFirstPicture(uint8_t m, bool) override { firsts.push_back(m); }
};

class VideoPipelineTest : public ::testing::Test {
protected:
  void Make(bool repair = true, double maxPending = 24,
            Platform::MainExecutor* executor = nullptr) {
    settings.Set("quorvane.maxPendingDecodes", maxPending);
    MediaEnvironment env{.main = executor != nullptr ? executor : &main,
                         .clock = &clock,
                         .pool = &pool,
                         .settings = &settings,
                         .transport = [this] { return transport; },
                         .log =
                             [this](std::string_view l) {
                               std::lock_guard<std::mutex> lock(logMutex);
                               lines.emplace_back(l);
                             },
                         .decoders =
                             [this](uint8_t m) {
                               auto& d = decoders[m];
                               if (!d)
                                 d = std::make_shared<FakeDecoder>();
                               return d;
                             }};
    for (uint8_t m = 0; m < 3; ++m)
      decoders[m] = std::make_shared<FakeDecoder>();
    pipeline = VideoPipeline::Create(env, hooks, trace);
    pipeline->State().RefreshDecodeRenderers({{0, sink0}, {1, sink1}});
    QuorvaneHandshake h;
    h.capabilities2 = repair ? 1 : 0;
    pipeline->State().OnHandshake(h);
  }
  void Frame(uint32_t id, bool key = false, uint8_t monitor = 0, uint32_t extra = 0) {
    // Through a feed of the current link, as the link's ingest lane hands frames over.
    FrameVia(*pipeline->FeedForLink(), id, key, monitor, extra);
  }
  static void FrameVia(VideoFrameSink& sink, uint32_t id, bool key = false, uint8_t monitor = 0,
                       uint32_t extra = 0) {
    QuorvaneVideoHeader h{id, 64, 36,
                          (key ? VideoFlags::keyFrame : 0u) | uint32_t{monitor} << 24 | extra, 4};
    const uint8_t data[4] = {0, 0, 0, 1};
    sink.IngestVideoFrame(h, data);
  }
  // Key frame 100 held inside monitor 0's decoder (waited for, ten seconds at most) and 101 queued
  // behind it; the caller checks that the decode was entered.
  FakeDecoder& HoldDecodeWithOneQueued() {
    auto& decoder = *decoders[0];
    decoder.Hold(true);
    Frame(100, true);
    Frame(101);
    for (int i = 0; i < 10000 && decoder.entered == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return decoder;
  }
  // Monitor 0 decoded its first picture, then went where no one sees it and skipped a frame: shown
  // again, it asks for a key frame.
  void MakeWithMonitorZeroUnseen() {
    Make(false);
    Frame(1, true);
    Settle();
    sink0->showing = false;
    Frame(2);
    Settle();
  }
  // Waits (ten seconds at most) until the decoder holds a frame.
  static void WaitForDecodeEntered(FakeDecoder& decoder) {
    for (int i = 0; i < 10000 && decoder.entered == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(decoder.entered, 1);
  }
  // Waits (ten seconds at most) until the decoder has returned `n` times.
  static void WaitForDecodesReturned(FakeDecoder& decoder, int n) {
    for (int i = 0; i < 10000 && decoder.returned < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(decoder.returned, n);
  }
  // Waits for every queued decode to finish, then runs the main-thread tasks.
  void Settle() {
    for (int i = 0; i < 2000; ++i) {
      bool idle = true;
      {
        Platform::MutexLock lock(pipeline->State().sequences.lock);
        for (auto& [m, n] : pipeline->State().sequences.pendingDecodes)
          idle &= n == 0;
      }
      if (idle)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    main.RunPending();
  }
  std::vector<QuorvaneCommand> Commands() {
    std::lock_guard<std::mutex> lock(transport->mutex);
    return transport->commands;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Acks() {
    std::lock_guard<std::mutex> lock(transport->mutex);
    return transport->acks;
  }
  bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  size_t LogCount(const std::string& text) {
    std::lock_guard<std::mutex> lock(logMutex);
    size_t n = 0;
    for (const auto& l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  uint32_t Base(uint8_t m = 0) {
    Platform::MutexLock lock(pipeline->State().sequences.lock);
    auto& map = pipeline->State().sequences.lastDecodedByMon;
    return map.count(m) ? map[m] : 0xFFFFFFFF;
  }

  Platform::ManualExecutor main;
  Platform::FakeClock clock;
  Platform::MemorySettings settings;
  WorkerPool pool;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::map<uint8_t, std::shared_ptr<FakeDecoder>> decoders;
  std::shared_ptr<Sink> sink0 = std::make_shared<Sink>(), sink1 = std::make_shared<Sink>();
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  std::shared_ptr<FrameTrace> trace = std::make_shared<FrameTrace>(
      false, [] { return uint64_t{0}; }, FrameTrace::Log{});
  std::shared_ptr<VideoPipeline> pipeline;
  std::mutex logMutex;
  std::vector<std::string> lines;
};

} // namespace Quorvane::Stream::Testing
