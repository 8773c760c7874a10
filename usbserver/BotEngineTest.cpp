// The prefetch engine on its own, over a FakeBotDisk: the cases where streaming starts, stops,
// widens and narrows, each checked through what it sends and its statistics.
#include "usbserver/BotEngine.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Testing::FakeBotDisk;

struct Image {
  explicit Image(size_t bytes) {
    char t[] = "/tmp/qv-bot.XXXXXX";
    int fd = mkstemp(t);
    path = t;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
      data[i] = uint8_t(i * 7 + i / 512);
    EXPECT_EQ(write(fd, data.data(), bytes), ssize_t(bytes));
    close(fd);
  }
  ~Image() { unlink(path.c_str()); }
  std::string path;
};

std::vector<uint8_t> Read10(uint32_t tag, uint32_t lba, uint16_t blocks) {
  return BuildCbw(tag, blocks * 512u, 0x80, 0,
                  {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                   0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
}

// A sparse image of any size: only what is written takes room.
struct SparseImage {
  explicit SparseImage(uint64_t bytes) {
    char t[] = "/tmp/qv-bot.XXXXXX";
    int fd = mkstemp(t);
    path = t;
    EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
    close(fd);
  }
  ~SparseImage() { unlink(path.c_str()); }
  std::string path;
};

// Holds the data stages of 4 KiB reads until the test lets each one go, and notes the thread
// that ran each.
struct DataGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool on = false;
  size_t released = 0;
  std::vector<std::thread::id> arrivals;

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!on)
      return;
    arrivals.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return released >= arrivals.size(); });
  }
  bool WaitForArrivals(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals.size() >= n; });
  }
  void Release(size_t upTo) {
    std::lock_guard<std::mutex> lock(mutex);
    released = upTo;
    changed.notify_all();
  }
};

struct EngineRig {
  explicit EngineRig(uint32_t mode = 7, uint64_t imageBytes = 0)
      : EngineRig(mode, imageBytes ? std::make_unique<SparseImage>(imageBytes) : nullptr) {}
  EngineRig(uint32_t mode, std::unique_ptr<SparseImage> sparse)
      : sparse(std::move(sparse)), disk(this->sparse ? this->sparse->path : image.path) {
    Build(mode);
  }
  Image image{1 << 20};
  std::unique_ptr<SparseImage> sparse;
  FakeBotDisk disk;
  std::shared_ptr<Testing::FakeUsbDevice> device = disk.MakeDevice("0x01100000");
  std::vector<QUORVANE_USB_BOT_RESPONSE> sent;
  std::vector<QUORVANE_USB_BOT_PREFETCH_TAIL> tails;
  bool capacityAllOnes = false; // READ CAPACITY(10) answers 0xFFFFFFFF
  std::unique_ptr<QuorvaneUsbBotEngine> engine;
  uint8_t lastOpcode = 0;
  DataGate gate;
  std::mutex sendMutex; // sent and tails: the read-ahead loop may run on another thread
  std::condition_variable sendChanged;

  bool WaitForSent(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(sendMutex);
    return sendChanged.wait_for(lock, std::chrono::seconds(20), done);
  }

  void Build(uint32_t mode) {
    BotEngineHooks hooks;
    hooks.transport.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength,
                                      uint32_t inLength, uint32_t timeoutMs, uint32_t& nt,
                                      uint32_t& usbd, uint32_t& actual, std::vector<uint8_t>& in) {
      UsbTransfer t;
      t.endpoint = ep;
      t.type = 2;
      t.direction = (ep & 0x80) ? 1 : 0;
      t.length = t.direction ? inLength : outLength;
      t.timeout = timeoutMs;
      if (!t.direction && outLength == 31)
        lastOpcode = out[15];
      in.clear();
      if (t.direction && inLength == 4096)
        gate.Pass();
      WireStatus w = TranslateUrbStatus(device->handler(t, out, outLength, actual, in));
      nt = w.ntStatus;
      usbd = w.usbdStatus;
      if (capacityAllOnes && lastOpcode == 0x25 && t.direction && actual == 8)
        std::memset(in.data(), 0xFF, 4);
    };
    hooks.transport.clearHalt = [](uint8_t) { return true; };
    hooks.transport.reset = [] { return true; };
    hooks.send = [this](const std::vector<uint8_t>& payload) {
      QUORVANE_USB_BOT_RESPONSE r;
      QUORVANE_USB_BOT_PREFETCH_TAIL tail;
      const uint8_t* in = nullptr;
      size_t n = 0;
      EXPECT_TRUE(QuorvaneUsbBotParseResponse(payload.data(), payload.size(), r, &tail, &in, &n));
      std::lock_guard<std::mutex> lock(sendMutex);
      sent.push_back(r);
      if (r.flags & kBotRespPrefetchTail)
        tails.push_back(tail);
      sendChanged.notify_all();
      return true;
    };
    hooks.stopping = [] { return false; };
    engine = std::make_unique<QuorvaneUsbBotEngine>(
        QuorvaneUsbBotInterface{0, FakeBotDisk::kBulkIn, FakeBotDisk::kBulkOut}, mode, hooks);
  }

  void Request(uint64_t urbId, const std::vector<uint8_t>& cbw, uint32_t inLength, uint16_t flags,
               uint64_t epoch, const std::vector<uint8_t>& outData = {}) {
    std::vector<uint8_t> p(12 + 60, 0);
    auto put = [&](size_t at, uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i)
        p[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, kPacketMagic, 4);
    put(4, kPacketBotRequest, 2);
    put(12, urbId, 8);
    put(20, 1, 4);
    p[24] = FakeBotDisk::kBulkOut;
    p[25] = FakeBotDisk::kBulkIn;
    put(26, flags, 2);
    put(28, inLength, 4);
    put(32, outData.size(), 4);
    put(36, 30000, 4);
    std::memcpy(p.data() + 40, cbw.data(), 31);
    p.insert(p.end(), outData.begin(), outData.end());
    if (flags & kBotEpoch) {
      p.resize(p.size() + 8);
      put(p.size() - 8, epoch, 8);
    }
    put(8, p.size() - 12, 4);
    QUORVANE_USB_BOT_REQUEST r;
    const uint8_t* out = nullptr;
    ASSERT_TRUE(QuorvaneUsbBotParseRequest(p.data(), p.size(), r, &out));
    engine->OnRequest(p.data(), p.size(), r, out);
    engine->AfterRequest(); // as the pump does once the interface's lane is free
  }
  void Capacity(uint64_t epoch, uint16_t flags = kBotCswStage | kBotEpoch) {
    Request(1, BuildCbw(1, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, flags, epoch);
  }
  void TwoReads(uint64_t epoch, uint16_t flags = kBotCswStage | kBotEpoch) {
    Request(2, Read10(2, 0, 8), 4096, flags, epoch);
    Request(3, Read10(3, 8, 8), 4096, flags, epoch);
  }
};

constexpr uint64_t kEpoch = 0x1122334455667788ull;
constexpr uint16_t kFlags = kBotCswStage | kBotEpoch;

TEST(BotEngine, WhenStreamingStarts) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool epochFlag, allOnes, capacityFirst;
    uint32_t issued;
  } cases[] = {
      {"sequential reads after READ CAPACITY", 7, true, false, true, 2},
      {"no epoch: the peer did not ask", 7, false, false, true, 0},
      {"capacity unknown (0xFFFFFFFF)", 7, true, true, true, 0},
      {"no READ CAPACITY seen", 7, true, false, false, 0},
      {"mode without read-ahead", 3, true, false, true, 0},
  };
  for (const auto& c : cases) {
    EngineRig rig(c.mode);
    rig.capacityAllOnes = c.allOnes;
    uint16_t flags = c.epochFlag ? kFlags : uint16_t(kBotCswStage);
    if (c.capacityFirst)
      rig.Capacity(kEpoch, flags);
    rig.TwoReads(kEpoch, flags);
    EXPECT_EQ(rig.engine->Snapshot().issued, c.issued) << c.name;
    EXPECT_EQ(rig.tails.size(), c.issued) << c.name;
  }
}

// READ(10) addresses 32 bits of blocks: on a medium larger than that (known from READ
// CAPACITY(16)) the read-ahead may end on block 0xFFFFFFFF but never wraps back to block 0.
TEST(BotEngine, ReadAheadStopsAtTheLastBlockReadTenCanName) {
  EngineRig rig(7, (0x100000000ull + 64) * 512);
  ASSERT_EQ(rig.disk.Blocks(), 0x100000000ull + 64);
  rig.Request(1, BuildCbw(1, 32, 0x80, 0, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}),
              32, kFlags, kEpoch);
  // Two sequential guest reads leave the stream at 0xFFFFFFF8: one read-ahead of 8 blocks
  // ends exactly on 0xFFFFFFFF, the next would start at 0x100000000.
  rig.Request(2, Read10(2, 0xFFFFFFE8, 8), 4096, kFlags, kEpoch);
  rig.Request(3, Read10(3, 0xFFFFFFF0, 8), 4096, kFlags, kEpoch);
  EXPECT_TRUE(rig.engine->Snapshot().streaming);
  EXPECT_EQ(rig.engine->Snapshot().window, 2u); // room for two
  EXPECT_EQ(rig.engine->Snapshot().issued, 1u);
  ASSERT_EQ(rig.tails.size(), 1u);
  EXPECT_EQ(QuorvaneUsbBotClassify(rig.tails[0].cbw).lba, 0xFFFFFFF8u);
  for (const auto& tail : rig.tails)
    EXPECT_NE(QuorvaneUsbBotClassify(tail.cbw).lba, 0u) << "wrapped to block 0";
}

TEST(BotEngine, NoticesWidenAndWastedReadsNarrow) {
  EngineRig rig;
  rig.Capacity(kEpoch);
  rig.TwoReads(kEpoch);
  ASSERT_EQ(rig.tails.size(), 2u);
  EXPECT_EQ(QuorvaneUsbBotClassify(rig.tails[0].cbw).lba, 16u);
  EXPECT_EQ(rig.engine->Snapshot().window, 2u);
  // A notice takes the read out of the outstanding ones and widens the window; a second notice
  // for the same read does nothing.
  rig.Request(0, Read10(20, 16, 8), 0, kBotEpoch | kBotNotice, kEpoch);
  EXPECT_EQ(rig.engine->Snapshot().window, 3u);
  EXPECT_EQ(rig.engine->Snapshot().used, 1u);
  rig.Request(0, Read10(20, 16, 8), 0, kBotEpoch | kBotNotice, kEpoch);
  EXPECT_EQ(rig.engine->Snapshot().window, 3u);
  EXPECT_EQ(rig.engine->Snapshot().used, 1u);
  // A notice under another epoch is not ours.
  rig.Request(0, Read10(21, 24, 8), 0, kBotEpoch | kBotNotice, kEpoch + 1);
  EXPECT_EQ(rig.engine->Snapshot().used, 1u);
  rig.Request(0, Read10(21, 24, 8), 0, kBotEpoch | kBotNotice, kEpoch);
  EXPECT_EQ(rig.engine->Snapshot().window, 4u);
  ASSERT_TRUE(rig.engine->Snapshot().streaming);
  // A write in the middle of the stream stops it; the unused read-aheads halve the window.
  Testing::LogCapture log("3");
  std::vector<uint8_t> block(512, 0x5A);
  rig.Request(10, BuildCbw(30, 512, 0, 0, {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0}), 0, kFlags, kEpoch,
              block);
  auto s = rig.engine->Snapshot();
  EXPECT_FALSE(s.streaming);
  EXPECT_EQ(s.window, 2u);
  EXPECT_GE(s.wasted, 1u);
  EXPECT_EQ(log.Count("prefetch stopped: a command outside the safe list"), 1);
}

// With 64 KiB reads the window's ceiling and the 1 MiB of outstanding data meet: notices
// widen the window one at a time up to 16, never past it, and the engine then keeps exactly 16
// read-aheads (1 MiB) outstanding.
TEST(BotEngine, ReadAheadIsBoundedBySixteenAndOneMiB) {
  constexpr uint16_t kBlocks = 128; // 64 KiB, the largest read-ahead
  EngineRig rig(7, uint64_t(64) << 20);
  rig.Capacity(kEpoch);
  rig.Request(2, Read10(2, 0, kBlocks), 65536, kFlags, kEpoch);
  rig.Request(3, Read10(3, kBlocks, kBlocks), 65536, kFlags, kEpoch);
  ASSERT_EQ(rig.tails.size(), 2u);
  for (uint32_t notices = 1; notices <= 24; ++notices) {
    auto oldest = QuorvaneUsbBotClassify(rig.tails[notices - 1].cbw);
    rig.Request(0, Read10(100 + notices, uint32_t(oldest.lba), kBlocks), 0, kBotEpoch | kBotNotice,
                kEpoch);
    auto s = rig.engine->Snapshot();
    ASSERT_EQ(s.used, notices);
    EXPECT_EQ(s.window, std::min(2u + notices, 16u)) << notices;
    EXPECT_EQ(s.issued - s.used, std::min(2u + notices, 16u)) << notices;
  }
  EXPECT_EQ(rig.engine->Snapshot().window, QuorvaneUsbBotEngine::kMaxWindow);
}

TEST(BotEngine, NewEpochStopsTheStream) {
  Testing::LogCapture log("3");
  EngineRig rig;
  rig.Capacity(kEpoch);
  rig.TwoReads(kEpoch);
  ASSERT_TRUE(rig.engine->Snapshot().streaming);
  rig.Request(4, BuildCbw(4, 0, 0, 0, {0, 0, 0, 0, 0, 0}), 0, kFlags, kEpoch + 1);
  EXPECT_FALSE(rig.engine->Snapshot().streaming);
  EXPECT_EQ(log.Count("prefetch stopped: PRESENT moved to a new epoch"), 1);
  // Without read-aheads to stop, a stop logs nothing.
  rig.Request(5, BuildCbw(5, 0, 0, 0, {0, 0, 0, 0, 0, 0}), 0, kBotCswStage, 0);
  EXPECT_EQ(log.Count("the peer did not ask for prefetch"), 0);
}

// The guest waits on the device, so it asks for each read while the read-ahead loop is still
// reading it. That request waits for that one read and is answered covered after the read's
// data went out; the loop goes straight on to the next read rather than stopping for it.
TEST(BotEngine, AGuestReadOfTheReadInProgressDoesNotStopTheLoop) {
  EngineRig rig;
  rig.Capacity(kEpoch);
  rig.TwoReads(kEpoch); // read-aheads of blocks 16 and 24 are out
  ASSERT_EQ(rig.tails.size(), 2u);
  {
    std::lock_guard<std::mutex> lock(rig.gate.mutex);
    rig.gate.on = true;
  }
  // The notice for 16 makes room: the loop, on this thread, reads 32 and is held there.
  std::thread loop([&] { rig.Request(0, Read10(20, 16, 8), 0, kBotEpoch | kBotNotice, kEpoch); });
  ASSERT_TRUE(rig.gate.WaitForArrivals(1));
  std::thread guest([&] { rig.Request(7, Read10(7, 32, 8), 4096, kFlags, kEpoch); });
  rig.gate.Release(1);
  const bool covered = rig.WaitForSent([&] {
    return std::any_of(rig.sent.begin(), rig.sent.end(),
                       [](const auto& r) { return r.urbId == 7; });
  });
  const bool nextRead = rig.gate.WaitForArrivals(2);
  std::thread::id second;
  {
    std::lock_guard<std::mutex> lock(rig.gate.mutex);
    if (rig.gate.arrivals.size() >= 2)
      second = rig.gate.arrivals[1];
  }
  rig.gate.Release(1000);
  guest.join();
  const std::thread::id loopThread = loop.get_id();
  loop.join();

  ASSERT_TRUE(covered);
  ASSERT_TRUE(nextRead);
  EXPECT_EQ(second, loopThread) << "the read-ahead loop stopped for the guest's request";
  std::lock_guard<std::mutex> lock(rig.sendMutex);
  size_t dataAt = rig.sent.size(), answerAt = rig.sent.size();
  for (size_t i = 0, tail = 0; i < rig.sent.size(); ++i) {
    if (rig.sent[i].urbId == 7)
      answerAt = i;
    if (!(rig.sent[i].flags & kBotRespPrefetchTail))
      continue;
    if (QuorvaneUsbBotClassify(rig.tails[tail++].cbw).lba == 32 && dataAt == rig.sent.size())
      dataAt = i;
  }
  EXPECT_LT(dataAt, answerAt) << "the covered answer went before the read's data";
  EXPECT_EQ(rig.sent[answerAt].flags, kBotRespCbw | kBotRespCovered);
  EXPECT_EQ(rig.engine->Snapshot().covered, 1u);
}

} // namespace
} // namespace Quorvane::Usb
