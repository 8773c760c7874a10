// The whole USB chain with only the machine's guest scripted: guest → mass-storage presenter →
// UsbBridge (the app's end) → a unix socket → the server's BridgeSocketLink → capture session →
// device pump → batching engine → FakeBotDisk. The same random script of reads, writes and faults
// under batch modes 0, 1 and 7 must give the guest the same stage results; what is read hashes
// to the image's digest; writes reach the image; every guest URB completes exactly once.
#include "app/usb/UsbBridge.h"
#include "usbserver/BotEngine.h"
#include "usbserver/BotPresenter.h"
#include "usbserver/BridgeSocketLink.h"
#include "usbserver/CaptureSession.h"
#include "usbserver/MassStorage.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Testing::FakeBotDisk;
using P = QuorvaneUsbBotPresenter;
constexpr uint32_t kDevice = 1;
constexpr size_t kStreamHead = 20; // the stream message's head before the server's packet

struct Stage {
  uint32_t nt = 0, actual = 0;
  std::vector<uint8_t> data;
  bool operator==(const Stage&) const = default;
};

struct Packet {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> Rw10(uint8_t op, uint32_t tag, uint32_t lba, uint16_t blocks) {
  return BuildCbw(tag, blocks * 512u, op == 0x28 ? 0x80 : 0, 0,
                  {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                   0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
}

class Image {
public:
  explicit Image(size_t bytes) {
    char t[] = "/tmp/qv-usbchain.XXXXXX";
    int fd = mkstemp(t);
    path = t;
    data.resize(bytes);
    std::mt19937 rng(7);
    for (auto& b : data)
      b = uint8_t(rng());
    EXPECT_EQ(write(fd, data.data(), bytes), ssize_t(bytes));
    close(fd);
  }
  ~Image() { unlink(path.c_str()); }
  std::vector<uint8_t> OnDisk() const {
    std::vector<uint8_t> bytes(data.size());
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
    return bytes;
  }
  std::string path;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

// The server in this process on its own thread, the app's bridge attached to the other end of
// its socket, and the guest on the test's thread.
class Chain {
public:
  Chain(const std::string& image, uint32_t mode) : disk_(image), presenter_(mode) {
    setenv("QUORVANE_USB_BOT_BATCH", std::to_string(mode).c_str(), 1);
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "10", 1);
    auto device = disk_.MakeDevice("0x01100000");
    config_ = device->configDescriptor;
    bus_.Add(device);
    CapturedDevice captured;
    captured.number = kDevice;
    captured.id = device->id;
    captured.backend = bus_.Factory()();
    EXPECT_TRUE(captured.backend->Open(device->id));
    devices_.push_back(std::move(captured));
    options_.stop = [this] { return stop_.load(); };
    options_.services.engines = MakeBotEngine;
    options_.services.sleepMs = [](uint32_t) {};

    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(serverLink_.Adopt(fds[0]));
    bridge_.SetToHost([this](std::vector<uint8_t> message) { FromServer(std::move(message)); });
    bridge_.Start();
    bridge_.Attach(fds[1]);
    server_ = std::thread([this] { RunCaptureSession(serverLink_, devices_, options_); });

    auto arrival = Next(kPacketDeviceArrival);
    UsbArrival a;
    EXPECT_TRUE(arrival && ParseArrival(arrival->payload.data(), arrival->payload.size(), a));
    // The arrival's flags say what the server offers; the guest follows them.
    presenter_.SetDevice(kDevice, config_, (a.flags & 2) != 0, (a.flags & 4) != 0);
    arrivalFlags_ = a.flags;
  }
  ~Chain() {
    stop_ = true;
    server_.join();
    bridge_.Stop();
    unsetenv("QUORVANE_USB_BOT_BATCH");
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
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
        read_.insert(read_.end(), s.data.begin(), s.data.end());
        if (s.actual < 512)
          break;
      }
    } else if (length) {
      stages.push_back(Urb(FakeBotDisk::kBulkOut, out, 0));
    }
    stages.push_back(Urb(FakeBotDisk::kBulkIn, {}, 13));
    return stages;
  }

  // A command whose data stage is queued at once as URBs of `urbBytes`, as a guest's driver
  // queues a scatter list: all of them are sent before the first completion is awaited.
  std::vector<Stage> QueuedCommand(const std::vector<uint8_t>& cbw, uint32_t urbBytes,
                                   const std::vector<uint8_t>& out = {}) {
    std::vector<Stage> stages{Urb(FakeBotDisk::kBulkOut, cbw, 0)};
    const uint32_t length = LoadLe32(cbw.data() + 8);
    const bool in = (cbw[12] & 0x80) != 0;
    std::vector<uint64_t> queued;
    for (uint32_t at = 0; at < length; at += urbBytes) {
      const uint32_t n = std::min(urbBytes, length - at);
      queued.push_back(
          in ? Start(FakeBotDisk::kBulkIn, {}, n)
             : Start(FakeBotDisk::kBulkOut, {out.begin() + at, out.begin() + at + n}, 0));
    }
    for (uint64_t id : queued)
      stages.push_back(Wait(id));
    stages.push_back(Urb(FakeBotDisk::kBulkIn, {}, 13));
    return stages;
  }

  FakeBotDisk& Disk() { return disk_; }
  uint8_t ArrivalFlags() const { return arrivalFlags_; }
  const std::vector<uint8_t>& Read() const { return read_; }
  std::vector<std::string>& Faults() { return faults_; }
  // BOT requests the guest's presenter sent: none when the server offers no batching.
  size_t BotRequests() const { return botRequests_; }
  int ShortMessages() const { return shortMessages_; }

private:
  // One guest URB to its completion.
  Stage Urb(uint8_t ep, const std::vector<uint8_t>& out, uint32_t inLength,
            const uint8_t* setup = nullptr) {
    return Wait(Start(ep, out, inLength, setup));
  }

  // Queues one guest URB; Wait gives its completion.
  uint64_t Start(uint8_t ep, const std::vector<uint8_t>& out, uint32_t inLength,
                 const uint8_t* setup = nullptr) {
    P::GuestUrb u;
    u.urbId = ++nextUrb_;
    u.device = kDevice;
    u.endpoint = ep;
    u.transferType = setup ? 0 : 2;
    u.inLength = inLength;
    u.setup = setup;
    u.out = out.data();
    u.outLength = out.size();
    P::Action a = presenter_.OnGuestUrb(u);
    if (!a.notice.empty())
      Send(kPacketBotRequest, a.notice);
    if (a.kind == 2) {
      done_[u.urbId] = Complete(u.urbId, {a.ntStatus, a.actual, a.data});
    } else if (a.kind == 1) {
      Send(kPacketBotRequest, a.request);
      presenter_.MarkSent(kDevice, ep, u.urbId);
    } else {
      const uint8_t none[8] = {};
      const uint8_t dir = setup ? uint8_t(setup[0] >> 7) : uint8_t((ep & 0x80) ? 1 : 0);
      Send(kPacketUrbRequest, UrbRequestPayload(u.urbId, kDevice, setup ? 0 : ep, setup ? 0 : 2,
                                                dir, dir ? inLength : uint32_t(out.size()), 30000,
                                                setup ? setup : none, out.data(), out.size()));
    }
    return u.urbId;
  }

  Stage Wait(uint64_t urbId) {
    while (!done_.count(urbId) && !plain_.count(urbId))
      if (!Pump())
        return Complete(urbId, {}, "the URB " + std::to_string(urbId) + " waited");
    if (done_.count(urbId)) {
      Stage s = done_[urbId];
      done_.erase(urbId);
      return s;
    }
    Stage s = plain_[urbId];
    plain_.erase(urbId);
    return Complete(urbId, s);
  }

  void ClearHalt(uint8_t ep) {
    uint8_t setup[8];
    QuorvaneUsbClearHaltSetup(ep, setup);
    Urb(0, {}, 0, setup);
  }

  Stage Complete(uint64_t urbId, Stage s, const std::string& fault = {}) {
    if (!fault.empty())
      faults_.push_back(fault);
    if (!completed_.insert(urbId).second)
      faults_.push_back("URB " + std::to_string(urbId) + " completed twice");
    return s;
  }

  void Send(uint16_t type, const std::vector<uint8_t>& payload) {
    botRequests_ += type == kPacketBotRequest;
    // The bridge carries the server's packet as it stands: header and payload, no frame head.
    std::vector<uint8_t> frame = EncodeFrame(type, payload);
    bridge_.SendToHelper(std::span<const uint8_t>(frame).subspan(kFrameHeadSize));
  }

  // The bridge's reader thread: one stream message per server packet.
  void FromServer(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (message.size() < kStreamHead + kPacketHeaderSize) {
      ++shortMessages_; // faults_ belongs to the guest's thread
      return;
    }
    Packet p;
    p.type = LoadLe16(message.data() + kStreamHead + 4);
    p.payload.assign(message.begin() + kStreamHead + kPacketHeaderSize, message.end());
    inbox_.push_back(std::move(p));
    cond_.notify_all();
  }

  std::optional<Packet> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::seconds(20), [&] { return !inbox_.empty(); }))
      return std::nullopt;
    Packet p = std::move(inbox_.front());
    inbox_.pop_front();
    return p;
  }

  std::optional<Packet> Next(uint16_t type) {
    for (;;) {
      auto p = Take();
      if (!p || p->type == type)
        return p;
    }
  }

  // Handles one packet from the server; false when none came.
  bool Pump() {
    auto p = Take();
    if (!p)
      return false;
    if (p->type == kPacketBotResponse) {
      for (auto& c : presenter_.OnBotResponse(p->payload.data(), p->payload.size())) {
        if (done_.count(c.urbId))
          faults_.push_back("a second BOT completion for " + std::to_string(c.urbId));
        done_[c.urbId] = Complete(c.urbId, {c.ntStatus, c.actual, c.data});
      }
    } else if (p->type == kPacketUrbResponse) {
      UsbUrbResponse r;
      if (!ParseUrbResponse(p->payload.data(), p->payload.size(), r)) {
        faults_.push_back("an unreadable URB response");
        return true;
      }
      if (plain_.count(r.urbId))
        faults_.push_back("a second URB response for " + std::to_string(r.urbId));
      std::vector<uint8_t> data = r.data;
      data.resize(std::min<size_t>(data.size(), r.actualLength));
      plain_[r.urbId] = Stage{r.ntStatus, r.actualLength, std::move(data)};
    }
    return true;
  }

  FakeBotDisk disk_;
  std::vector<uint8_t> config_;
  Testing::FakeUsbBus bus_;
  std::vector<CapturedDevice> devices_;
  SessionOptions options_;
  std::atomic<bool> stop_{false};
  BridgeSocketLink serverLink_;
  std::thread server_;
  P presenter_;
  uint8_t arrivalFlags_ = 0;
  uint64_t nextUrb_ = 0;
  size_t botRequests_ = 0;
  std::atomic<int> shortMessages_{0};
  std::map<uint64_t, Stage> done_, plain_;
  std::set<uint64_t> completed_;
  std::vector<uint8_t> read_;
  std::vector<std::string> faults_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Packet> inbox_; // under mutex_
  // Last, so that it ends first: its destructor joins the reader that may still be handing a
  // packet to FromServer after Stop, which must find the inbox alive.
  UsbBridge bridge_{UsbBridge::Options{{}, [](std::string_view, std::optional<CSLevel>) {}, {}}};
};

TEST(UsbWholeChain, SameStagesInEveryBatchMode) {
  std::vector<std::vector<std::vector<Stage>>> results;
  for (uint32_t mode : {0u, 1u, 7u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Image image(1 << 20);
    std::vector<uint8_t> expected = image.data;
    Chain chain(image.path, mode);
    EXPECT_EQ(chain.ArrivalFlags() & 6, mode == 0 ? 0 : mode == 1 ? 2 : 6);
    FakeBotDisk::Script faults;
    faults.notReadyCount = 2;
    faults.mediumErrorLba = 203; // inside the sequential run and the read-ahead's reach
    chain.Disk().SetScript(faults);
    std::mt19937 random(42);
    std::vector<std::vector<Stage>> log;
    uint32_t tag = 1, lba = 0;
    int stalls = 0, phaseErrors = 0;
    log.push_back(chain.Command(BuildCbw(tag++, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    for (int i = 0; i < 3; ++i) // NOT READY twice, then ready
      log.push_back(chain.Command(BuildCbw(tag++, 0, 0, 0, {0, 0, 0, 0, 0, 0})));
    for (int i = 0; i < 60; ++i) {
      int pick = int(random() % 12);
      if (pick < 6) { // sequential reads: the read-ahead's case
        log.push_back(chain.Command(Rw10(0x28, tag++, lba, 8)));
        if (log.back().back().data.size() == 13 && log.back().back().data[12] != 0)
          log.push_back(chain.Command(BuildCbw(tag++, 18, 0x80, 0, {0x03, 0, 0, 0, 18, 0})));
        lba = (lba + 8) % 2000;
      } else if (pick < 8) {
        log.push_back(chain.Command(Rw10(0x28, tag++, random() % 2000, 4)));
      } else if (pick < 10) {
        std::vector<uint8_t> data(1024, uint8_t(i));
        uint32_t at = random() % 2000;
        log.push_back(chain.Command(Rw10(0x2A, tag++, at, 2), data));
        std::copy(data.begin(), data.end(), expected.begin() + at * 512);
        log.push_back(chain.Command(Rw10(0x28, tag++, at, 2)));
        EXPECT_EQ(log.back()[1].data, std::vector<uint8_t>(data.begin(), data.begin() + 512));
      } else { // a stall on the next data stage, or a phase error
        FakeBotDisk::Script next;
        next.stallNextData = pick == 10;
        next.phaseErrorNext = pick == 11;
        stalls += pick == 10;
        phaseErrors += pick == 11;
        chain.Disk().SetScript(next);
        log.push_back(chain.Command(Rw10(0x28, tag++, random() % 2000, 2)));
        chain.Disk().SetScript({});
      }
    }
    EXPECT_GT(stalls, 0);
    EXPECT_GT(phaseErrors, 0);
    size_t failed = 0;
    for (const auto& c : log)
      failed += c.back().data.size() == 13 && c.back().data[12] != 0;
    EXPECT_GE(failed, 3u) << "two NOT READY and the medium error reach the guest";
    // The whole image, in order, after all of that.
    std::vector<uint8_t> before = chain.Read();
    for (uint32_t at = 0; at < 2048; at += 64)
      chain.Command(Rw10(0x28, tag++, at, 64));
    std::vector<uint8_t> whole(chain.Read().begin() + before.size(), chain.Read().end());
    EXPECT_EQ(Sha256(whole), Sha256(expected)) << "what the guest read is the image";
    EXPECT_EQ(Sha256(image.OnDisk()), Sha256(expected)) << "the writes reached the image";
    EXPECT_TRUE(chain.Faults().empty()) << chain.Faults().front();
    EXPECT_EQ(chain.ShortMessages(), 0) << "a short stream message from the bridge";
    // Otherwise every mode could run plain URBs and agree without batching anything.
    if (mode == 0)
      EXPECT_EQ(chain.BotRequests(), 0u);
    else
      EXPECT_GT(chain.BotRequests(), 0u) << "the guest batched nothing";
    results.push_back(std::move(log));
  }
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(results[0].size(), results[1].size());
  ASSERT_EQ(results[0].size(), results[2].size());
  for (size_t c = 0; c < results[0].size(); ++c) {
    EXPECT_EQ(results[0][c], results[1][c]) << "command " << c << ", mode 1";
    EXPECT_EQ(results[0][c], results[2][c]) << "command " << c << ", mode 7";
  }
}

// A guest that keeps a command's data stage in flight as several URBs (a long write, then
// reading it back) in every batch mode: each URB completes once, in full, the writes reach the
// image in place and the reads return them.
TEST(UsbWholeChain, QueuedDataStagesCompleteInOrder) {
  for (uint32_t mode : {0u, 1u, 7u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Image image(1 << 20);
    std::vector<uint8_t> expected = image.data;
    Chain chain(image.path, mode);
    uint32_t tag = 1;
    chain.Command(BuildCbw(tag++, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (uint32_t round = 0; round < 8; ++round) {
      const uint32_t lba = 64 + round * 96;
      std::vector<uint8_t> data(64 * 512);
      for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i / 4096 * 31 + i + round);
      auto written = chain.QueuedCommand(Rw10(0x2A, tag, lba, 64), 4096, data);
      ASSERT_EQ(written.size(), 10u);
      for (size_t i = 1; i + 1 < written.size(); ++i)
        EXPECT_EQ(written[i].actual, 4096u) << "data URB " << i << " of round " << round;
      ASSERT_EQ(written.back().data.size(), 13u);
      EXPECT_EQ(LoadLe32(written.back().data.data() + 4), tag++);
      EXPECT_EQ(written.back().data[12], 0) << "round " << round;
      std::copy(data.begin(), data.end(), expected.begin() + lba * 512);
      auto back = chain.QueuedCommand(Rw10(0x28, tag++, lba, 64), 4096);
      std::vector<uint8_t> got;
      for (size_t i = 1; i + 1 < back.size(); ++i)
        got.insert(got.end(), back[i].data.begin(), back[i].data.end());
      EXPECT_TRUE(got == data) << "round " << round;
      ASSERT_EQ(back.back().data.size(), 13u);
      EXPECT_EQ(back.back().data[12], 0) << "round " << round;
    }
    EXPECT_EQ(Sha256(image.OnDisk()), Sha256(expected)) << "the writes reached the image";
    EXPECT_TRUE(chain.Faults().empty()) << chain.Faults().front();
  }
}

} // namespace
} // namespace Quorvane::Usb
