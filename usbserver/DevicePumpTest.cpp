#include "usbserver/DevicePump.h"

#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/LogCapture.h"
#include "usbserver/testing/RecordingLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Testing::FakeUsbDevice;

std::vector<uint8_t> Packet(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(12);
  StoreLe32(p.data(), kPacketMagic);
  StoreLe16(p.data() + 4, type);
  StoreLe32(p.data() + 8, uint32_t(payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::vector<uint8_t> Urb(uint64_t id, uint8_t ep, uint8_t type, uint8_t dir, uint32_t length,
                         uint32_t timeout = 0, std::vector<uint8_t> data = {}) {
  const uint8_t setup[8] = {};
  return Packet(kPacketUrbRequest, UrbRequestPayload(id, 1, ep, type, dir, length, timeout, setup,
                                                     data.data(), data.size()));
}

UsbUrbResponse Response(const Testing::RecordingLink::Sent& s) {
  UsbUrbResponse r;
  EXPECT_TRUE(ParseUrbResponse(s.payload.data(), s.payload.size(), r));
  return r;
}

struct PumpRig {
  Testing::FakeUsbBus bus;
  std::shared_ptr<FakeUsbDevice> device;
  std::unique_ptr<IUsbBackend> backend;
  Testing::RecordingLink link;
  std::unique_ptr<DevicePump> pump;

  explicit PumpRig(std::shared_ptr<FakeUsbDevice> d) : device(bus.Add(d)) {
    backend = bus.Factory()();
    EXPECT_TRUE(backend->Open(d->id));
    pump = std::make_unique<DevicePump>(*backend, link, 1);
    pump->Start();
  }
  ~PumpRig() { pump.reset(); }
};

std::shared_ptr<FakeUsbDevice> VendorDevice() {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = "0x01100000";
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x1209, 1);
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor(
      {{255, 0, 0, {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}}}});
  return d;
}

TEST(DevicePump, PoolGrowsWithBlockedRequestsAndStopAbortsThem) {
  auto d = VendorDevice(); // bulk transfers without a handler block until aborted
  PumpRig rig(d);
  EXPECT_EQ(rig.pump->WorkerCount(), 4u);
  for (uint64_t i = 0; i < 10; ++i)
    rig.pump->Submit(Urb(i, 0x81, 2, 1, 512));
  while (d->Blocked() < 10)
    std::this_thread::yield();
  EXPECT_EQ(rig.pump->WorkerCount(), 10u);
  for (uint64_t i = 10; i < 100; ++i)
    rig.pump->Submit(Urb(i, 0x81, 2, 1, 512));
  while (d->Blocked() < 64)
    std::this_thread::yield();
  EXPECT_EQ(rig.pump->WorkerCount(), 64u);
  EXPECT_EQ(d->MaxConcurrent(), 64);
  rig.pump->Stop();
  EXPECT_GE(d->AbortCalls(), 1);
  EXPECT_EQ(d->Blocked(), 0);
  // Aborted transfers are answered with STATUS_CANCELLED; the 36 still queued are dropped.
  auto sent = rig.link.All();
  EXPECT_EQ(sent.size(), 64u);
  for (auto& s : sent)
    EXPECT_EQ(Response(s).ntStatus, kStatusCancelled);
  int aborts = d->AbortCalls();
  rig.pump->Stop();
  EXPECT_EQ(d->AbortCalls(), aborts);
}

// An engine that holds a plain URB until the pump is stopping, then passes it on: the
// transfer that follows starts after Stop has already looked for transfers to abort.
class LateEngine final : public IBotEngine {
public:
  LateEngine(const QuorvaneUsbBotInterface& i, BotEngineHooks hooks, std::atomic<bool>& holding)
      : interface_(i), hooks_(std::move(hooks)), holding_(holding) {}
  const QuorvaneUsbBotInterface& Interface() const override { return interface_; }
  bool OnPlainUrb(uint8_t, uint8_t, const uint8_t[8], const uint8_t*, uint32_t, uint32_t, uint32_t&,
                  uint32_t&, uint32_t&, std::vector<uint8_t>&) override {
    holding_.store(true);
    while (!hooks_.stopping())
      std::this_thread::yield();
    return false;
  }
  void OnRequest(const uint8_t*, size_t, const QUORVANE_USB_BOT_REQUEST&, const uint8_t*) override {
  }

private:
  QuorvaneUsbBotInterface interface_;
  BotEngineHooks hooks_;
  std::atomic<bool>& holding_;
};

TEST(DevicePump, ATransferThatWouldStartAfterStopIsNotRun) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = "0x01400000";
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x0781, 0x5567);
  d->configDescriptor =
      FakeUsbDevice::ConfigDescriptor({{8, 6, 0x50, {{0x81, 2, 512}, {0x02, 2, 512}}}});
  std::atomic<int> bulk{0};
  d->handler = [&](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t&,
                   std::vector<uint8_t>&) {
    if (t.type != 2)
      return kUrbSuccess;
    ++bulk;
    return d->Block(t.timeout); // a device that never answers: only an abort ends it
  };
  Testing::FakeUsbBus bus;
  bus.Add(d);
  auto backend = bus.Factory()();
  ASSERT_TRUE(backend->Open(d->id));
  Testing::RecordingLink link;
  CaptureServices services;
  std::atomic<bool> holding{false};
  services.engines = [&](const QuorvaneUsbBotInterface& i, uint32_t, BotEngineHooks hooks) {
    return std::make_unique<LateEngine>(i, std::move(hooks), holding);
  };
  DevicePump pump(*backend, link, 1, services);
  pump.Start();
  // A read that would block for two seconds unless the pump refuses to start it.
  pump.Submit(Urb(1, 0x81, 2, 1, 512, 2000));
  while (!holding.load())
    std::this_thread::yield();
  pump.Stop();
  EXPECT_EQ(bulk.load(), 0);
  auto sent = link.All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Response(sent[0]).ntStatus, kStatusCancelled);
}

TEST(DevicePump, IdleWorkersTakeNewRequestsWithoutGrowing) {
  auto d = VendorDevice();
  d->handler = [](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t& actual,
                  std::vector<uint8_t>& in) {
    in.assign(t.length, 0xAB);
    actual = t.length;
    return kUrbSuccess;
  };
  PumpRig rig(d);
  for (uint64_t i = 0; i < 3; ++i) {
    rig.pump->Submit(Urb(i, 0x81, 2, 1, 16));
    rig.link.WaitFor(kPacketUrbResponse, i + 1);
  }
  EXPECT_EQ(rig.pump->WorkerCount(), 4u);
  auto r = Response(rig.link.All()[0]);
  EXPECT_EQ(r.actualLength, 16u);
  EXPECT_EQ(r.data, std::vector<uint8_t>(16, 0xAB));
}

TEST(DevicePump, BadLengthsAreRefusedWithoutTouchingTheDevice) {
  auto d = VendorDevice();
  int calls = 0;
  d->handler = [&](const UsbTransfer&, const uint8_t*, uint32_t, uint32_t&, std::vector<uint8_t>&) {
    ++calls;
    return kUrbSuccess;
  };
  PumpRig rig(d);
  rig.pump->Submit(Urb(1, 0x81, 2, 1, 65537));
  rig.pump->Submit(Urb(2, 0x02, 2, 0, 100, 0, std::vector<uint8_t>(99, 1)));
  // A control request's length travels as 16-bit wLength: 65536 would reach the device as 0.
  rig.pump->Submit(Urb(3, 0x00, 0, 1, 65536));
  auto sent = rig.link.WaitFor(kPacketUrbResponse, 3);
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) {
    auto r = Response(s);
    EXPECT_EQ(r.ntStatus, kStatusInvalidParameter);
    EXPECT_EQ(r.actualLength, 0u);
  }
  EXPECT_EQ(calls, 0);
}

TEST(DevicePump, UnplugAnswersNotConnectedAndLogsOnce) {
  Testing::LogCapture log;
  auto d = VendorDevice();
  PumpRig rig(d);
  rig.pump->Submit(Urb(1, 0x81, 2, 1, 512));
  while (d->Blocked() < 1)
    std::this_thread::yield();
  d->Unplug();
  rig.link.WaitFor(kPacketUrbResponse, 1);
  EXPECT_TRUE(rig.pump->DeviceGone());
  rig.pump->Submit(Urb(2, 0x81, 2, 1, 512));
  rig.pump->Submit(Urb(3, 0x02, 2, 0, 0));
  auto sent = rig.link.WaitFor(kPacketUrbResponse, 3);
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent)
    EXPECT_EQ(Response(s).ntStatus, kStatusDeviceNotConnected);
  EXPECT_EQ(log.Count("device 1 has left the bus"), 1);
}

TEST(DevicePump, StalledCbwOnMassStorageGetsOneResetRecovery) {
  Testing::LogCapture log;
  char path[] = "/tmp/qusb-disk-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
  close(fd);
  Testing::FakeBotDisk disk(path);
  Testing::FakeBotDisk::Script script;
  script.stallNextCbw = true;
  disk.SetScript(script);
  PumpRig rig(disk.MakeDevice("0x01200000"));
  auto cbw = BuildCbw(7, 0, 0, 0, {0, 0, 0, 0, 0, 0});
  rig.pump->Submit(Urb(1, 0x02, 2, 0, 31, 1000, cbw));
  auto first = rig.link.WaitFor(kPacketUrbResponse, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Response(first[0]).usbdStatus, kUrbStall);
  EXPECT_EQ(log.Count("urb 1 dev=1 CBW stalled on interface 0; reset recovery done"), 1);
  EXPECT_EQ(disk.ResetCount(), 1);
  // A stalled bulk IN read (no data phase pending) is not a CBW: no reset.
  rig.pump->Submit(Urb(2, 0x81, 2, 1, 512, 1000));
  rig.link.WaitFor(kPacketUrbResponse, 2);
  EXPECT_EQ(disk.ResetCount(), 1);
  unlink(path);
}

// A guest queues a command's stages at once (the CBW, its data split in two, the CSW), as a
// guest's driver queues a scatter list; workers take them together. A CBW held in the device
// until a later stage arrives (or 300 ms pass) shows any stage that overtakes it.
TEST(DevicePump, QueuedStagesOfAMassStorageCommandReachTheDeviceInOrder) {
  struct Case {
    const char* name;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/qusb-disk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> image(64 * 512);
    for (size_t i = 0; i < image.size(); ++i)
      image[i] = uint8_t(i * 7 + i / 512);
    ASSERT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
    close(fd);
    Testing::FakeBotDisk disk(path);
    auto device = disk.MakeDevice("0x01200000");
    auto inner = device->handler;
    std::mutex mutex;
    std::condition_variable entered;
    int transfers = 0;
    device->handler = [&, inner](const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                                 uint32_t& actual, std::vector<uint8_t>& in) {
      std::unique_lock<std::mutex> lock(mutex);
      const int mine = ++transfers;
      entered.notify_all();
      if (t.type == 2 && outLength == 31)
        entered.wait_for(lock, std::chrono::milliseconds(300), [&] { return transfers > mine; });
      lock.unlock();
      return inner(t, out, outLength, actual, in);
    };
    PumpRig rig(device);
    // Blocks 8 to 11 in two stages of two blocks.
    const uint8_t op = c.write ? 0x2A : 0x28;
    auto cbw = BuildCbw(0x1234, 2048, c.write ? 0x00 : 0x80, 0, {op, 0, 0, 0, 0, 8, 0, 0, 4, 0});
    std::vector<uint8_t> written(2048);
    for (size_t i = 0; i < written.size(); ++i)
      written[i] = uint8_t(0xA5 ^ i);
    rig.pump->Submit(Urb(1, 0x02, 2, 0, 31, 1000, cbw));
    for (uint64_t half = 0; half < 2; ++half) {
      std::vector<uint8_t> chunk(written.begin() + long(half * 1024),
                                 written.begin() + long(half * 1024 + 1024));
      rig.pump->Submit(c.write ? Urb(2 + half, 0x02, 2, 0, 1024, 1000, chunk)
                               : Urb(2 + half, 0x81, 2, 1, 1024, 1000));
    }
    rig.pump->Submit(Urb(4, 0x81, 2, 1, 13, 1000));
    auto sent = rig.link.WaitFor(kPacketUrbResponse, 4);
    ASSERT_EQ(sent.size(), 4u);
    std::map<uint64_t, UsbUrbResponse> by;
    for (auto& s : sent)
      by[Response(s).urbId] = Response(s);
    for (uint64_t id = 1; id <= 4; ++id)
      EXPECT_EQ(by[id].ntStatus, kStatusSuccess) << "urb " << id;
    ASSERT_EQ(by[4].data.size(), 13u);
    EXPECT_EQ(LoadLe32(by[4].data.data() + 4), 0x1234u);
    EXPECT_EQ(by[4].data[12], 0) << "the CSW's status";
    if (c.write) {
      rig.pump.reset();
      std::vector<uint8_t> now(image.size());
      fd = open(path, O_RDONLY);
      ASSERT_EQ(read(fd, now.data(), now.size()), ssize_t(now.size()));
      close(fd);
      EXPECT_TRUE(std::equal(written.begin(), written.end(), now.begin() + 8 * 512));
    } else {
      std::vector<uint8_t> got = by[2].data;
      got.insert(got.end(), by[3].data.begin(), by[3].data.end());
      EXPECT_TRUE(got == std::vector<uint8_t>(image.begin() + 8 * 512, image.begin() + 12 * 512));
    }
    unlink(path);
  }
}

// A write's data stage queued as several URBs behind its CBW (held in the device until every
// stage is queued), and what reaches the drive: runs of whole-packet URBs go as one transfer,
// each URB still gets its own answer, and what the drive did not take or failed is told per URB.
TEST(DevicePump, AQueuedWriteDataStageReachesTheDriveInRuns) {
  struct Case {
    const char* name;
    uint32_t announced;              // the CBW's data length
    std::vector<uint32_t> urbs;      // the data stage's URBs
    bool stallData;                  // the drive stalls every data transfer
    std::vector<uint32_t> transfers; // bulk OUT transfers the drive saw, CBW first
    std::vector<uint32_t> statuses;  // each data URB's answer
  } cases[] = {
      {"whole packets: one transfer",
       4096,
       {1024, 1024, 1024, 1024},
       false,
       {31, 4096},
       {kStatusSuccess, kStatusSuccess, kStatusSuccess, kStatusSuccess}},
      {"a URB ending in part of a packet goes alone, and so does the one after",
       4096,
       {1024, 1024, 1000, 1048},
       false,
       {31, 2048, 1000, 1048},
       {kStatusSuccess, kStatusSuccess, kStatusSuccess, kStatusSuccess}},
      {"the drive takes less than queued: the rest goes alone, as it would have",
       3072,
       {1024, 1024, 1024, 1024},
       false,
       {31, 4096, 1024},
       {kStatusSuccess, kStatusSuccess, kStatusSuccess, kStatusUnsuccessful}},
      {"a stalled run fails every URB of it",
       4096,
       {1024, 1024, 1024, 1024},
       true,
       {31, 4096},
       {kStatusUnsuccessful, kStatusUnsuccessful, kStatusUnsuccessful, kStatusUnsuccessful}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char path[] = "/tmp/qusb-disk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
    close(fd);
    Testing::FakeBotDisk disk(path);
    auto device = disk.MakeDevice("0x01200000");
    auto inner = device->handler;
    std::mutex mutex;
    std::condition_variable queued;
    bool allQueued = false;
    std::vector<uint32_t> transfers;
    device->handler = [&, inner](const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                                 uint32_t& actual, std::vector<uint8_t>& in) {
      std::unique_lock<std::mutex> lock(mutex);
      if (t.type == 2 && !(t.endpoint & 0x80)) {
        transfers.push_back(t.length);
        queued.wait(lock, [&] { return allQueued; });
        if (c.stallData && t.length != 31)
          return kUrbStall;
      }
      lock.unlock();
      return inner(t, out, outLength, actual, in);
    };
    PumpRig rig(device);
    const uint16_t blocks = uint16_t(c.announced / 512);
    auto cbw = BuildCbw(9, c.announced, 0x00, 0,
                        {0x2A, 0, 0, 0, 0, 8, 0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
    rig.pump->Submit(Urb(1, 0x02, 2, 0, 31, 1000, cbw));
    std::vector<uint8_t> written;
    for (size_t i = 0; i < c.urbs.size(); ++i) {
      std::vector<uint8_t> chunk(c.urbs[i]);
      for (size_t b = 0; b < chunk.size(); ++b)
        chunk[b] = uint8_t(written.size() + b * 3 + i);
      written.insert(written.end(), chunk.begin(), chunk.end());
      rig.pump->Submit(Urb(2 + i, 0x02, 2, 0, c.urbs[i], 1000, chunk));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      allQueued = true;
    }
    queued.notify_all();
    auto sent = rig.link.WaitFor(kPacketUrbResponse, 1 + c.urbs.size());
    ASSERT_EQ(sent.size(), 1 + c.urbs.size());
    std::map<uint64_t, UsbUrbResponse> by;
    for (auto& s : sent)
      by[Response(s).urbId] = Response(s);
    EXPECT_EQ(by[1].ntStatus, kStatusSuccess);
    for (size_t i = 0; i < c.urbs.size(); ++i) {
      EXPECT_EQ(by[2 + i].ntStatus, c.statuses[i]) << "URB " << i;
      if (c.statuses[i] == kStatusSuccess)
        EXPECT_EQ(by[2 + i].actualLength, c.urbs[i]) << "URB " << i;
      else
        EXPECT_EQ(by[2 + i].usbdStatus, kUrbStall) << "URB " << i;
    }
    rig.pump.reset();
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(transfers, c.transfers);
    }
    if (!c.stallData) {
      std::vector<uint8_t> now(c.announced);
      fd = open(path, O_RDONLY);
      ASSERT_EQ(pread(fd, now.data(), now.size(), 8 * 512), ssize_t(now.size()));
      close(fd);
      EXPECT_TRUE(std::equal(now.begin(), now.end(), written.begin()));
    }
    unlink(path);
  }
}

TEST(DevicePump, AReaderWhoseReadsFailAtOnceDoesNotSpin) {
  auto d = VendorDevice();
  std::atomic<int> reads{0};
  d->handler = [&](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t&,
                   std::vector<uint8_t>&) {
    if (t.type == 3)
      ++reads;
    return kUrbFailed;
  };
  PumpRig rig(d);
  rig.pump->Submit(Urb(1, 0x83, 3, 1, 8, 100));
  auto sent = rig.link.WaitFor(kPacketUrbResponse, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Response(sent[0]).ntStatus, kStatusIoTimeout);
  // Ten-millisecond pauses: a spinning reader would have posted thousands in that time.
  EXPECT_LE(reads.load(), 200);
  EXPECT_GE(reads.load(), 1);
}

TEST(DevicePump, FailingReadsBackOffAndAreLoggedOnce) {
  Testing::LogCapture log;
  auto d = VendorDevice();
  std::atomic<int> reads{0};
  d->handler = [&](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t&,
                   std::vector<uint8_t>&) {
    if (t.type == 3)
      ++reads;
    return kUrbFailed;
  };
  PumpRig rig(d);
  rig.pump->Submit(Urb(1, 0x83, 3, 1, 8, 2000));
  ASSERT_EQ(rig.link.WaitFor(kPacketUrbResponse, 1).size(), 1u);
  // Pauses doubling from 10 ms to a second fit about eight reads into two seconds; fixed
  // ten-millisecond pauses would have posted some two hundred.
  EXPECT_LE(reads.load(), 12);
  EXPECT_EQ(log.Count("dev=1 interrupt ep=83 reads keep failing (0xC0000007)"), 1);
}

TEST(DevicePump, TransferTimeOutsReachTheDeviceCapped) {
  auto d = VendorDevice();
  std::mutex mutex;
  std::vector<uint32_t> seen;
  d->handler = [&](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t& actual,
                   std::vector<uint8_t>& in) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(t.timeout);
    in.assign(t.length, 0);
    actual = t.length;
    return kUrbSuccess;
  };
  PumpRig rig(d);
  // Zero would let the back-end wait without limit, holding a worker for good.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 60000}, {500, 500}, {90000, 60000}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    rig.pump->Submit(Urb(i, 0x81, 2, 1, 4, cases[i].first));
    ASSERT_EQ(rig.link.WaitFor(kPacketUrbResponse, i + 1).size(), i + 1);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen.back(), cases[i].second) << "time-out " << cases[i].first;
  }
}

// The answers with the given status, once count of them came (or nothing more came for 10 s).
std::vector<Testing::RecordingLink::Sent> AnswersOf(Testing::RecordingLink& link, uint32_t status,
                                                    size_t count) {
  while (true) {
    auto sent = link.All();
    std::vector<Testing::RecordingLink::Sent> out;
    for (auto& s : sent)
      if (s.type == kPacketUrbResponse && Response(s).ntStatus == status)
        out.push_back(s);
    if (out.size() >= count ||
        link.WaitFor(kPacketUrbResponse, sent.size() + 1).size() <= sent.size())
      return out;
  }
}

// A far side that fills every worker with reads the device never ends, then floods the data
// endpoints: what it can hold is capped, the excess is refused at once, and the default pipe
// still answers.
TEST(DevicePump, AFloodIsRefusedAndTheDefaultPipeStaysServed) {
  Testing::LogCapture log;
  auto d = VendorDevice(); // control transfers succeed; bulk transfers block
  PumpRig rig(d);
  for (uint64_t i = 0; i < 64; ++i)
    rig.pump->Submit(Urb(i, 0x81, 2, 1, 512, 0));
  while (d->Blocked() < 64)
    std::this_thread::yield();
  const std::vector<uint8_t> block(65536, 0x5A);
  for (uint64_t i = 100; i < 1100; ++i)
    rig.pump->Submit(Urb(i, 0x02, 2, 0, 65536, 0, block));
  // 16 MiB of queue holds 255 of these requests.
  auto refused = AnswersOf(rig.link, kStatusInsufficientResources, 745);
  EXPECT_EQ(refused.size(), 745u);
  EXPECT_EQ(log.Count("dev=1 request queue full"), 1);

  rig.pump->Submit(Urb(5000, 0x00, 0, 1, 18, 1000));
  auto ok = AnswersOf(rig.link, kStatusSuccess, 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(Response(ok[0]).urbId, 5000u);
  // The default pipe's queue taking a request ends nothing of the data queue's episode: its
  // further refusals are not logged again.
  for (uint64_t i = 2000; i < 2010; ++i)
    rig.pump->Submit(Urb(i, 0x02, 2, 0, 65536, 0, block));
  EXPECT_EQ(AnswersOf(rig.link, kStatusInsufficientResources, 755).size(), 755u);
  EXPECT_EQ(log.Count("dev=1 request queue full"), 1);
  EXPECT_EQ(d->Blocked(), 64);
  EXPECT_LE(rig.pump->WorkerCount(), DevicePump::kMaxWorkers + DevicePump::kControlWorkers);
  rig.pump->Stop();
  EXPECT_EQ(d->Blocked(), 0);
}

TEST(DevicePump, OnlySixteenInterruptUrbsWaitForData) {
  auto d = VendorDevice(); // the interrupt endpoint never delivers
  PumpRig rig(d);
  for (uint64_t i = 0; i < 17; ++i)
    rig.pump->Submit(Urb(i, 0x83, 3, 1, 8, 0));
  auto refused = AnswersOf(rig.link, kStatusInsufficientResources, 1);
  ASSERT_EQ(refused.size(), 1u);
  // The waiting ones keep their workers; the rest of the pool serves other requests.
  rig.pump->Submit(Urb(100, 0x00, 0, 1, 18, 1000));
  auto ok = AnswersOf(rig.link, kStatusSuccess, 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(Response(ok[0]).urbId, 100u);
  rig.pump->Stop();
  EXPECT_EQ(AnswersOf(rig.link, kStatusCancelled, 16).size(), 16u);
}

TEST(DevicePump, InterruptUrbsAreServedFromTheBacklog) {
  Testing::FakeHid hid(600000, 8);
  auto d = hid.MakeDevice("0x01300000");
  PumpRig rig(d);
  // Nothing from the device: the URB's own time-out answers it.
  rig.pump->Submit(Urb(1, 0x81, 3, 1, 8, 50));
  auto timedOut = rig.link.WaitFor(kPacketUrbResponse, 1);
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(Response(timedOut[0]).ntStatus, kStatusIoTimeout);

  // Forty reports while no URB waits: the newest 32 are kept, and the next URB gets the oldest
  // of those; an 8-byte report answers a 4-byte URB with its first 4 bytes.
  for (uint8_t i = 0; i < 40; ++i)
    hid.Push({i, 1, 2, 3, 4, 5, 6, 7});
  while (hid.Reads() < 41) // the reader has taken all forty and posted the next read
    std::this_thread::yield();
  rig.pump->Submit(Urb(2, 0x81, 3, 1, 4, 0));
  auto sent = rig.link.WaitFor(kPacketUrbResponse, 2);
  ASSERT_EQ(sent.size(), 2u);
  auto r = Response(sent[1]);
  EXPECT_EQ(r.ntStatus, 0u);
  EXPECT_EQ(r.actualLength, 4u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{8, 1, 2, 3}));

  // After an aborted read ends the reader, the next URB starts a new one with an empty
  // backlog, which the device's next report answers.
  uint32_t reads = hid.Reads();
  d->AbortAllBlocked();
  while (rig.pump->ReaderRunning(0x81))
    std::this_thread::yield();
  rig.pump->Submit(Urb(3, 0x81, 3, 1, 8, 0));
  while (hid.Reads() < reads + 1)
    std::this_thread::yield();
  hid.Push({99, 0, 0, 0, 0, 0, 0, 0});
  auto third = Response(rig.link.WaitFor(kPacketUrbResponse, 3).at(2));
  EXPECT_EQ(third.ntStatus, 0u);
  EXPECT_TRUE(third.data[0] == 9 || third.data[0] == 99);
}

// Records what the pump tells a pusher, in order.
struct PushLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  int made = 0;

  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    return events;
  }
};

class RecordingPusher final : public IInterruptPusher {
public:
  explicit RecordingPusher(PushLog& log) : log_(log) {}
  void OnRead(uint32_t status, uint32_t, const uint8_t* data, uint32_t length) override {
    log_.Add("read " + std::to_string(status) + " " +
             (length ? std::to_string(data[0]) : std::string("-")));
  }
  void Open(uint32_t epoch, uint32_t window) override {
    log_.Add("open " + std::to_string(epoch) + " " + std::to_string(window));
  }
  void Credit(uint32_t epoch, uint32_t credits) override {
    log_.Add("credit " + std::to_string(epoch) + " " + std::to_string(credits));
  }
  void Close(uint32_t epoch) override { log_.Add("close " + std::to_string(epoch)); }

private:
  PushLog& log_;
};

QUORVANE_USB_INT_STREAM StreamRequest(uint8_t ep, uint8_t op, uint32_t epoch, uint32_t value,
                                      uint32_t bytesPerRead) {
  QUORVANE_USB_INT_STREAM r;
  r.device = 1;
  r.endpoint = ep;
  r.op = op;
  r.epoch = epoch;
  r.value = value;
  r.bytesPerRead = bytesPerRead;
  return r;
}

TEST(DevicePump, AStreamOpenHandsTheBacklogToItsPusherFirst) {
  Testing::LogCapture log;
  Testing::FakeHid hid(600000, 8);
  Testing::FakeUsbBus bus;
  bus.Add(hid.MakeDevice("0x01300000"));
  auto backend = bus.Factory()();
  ASSERT_TRUE(backend->Open("0x01300000"));
  Testing::RecordingLink link;
  PushLog pushes;
  CaptureServices services;
  services.pushers = [&](uint32_t device, uint8_t endpoint, auto) {
    EXPECT_EQ(device, 1u);
    EXPECT_EQ(endpoint, 0x81);
    ++pushes.made;
    return std::make_unique<RecordingPusher>(pushes);
  };
  DevicePump pump(*backend, link, 1, services);
  pump.Start();
  // Credits and closes for endpoints without a record, or before any open, do nothing.
  pump.Stream(StreamRequest(0x82, 2, 1, 1, 0));
  pump.Stream(StreamRequest(0x81, 3, 1, 0, 0));
  // A plain URB starts the endpoint's reader; five reports wait in its backlog.
  pump.Submit(Urb(1, 0x81, 3, 1, 8, 50));
  ASSERT_EQ(link.WaitFor(kPacketUrbResponse, 1).size(), 1u);
  for (uint8_t i = 1; i <= 5; ++i)
    hid.Push({i, 0, 0, 0, 0, 0, 0, 0});
  while (hid.Reads() < 6)
    std::this_thread::yield();
  pump.Stream(StreamRequest(0x81, 2, 1, 1, 0)); // a credit before the open: still no pusher
  EXPECT_EQ(pushes.made, 0);

  pump.Stream(StreamRequest(0x81, 1, 0xABCD, 4, 8));
  auto events = pushes.WaitFor(6);
  EXPECT_EQ(events, (std::vector<std::string>{"read 0 1", "read 0 2", "read 0 3", "read 0 4",
                                              "read 0 5", "open 43981 4"}));
  EXPECT_EQ(log.Count("dev=1 interrupt ep=81 pushed, epoch 0000ABCD, window 4, 8 byte(s) per read"),
            1);
  // Reads now go to the pusher; a plain URB for the pushed endpoint only times out.
  hid.Push({6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(pushes.WaitFor(7).at(6), "read 0 6");
  pump.Submit(Urb(2, 0x81, 3, 1, 8, 50));
  auto sent = link.WaitFor(kPacketUrbResponse, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Response(sent[1]).ntStatus, kStatusIoTimeout);
  pump.Stream(StreamRequest(0x81, 2, 0xABCD, 3, 0));
  pump.Stream(StreamRequest(0x81, 3, 0xABCD, 0, 0));
  events = pushes.WaitFor(9);
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[7], "credit 43981 3");
  EXPECT_EQ(events[8], "close 43981");
  EXPECT_EQ(pushes.made, 1);
  pump.Stop();
}

// Every reader is a thread that reads the device for as long as it is served, so one is started
// only for an interrupt IN endpoint the configuration has (in any alternate setting).
TEST(DevicePump, ReadersStartOnlyForTheConfigurationsInterruptInEndpoints) {
  Testing::LogCapture log;
  auto d = VendorDevice();
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor(
      {{255, 0, 0, {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}}}, {3, 0, 0, {{0x86, 3, 8}}}});
  std::mutex mutex;
  std::condition_variable readChanged;
  std::set<uint8_t> read;
  FakeUsbDevice* device = d.get();
  d->handler = [&, device](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t&,
                           std::vector<uint8_t>&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      read.insert(t.endpoint);
    }
    readChanged.notify_all();
    return device->Block(t.timeout);
  };
  PushLog pushes;
  Testing::RecordingLink link;
  CaptureServices services;
  services.pushers = [&](uint32_t, uint8_t, auto) {
    ++pushes.made;
    return std::make_unique<RecordingPusher>(pushes);
  };
  Testing::FakeUsbBus bus;
  bus.Add(d);
  auto backend = bus.Factory()();
  ASSERT_TRUE(backend->Open(d->id));
  DevicePump pump(*backend, link, 1, services);
  pump.Start();
  const struct {
    uint8_t endpoint;
    bool exists;
  } cases[] = {{0x85, false}, {0x81, false}, {0x02, false},
               {0x03, false}, {0x83, true},  {0x86, true}};
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    for (int i = 0; i < 2; ++i) { // asked twice: refused twice, logged once
      pump.Submit(Urb(++id, c.endpoint, 3, 1, 8, 20));
      auto sent = link.WaitFor(kPacketUrbResponse, id);
      ASSERT_EQ(sent.size(), id);
      EXPECT_EQ(Response(sent.back()).ntStatus,
                c.exists ? kStatusIoTimeout : kStatusInvalidParameter);
    }
    pump.Stream(StreamRequest(c.endpoint, 1, 7, 4, 8));
    char line[64];
    std::snprintf(line, sizeof line, "dev=1 has no interrupt IN endpoint %02X", c.endpoint);
    EXPECT_EQ(log.Count(line), c.exists ? 0 : 1);
  }
  EXPECT_EQ(pushes.made, 2);
  {
    // A reader's first read comes on its own thread, maybe after the last stream opened: the
    // two readers are awaited (the bound only guards a hang), then nothing else may have read.
    std::unique_lock<std::mutex> lock(mutex);
    readChanged.wait_for(lock, std::chrono::seconds(30), [&] { return read.size() >= 2; });
  }
  pump.Stop();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(read, (std::set<uint8_t>{0x83, 0x86}));
}

// A device that never takes an interrupt OUT transfer holds one worker for its endpoint; the
// endpoint's other transfers wait in the queue, and the other endpoints keep moving.
TEST(DevicePump, AnInterruptOutEndpointThatNeverTakesDataHoldsOneWorker) {
  auto d = VendorDevice();
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor(
      {{255, 0, 0, {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}, {0x04, 3, 8}}}});
  FakeUsbDevice* device = d.get();
  d->handler = [device](const UsbTransfer& t, const uint8_t*, uint32_t, uint32_t& actual,
                        std::vector<uint8_t>& in) {
    if (t.endpoint == 0x04)
      return device->Block(t.timeout);
    in.assign(t.length, 1);
    actual = t.length;
    return kUrbSuccess;
  };
  PumpRig rig(d);
  const std::vector<uint8_t> report(8, 0x11);
  for (uint64_t i = 0; i < DevicePump::kMaxWorkers + 8; ++i)
    rig.pump->Submit(Urb(i, 0x04, 3, 0, 8, 0, report));
  while (d->Blocked() < 1)
    std::this_thread::yield();
  rig.pump->Submit(Urb(1000, 0x81, 2, 1, 512, 1000));
  auto ok = AnswersOf(rig.link, kStatusSuccess, 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(Response(ok[0]).urbId, 1000u);
  EXPECT_EQ(d->Blocked(), 1);
  rig.pump->Stop();
}

} // namespace
} // namespace Quorvane::Usb
