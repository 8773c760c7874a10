// The far side's mass-storage presenter against the server's engine and a FakeBotDisk, in one
// process: a scripted guest runs SCSI commands stage by stage, through plain URBs (mode 0),
// batched reads (mode 1) and batching with read-ahead (mode 7), and must see the same stage
// results every time; plus the presenter's own decisions.
#include "usbserver/BotPresenter.h"
#include "usbserver/BotEngine.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <unistd.h>

namespace Quorvane::Usb {
namespace BotPresenterTestLocal {
namespace {

using Testing::FakeBotDisk;
using Testing::FakeUsbDevice;
using P = QuorvaneUsbBotPresenter;

struct Image {
  explicit Image(size_t bytes) {
    char t[] = "/tmp/qv-botp.XXXXXX";
    int fd = mkstemp(t);
    path = t;
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
      data[i] = uint8_t(i * 13 + i / 512);
    EXPECT_EQ(write(fd, data.data(), bytes), ssize_t(bytes));
    close(fd);
  }
  ~Image() { unlink(path.c_str()); }
  std::string path;
};

std::vector<uint8_t> Rw10(uint8_t op, uint32_t tag, uint32_t lba, uint16_t blocks) {
  return BuildCbw(tag, blocks * 512u, op == 0x28 ? 0x80 : 0, 0,
                  {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                   0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
}

struct Stage {
  uint32_t nt, actual;
  std::vector<uint8_t> data;
  bool operator==(const Stage&) const = default;
};

// One device, one guest, one of the three paths. Everything runs on the test's thread: the
// engine answers (and reads ahead) inside OnRequest.
class Chain {
public:
  Chain(const std::string& image, uint32_t mode) : disk_(image), mode_(mode) {
    device_ = disk_.MakeDevice("0x01100000");
    transport_.transfer = [this](uint8_t ep, const uint8_t* out, uint32_t outLength,
                                 uint32_t inLength, uint32_t timeoutMs, uint32_t& nt,
                                 uint32_t& usbd, uint32_t& actual, std::vector<uint8_t>& in) {
      UsbTransfer t;
      t.endpoint = ep;
      t.type = 2;
      t.direction = (ep & 0x80) ? 1 : 0;
      t.length = t.direction ? inLength : outLength;
      t.timeout = timeoutMs;
      in.clear();
      actual = 0;
      WireStatus w = TranslateUrbStatus(device_->handler(t, out, outLength, actual, in));
      nt = w.ntStatus;
      usbd = w.usbdStatus;
    };
    transport_.clearHalt = [this](uint8_t ep) {
      UsbTransfer t;
      t.type = 0;
      QuorvaneUsbClearHaltSetup(ep, t.setup);
      uint32_t actual = 0;
      std::vector<uint8_t> in;
      return device_->handler(t, nullptr, 0, actual, in) == 0;
    };
    transport_.reset = [] { return true; };
    bool batching = mode != 0;
    presenter_.SetDevice(1, device_->configDescriptor, batching, (mode & 5) == 5);
    if (batching) {
      BotEngineHooks hooks;
      hooks.transport = transport_;
      hooks.send = [this](const std::vector<uint8_t>& payload) {
        for (auto& c : presenter_.OnBotResponse(payload.data(), payload.size()))
          done_[c.urbId] = Stage{c.ntStatus, c.actual, c.data};
        return true;
      };
      hooks.stopping = [] { return false; };
      engine_ = std::make_unique<QuorvaneUsbBotEngine>(
          QuorvaneUsbBotInterface{0, FakeBotDisk::kBulkIn, FakeBotDisk::kBulkOut}, mode, hooks);
    }
  }

  // One guest URB to its completion.
  Stage Urb(uint8_t ep, const std::vector<uint8_t>& out, uint32_t inLength) {
    P::GuestUrb u;
    u.urbId = ++nextUrb_;
    u.device = 1;
    u.endpoint = ep;
    u.transferType = 2;
    u.inLength = inLength;
    u.out = out.data();
    u.outLength = out.size();
    P::Action a = presenter_.OnGuestUrb(u);
    if (!a.notice.empty())
      Send(a.notice);
    if (a.kind == 2)
      return {a.ntStatus, a.actual, a.data};
    if (a.kind == 1) {
      Send(a.request);
      presenter_.MarkSent(1, ep, u.urbId);
      auto it = done_.find(u.urbId);
      EXPECT_NE(it, done_.end()) << "a batched URB was left pending";
      Stage s = it == done_.end() ? Stage{} : it->second;
      done_.erase(u.urbId);
      return s;
    }
    ++exchanges_; // a plain URB crosses the bridge once
    uint32_t nt = 0, usbd = 0, actual = 0;
    std::vector<uint8_t> in;
    transport_.transfer(ep, out.data(), uint32_t(out.size()), inLength, 30000, nt, usbd, actual,
                        in);
    if (ep & 0x80)
      in.resize(std::min<size_t>(in.size(), actual));
    else
      in.clear();
    return {nt, actual, in};
  }

  // A whole command as a guest runs it: CBW, data in 512-byte URBs or one OUT, then the CSW.
  std::vector<Stage> Command(const std::vector<uint8_t>& cbw,
                             const std::vector<uint8_t>& out = {}) {
    std::vector<Stage> stages{Urb(FakeBotDisk::kBulkOut, cbw, 0)};
    uint32_t length = LoadLe32(cbw.data() + 8);
    if (length && (cbw[12] & 0x80)) {
      for (uint32_t got = 0; got < length;) {
        Stage s = Urb(FakeBotDisk::kBulkIn, {}, 512);
        stages.push_back(s);
        got += s.actual;
        if (s.nt != 0) { // a stalled data stage: the guest clears the halt before the CSW
          ClearHalt(FakeBotDisk::kBulkIn);
          break;
        }
        if (s.actual < 512)
          break;
      }
    } else if (length) {
      stages.push_back(Urb(FakeBotDisk::kBulkOut, out, 0));
    }
    stages.push_back(Urb(FakeBotDisk::kBulkIn, {}, 13));
    return stages;
  }

  // CLEAR_FEATURE(ENDPOINT_HALT) from the guest: the presenter sees it, the device gets it.
  void ClearHalt(uint8_t ep) {
    uint8_t setup[8];
    QuorvaneUsbClearHaltSetup(ep, setup);
    P::GuestUrb u;
    u.urbId = ++nextUrb_;
    u.device = 1;
    u.transferType = 0;
    u.setup = setup;
    P::Action a = presenter_.OnGuestUrb(u);
    EXPECT_EQ(a.kind, 0u);
    ++exchanges_;
    transport_.clearHalt(ep);
  }

  uint64_t Exchanges() const { return exchanges_; }
  FakeBotDisk& Disk() { return disk_; }

private:
  void Send(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> packet(12, 0);
    StoreLe32(packet.data(), kPacketMagic);
    StoreLe16(packet.data() + 4, kPacketBotRequest);
    StoreLe32(packet.data() + 8, uint32_t(payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    QUORVANE_USB_BOT_REQUEST r;
    const uint8_t* out = nullptr;
    ASSERT_TRUE(QuorvaneUsbBotParseRequest(packet.data(), packet.size(), r, &out));
    if (!(r.flags & kBotNotice)) // a notice is never answered: no round trip
      ++exchanges_;
    engine_->OnRequest(packet.data(), packet.size(), r, out);
    engine_->AfterRequest();
  }

  FakeBotDisk disk_;
  std::shared_ptr<FakeUsbDevice> device_;
  uint32_t mode_;
  QuorvaneUsbBotTransport transport_;
  P presenter_{mode_};
  std::unique_ptr<QuorvaneUsbBotEngine> engine_;
  std::map<uint64_t, Stage> done_;
  uint64_t nextUrb_ = 0;
  uint64_t exchanges_ = 0;
};

// A random script of sequential and scattered reads, writes and capacity queries; every mode
// must give the guest the same stages, and the writes must land.
TEST(BotPresenter, SameStagesInEveryMode) {
  std::vector<std::vector<std::vector<Stage>>> results;
  std::vector<uint64_t> exchanges;
  for (uint32_t mode : {0u, 1u, 7u}) {
    Image image(1 << 20);
    Chain chain(image.path, mode);
    FakeBotDisk::Script faults;
    faults.notReadyCount = 2;
    faults.mediumErrorLba = 203; // inside the sequential run and the read-ahead's reach
    chain.Disk().SetScript(faults);
    std::mt19937 random(42);
    std::vector<std::vector<Stage>> log;
    uint32_t tag = 1, lba = 0;
    log.push_back(chain.Command(BuildCbw(tag++, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    for (int i = 0; i < 3; ++i) // NOT READY twice, then ready
      log.push_back(chain.Command(BuildCbw(tag++, 0, 0, 0, {0, 0, 0, 0, 0, 0})));
    for (int i = 0; i < 60; ++i) {
      int pick = int(random() % 10);
      if (pick < 6) { // sequential reads: the read-ahead's case
        log.push_back(chain.Command(Rw10(0x28, tag++, lba, 8)));
        if (log.back().back().data.size() == 13 && log.back().back().data[12] != 0) // failed:
          log.push_back(chain.Command(BuildCbw(tag++, 18, 0x80, 0, {0x03, 0, 0, 0, 18, 0})));
        lba = (lba + 8) % 2000;
      } else if (pick < 8) {
        log.push_back(chain.Command(Rw10(0x28, tag++, random() % 2000, 4)));
      } else {
        std::vector<uint8_t> data(1024, uint8_t(i));
        uint32_t at = random() % 2000;
        log.push_back(chain.Command(Rw10(0x2A, tag++, at, 2), data));
        log.push_back(chain.Command(Rw10(0x28, tag++, at, 2)));
        EXPECT_EQ(log.back()[1].data, std::vector<uint8_t>(data.begin(), data.begin() + 512))
            << "mode " << mode;
      }
    }
    results.push_back(log);
    exchanges.push_back(chain.Exchanges());
    size_t failed = 0;
    for (const auto& c : log)
      failed += c.back().data.size() == 13 && c.back().data[12] != 0;
    EXPECT_GE(failed, 3u) << "mode " << mode; // two NOT READY and the medium error were seen
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  for (size_t c = 0; c < results[0].size(); ++c) {
    EXPECT_EQ(results[0][c], results[1][c]) << "command " << c << ", mode 1";
    EXPECT_EQ(results[0][c], results[2][c]) << "command " << c << ", mode 7";
  }
  // Batching saves round trips over the bridge; read-ahead serves whole reads without one.
  RecordProperty("exchanges", std::to_string(exchanges[0]) + "/" + std::to_string(exchanges[1]) +
                                  "/" + std::to_string(exchanges[2]));
  EXPECT_LT(exchanges[1], exchanges[0]);
  EXPECT_LT(exchanges[2], exchanges[1]);
}

} // namespace
} // namespace BotPresenterTestLocal
} // namespace Quorvane::Usb

namespace Quorvane::Usb {
namespace BotPresenterTestLocal {
namespace {

struct Decider {
  explicit Decider(uint32_t mode, bool prefetch = true) : p(mode) {
    FakeBotDisk disk(image.path);
    p.SetDevice(1, disk.MakeDevice("x")->configDescriptor, true, prefetch);
  }
  P::Action Out(const std::vector<uint8_t>& bytes, uint64_t id) {
    P::GuestUrb u;
    u.urbId = id;
    u.device = 1;
    u.endpoint = FakeBotDisk::kBulkOut;
    u.transferType = 2;
    u.out = bytes.data();
    u.outLength = bytes.size();
    return p.OnGuestUrb(u);
  }
  P::Action In(uint32_t length, uint64_t id) {
    P::GuestUrb u;
    u.urbId = id;
    u.device = 1;
    u.endpoint = FakeBotDisk::kBulkIn;
    u.transferType = 2;
    u.inLength = length;
    return p.OnGuestUrb(u);
  }
  Image image{1 << 16};
  P p;
};

TEST(BotPresenter, Decisions) {
  // Mode 7 with prefetch: a READ(10) is batched with flags 3 and the epoch; the URB stays pending.
  Decider d(7);
  auto read = d.Out(Rw10(0x28, 5, 0, 8), 1);
  EXPECT_EQ(read.kind, 1u);
  EXPECT_STREQ(read.note, "read CBW batched");
  ASSERT_EQ(read.request.size(), kBotRequestHeadSize + 8);
  EXPECT_EQ(LoadLe16(read.request.data() + 14), kBotCswStage | kBotEpoch);
  EXPECT_EQ(LoadLe32(read.request.data() + 16), 4096u);
  // An IN while it is outstanding is out of order: time-out, and the interface is idle again.
  auto early = d.In(512, 2);
  EXPECT_EQ(early.kind, 2u);
  EXPECT_EQ(early.ntStatus, kStatusIoTimeout);
  // A write held for its data, then batched whole (flags 3) or as a first chunk (epoch only).
  auto write = d.Out(Rw10(0x2A, 6, 0, 8), 3);
  EXPECT_EQ(write.kind, 2u);
  EXPECT_EQ(write.actual, 31u);
  EXPECT_STREQ(write.note, "write CBW held for its data");
  auto whole = d.Out(std::vector<uint8_t>(4096, 1), 4);
  EXPECT_EQ(whole.kind, 1u);
  EXPECT_STREQ(whole.note, "write CBW+data batched");
  EXPECT_EQ(LoadLe16(whole.request.data() + 14), kBotCswStage | kBotEpoch);
  EXPECT_EQ(LoadLe32(whole.request.data() + 20), 4096u);
  Decider chunk(7);
  chunk.Out(Rw10(0x2A, 7, 0, 8), 1);
  auto first = chunk.Out(std::vector<uint8_t>(512, 1), 2);
  EXPECT_STREQ(first.note, "write CBW+first chunk batched");
  EXPECT_EQ(LoadLe16(first.request.data() + 14), kBotEpoch);
  // The rest of its data, queued by the guest while the first chunk is out, follows it as plain
  // URBs up to the CBW's length; a byte more is out of BOT order.
  auto second = chunk.Out(std::vector<uint8_t>(512, 2), 3);
  EXPECT_EQ(second.kind, 0u);
  EXPECT_STREQ(second.note, "write data queued behind its batch");
  EXPECT_EQ(chunk.Out(std::vector<uint8_t>(3072, 3), 4).kind, 0u);
  auto beyond = chunk.Out(std::vector<uint8_t>(512, 4), 5);
  EXPECT_EQ(beyond.kind, 2u);
  EXPECT_EQ(beyond.ntStatus, kStatusIoTimeout);
  // A write longer than one URB is held too; its first URB goes with it.
  Decider longWrite(7);
  auto held = longWrite.Out(Rw10(0x2A, 9, 0, 2048), 1);
  EXPECT_EQ(held.kind, 2u);
  EXPECT_STREQ(held.note, "write CBW held for its data");
  auto firstOfMany = longWrite.Out(std::vector<uint8_t>(65536, 5), 2);
  EXPECT_EQ(firstOfMany.kind, 1u);
  EXPECT_STREQ(firstOfMany.note, "write CBW+first chunk batched");
  EXPECT_EQ(LoadLe32(firstOfMany.request.data() + 20), 65536u);
  // A read longer than one response can carry is not batched.
  Decider longRead(7);
  EXPECT_EQ(longRead.Out(Rw10(0x28, 11, 0, 2048), 1).kind, 0u);
  // Mode 5 (no write batching): a WRITE(10) CBW goes through as a plain URB.
  Decider five(5);
  auto plain = five.Out(Rw10(0x2A, 8, 0, 8), 1);
  EXPECT_EQ(plain.kind, 0u);
  EXPECT_STREQ(plain.note, "bulk out");
  // Without batching on the device everything passes.
  Decider off(0);
  EXPECT_EQ(off.Out(Rw10(0x28, 9, 0, 8), 1).kind, 0u);
  // Short or foreign responses yield nothing; a response for a URB that is not outstanding
  // still completes that URB.
  EXPECT_TRUE(d.p.OnBotResponse(nullptr, 0).empty());
  std::vector<uint8_t> response(kBotResponseHeadSize, 0);
  StoreLe64(response.data(), 77);
  StoreLe32(response.data() + 8, 1);
  response[12] = FakeBotDisk::kBulkOut;
  StoreLe16(response.data() + 14, kBotRespCbw);
  StoreLe32(response.data() + 24, 31);
  auto done = d.p.OnBotResponse(response.data(), response.size());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].urbId, 77u);
  EXPECT_EQ(done[0].actual, 31u);
  EXPECT_TRUE(d.p.OnBotResponse(response.data(), response.size() - 1).empty());
}

} // namespace
} // namespace BotPresenterTestLocal
} // namespace Quorvane::Usb
