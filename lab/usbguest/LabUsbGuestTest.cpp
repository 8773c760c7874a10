#include "lab/usbguest/LabUsbGuest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>

#include "platform/core/Mutex.h"
#include "usbserver/testing/FakeBotDisk.h"

namespace Quorvane::Lab {
namespace {

using namespace Quorvane::Usb;

constexpr uint32_t kDevice = 7;

// A keyboard-shaped device: the guest reads its descriptors back and does nothing more.
const std::vector<uint8_t> kDeviceDescriptor = {18,   1,    0,    2, 0, 0, 0, 64, 0x6d,
                                                0x04, 0x1c, 0xc3, 0, 1, 0, 0, 0,  1};
const std::vector<uint8_t> kConfigDescriptor = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};

std::vector<uint8_t> Packet(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame = EncodeFrame(type, payload);
  return {frame.begin() + kFrameHeadSize, frame.end()};
}

// The machine's side of the guest: counts the turns the guest asks for.
class Machine {
public:
  std::function<void()> Wake() {
    return [this] {
      Platform::MutexLock lock(mutex_);
      ++wakes_;
      changed_.NotifyAll();
    };
  }
  // True once the guest has asked for `count` turns in all.
  bool AwaitWakes(int count) {
    Platform::MutexLock lock(mutex_);
    return changed_.WaitFor(lock, std::chrono::seconds(10),
                            [&]() QV_REQUIRES(mutex_) { return wakes_ >= count; });
  }

private:
  Platform::Mutex mutex_;
  Platform::CondVar changed_;
  int wakes_ QV_GUARDED_BY(mutex_) = 0;
};

// The one URB request the guest has queued, checked as a control IN GET_DESCRIPTOR of `kind`.
UsbUrbRequest TakeDescriptorRequest(LabUsbGuest& guest, uint8_t kind) {
  auto out = guest.TakeOutgoing();
  EXPECT_EQ(out.size(), 1u);
  UsbUrbRequest request;
  if (out.empty())
    return request;
  EXPECT_EQ(LoadLe16(out[0].data() + 4), kPacketUrbRequest);
  EXPECT_TRUE(ParseUrbRequest(out[0].data() + kPacketHeaderSize, out[0].size() - kPacketHeaderSize,
                              request));
  EXPECT_EQ(request.transferType, 0);
  EXPECT_EQ(request.setup[1], 6);
  EXPECT_EQ(request.setup[3], kind);
  return request;
}

// Each packet the guest queues for an empty outbox asks the machine for a turn: a guest whose
// packets waited for the machine's next polled turn lost that wait on every stage of a transfer.
TEST(LabUsbGuest, AsksForTheMachinesTurnWheneverItQueuesForAnEmptyOutbox) {
  Machine machine;
  LabUsbGuest guest(
      {}, [](const std::string&) {}, machine.Wake());
  const auto arrival =
      Packet(kPacketDeviceArrival,
             ArrivalPayload(kDevice, 2, 0, "", kDeviceDescriptor, kConfigDescriptor));
  guest.OnPacket(arrival.data(), arrival.size());
  ASSERT_TRUE(machine.AwaitWakes(1));
  const UsbUrbRequest device = TakeDescriptorRequest(guest, 1);

  // The answer lets the guest go on to the configuration: a second packet, a second turn.
  const auto answer = Packet(kPacketUrbResponse, UrbResponsePayload(device.urbId, kDevice, 0, 18, 0,
                                                                    kDeviceDescriptor.data(), 18));
  guest.OnPacket(answer.data(), answer.size());
  ASSERT_TRUE(machine.AwaitWakes(2));
  TakeDescriptorRequest(guest, 2);
}

// The machine's record of a guest: its JSON lines, waited for by kind.
class Findings {
public:
  LabUsbGuest::RecordFn Fn() {
    return [this](const std::string& line) {
      Platform::MutexLock lock(mutex_);
      lines_.push_back(nlohmann::json::parse(line));
      changed_.NotifyAll();
    };
  }
  // The count-th line of this kind (1-based), once it is there.
  std::optional<nlohmann::json> Await(const std::string& kind, size_t count,
                                      std::chrono::seconds limit) {
    Platform::MutexLock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.WaitFor(lock, limit, [&]() QV_REQUIRES(mutex_) {
      size_t n = 0;
      for (const auto& line : lines_)
        if (line["kind"] == kind && ++n == count)
          found = line;
      return found.has_value();
    });
    return found;
  }
  size_t Count(const std::string& kind) {
    Platform::MutexLock lock(mutex_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const nlohmann::json& line) { return line["kind"] == kind; }));
  }

private:
  Platform::Mutex mutex_;
  Platform::CondVar changed_;
  std::vector<nlohmann::json> lines_ QV_GUARDED_BY(mutex_);
};

// The device is served anew while the guest waits for an answer (the client does so when its
// session moved to another connection, where the request or its answer may have been lost): the
// request fails at once, not at the guest's minute-long deadline, whether a departure comes
// first or not and however soon the arrival follows it; the new presentation is used afresh. An
// answer to the request given up, and a second answer to one already answered, are dropped and
// counted, never taken for the answer to a later request.
TEST(LabUsbGuest, ADeviceServedAnewFailsWhatWasOutstandingAtOnce) {
  for (bool departureFirst : {true, false}) {
    SCOPED_TRACE(departureFirst ? "departure, then arrival" : "arrival only");
    Machine machine;
    Findings findings;
    LabUsbGuest guest({}, findings.Fn(), machine.Wake());
    const auto arrival =
        Packet(kPacketDeviceArrival,
               ArrivalPayload(kDevice, 2, 0, "", kDeviceDescriptor, kConfigDescriptor));
    guest.OnPacket(arrival.data(), arrival.size());
    ASSERT_TRUE(machine.AwaitWakes(1));
    const UsbUrbRequest lost = TakeDescriptorRequest(guest, 1);

    const auto start = std::chrono::steady_clock::now();
    if (departureFirst) {
      const auto departure = Packet(kPacketDeviceArrival, DeparturePayload(kDevice));
      guest.OnPacket(departure.data(), departure.size());
    }
    guest.OnPacket(arrival.data(), arrival.size());
    const auto failed = findings.Await("usbDescriptors", 1, std::chrono::seconds(30));
    ASSERT_TRUE(failed);
    EXPECT_FALSE((*failed)["deviceMatches"]);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    ASSERT_TRUE(machine.AwaitWakes(2));
    const UsbUrbRequest again = TakeDescriptorRequest(guest, 1);
    EXPECT_NE(again.urbId, lost.urbId);
    const auto late = Packet(kPacketUrbResponse, UrbResponsePayload(lost.urbId, kDevice, 0, 18, 0,
                                                                    kDeviceDescriptor.data(), 18));
    guest.OnPacket(late.data(), late.size());
    const auto answer =
        Packet(kPacketUrbResponse,
               UrbResponsePayload(again.urbId, kDevice, 0, 18, 0, kDeviceDescriptor.data(), 18));
    guest.OnPacket(answer.data(), answer.size());
    guest.OnPacket(answer.data(), answer.size());
    ASSERT_TRUE(machine.AwaitWakes(3)); // the configuration's request: the answer was taken
    TakeDescriptorRequest(guest, 2);
    EXPECT_EQ(guest.StrayAnswers().late, 1u);
    EXPECT_EQ(guest.StrayAnswers().unexpected, 1u);
  }
}

// Presentations that ended before the guest came to them (served anew twice, or served and gone,
// while the guest was busy with another device) are not enumerated: their requests could only
// fail, and the record would show descriptors that differ from a device that never had a chance
// to answer. The latest presentation is used.
TEST(LabUsbGuest, APresentationThatEndedBeforeItsTurnIsPassedOver) {
  constexpr uint32_t kOther = kDevice + 1;
  auto arrivalOf = [](uint32_t device) {
    return Packet(kPacketDeviceArrival,
                  ArrivalPayload(device, 2, 0, "", kDeviceDescriptor, kConfigDescriptor));
  };
  auto departureOf = [](uint32_t device) {
    return Packet(kPacketDeviceArrival, DeparturePayload(device));
  };
  for (bool departureLast : {false, true}) {
    SCOPED_TRACE(departureLast ? "served anew, then gone" : "served anew twice");
    Machine machine;
    Findings findings;
    LabUsbGuest guest({}, findings.Fn(), machine.Wake());
    auto deliver = [&guest](const std::vector<uint8_t>& packet) {
      guest.OnPacket(packet.data(), packet.size());
    };
    deliver(arrivalOf(kDevice));
    ASSERT_TRUE(machine.AwaitWakes(1));
    TakeDescriptorRequest(guest, 1); // the guest is busy with the first device
    deliver(arrivalOf(kOther));
    deliver(departureLast ? departureOf(kOther) : arrivalOf(kOther));
    deliver(departureOf(kDevice)); // frees the guest
    if (departureLast)
      deliver(arrivalOf(kOther));
    ASSERT_TRUE(machine.AwaitWakes(2));
    TakeDescriptorRequest(guest, 1);
    EXPECT_EQ(findings.Count("usbDescriptors"), 1u) << "a presentation already over was read";
    EXPECT_EQ(findings.Count("usbArrival"), 2u);
  }
}

// The client's end for a guest that does not batch: every URB the guest queues runs on a scripted
// drive in the order it came. The answers to a write's data URBs after its first are held until
// the guest asks for the command's status (or two seconds pass), as a device is still taking
// data when a guest that queues its status read behind the data stage sends it. With
// `serveAnewAtCommand`, that command's CBW is never answered: the device is served anew instead,
// as the client does when its session moves to another connection.
class HoldingFarSide {
public:
  explicit HoldingFarSide(bool failSecondChunk, int serveAnewAtCommand = 0)
      : failSecondChunk_(failSecondChunk), serveAnewAt_(serveAnewAtCommand) {
    char path[] = "/tmp/quorvane-guest-disk-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
    image_ = path;
    disk_ = std::make_unique<Usb::Testing::FakeBotDisk>(image_);
    device_ = disk_->MakeDevice("0x01100000");
    guest_ = std::make_unique<LabUsbGuest>(
        LabUsbGuestOptions{64 << 10, 4 << 20, 7},
        [this](const std::string& line) {
          Platform::MutexLock lock(mutex_);
          lines_.push_back(nlohmann::json::parse(line));
          changed_.NotifyAll();
        },
        [this] {
          Platform::MutexLock lock(mutex_);
          ++wakes_;
          changed_.NotifyAll();
        });
    thread_ = std::thread([this] { Run(); });
    const auto arrival =
        Packet(kPacketDeviceArrival, ArrivalPayload(kDevice, 2, 0, "", device_->deviceDescriptor,
                                                    device_->configDescriptor));
    guest_->OnPacket(arrival.data(), arrival.size());
  }
  ~HoldingFarSide() {
    {
      Platform::MutexLock lock(mutex_);
      quit_ = true;
      changed_.NotifyAll();
    }
    thread_.join();
    guest_.reset();
    unlink(image_.c_str());
  }
  size_t Count(const std::string& kind) {
    Platform::MutexLock lock(mutex_);
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const nlohmann::json& l) { return l["kind"] == kind; }));
  }
  // The guest's "usbDisk" line, once it came.
  nlohmann::json AwaitDisk() {
    Platform::MutexLock lock(mutex_);
    changed_.WaitFor(lock, std::chrono::seconds(60), [&]() QV_REQUIRES(mutex_) {
      for (const auto& l : lines_)
        if (l["kind"] == "usbDisk")
          return true;
      return false;
    });
    for (const auto& l : lines_)
      if (l["kind"] == "usbDisk")
        return l;
    return {};
  }
  int StatusReadsBehindData() const { return early_.load(); }
  int StatusReadsAfterData() const { return late_.load(); }

private:
  void Run() {
    int seen = 0;
    for (;;) {
      bool woke = false;
      {
        Platform::MutexLock lock(mutex_);
        woke = changed_.WaitFor(lock, std::chrono::seconds(2),
                                [&]() QV_REQUIRES(mutex_) { return quit_ || wakes_ != seen; });
        if (quit_)
          return;
        seen = wakes_;
      }
      if (!woke && !held_.empty()) { // nobody asked for the status: let the data stage end
        ++late_;
        Release();
      }
      for (const auto& p : guest_->TakeOutgoing())
        Serve(p);
    }
  }

  void Serve(const std::vector<uint8_t>& packet) {
    UsbUrbRequest r;
    ASSERT_EQ(LoadLe16(packet.data() + 4), kPacketUrbRequest);
    ASSERT_TRUE(
        ParseUrbRequest(packet.data() + kPacketHeaderSize, packet.size() - kPacketHeaderSize, r));
    UsbTransfer t;
    t.endpoint = r.endpoint;
    t.type = r.transferType;
    t.direction = r.direction;
    t.length = r.length;
    t.timeout = r.timeoutMs;
    std::memcpy(t.setup, r.setup, 8);
    const bool cbw = r.transferType == 2 && r.direction == 0 && r.length == 31;
    if (cbw) {
      inWrite_ = r.data[15] == 0x2a;
      chunks_ = 0;
      if (++commands_ == serveAnewAt_) {
        const auto departure = Packet(kPacketDeviceArrival, DeparturePayload(kDevice));
        const auto arrival = Packet(kPacketDeviceArrival,
                                    ArrivalPayload(kDevice, 2, 0, "", device_->deviceDescriptor,
                                                   device_->configDescriptor));
        guest_->OnPacket(departure.data(), departure.size());
        guest_->OnPacket(arrival.data(), arrival.size());
        return;
      }
    }
    const bool chunk = inWrite_ && !cbw && r.transferType == 2 && r.direction == 0;
    chunks_ += chunk ? 1 : 0;
    const bool statusRead = r.transferType == 2 && r.direction == 1 && r.length == 13;
    uint32_t status = kUrbFailed, actual = 0;
    std::vector<uint8_t> in;
    if (chunk && chunks_ == 2 && failSecondChunk_)
      status = kUrbStall; // lost on its way: the drive never sees this chunk
    else
      status = device_->Run(t, r.data, uint32_t(r.dataSize), actual, in);
    const WireStatus w = TranslateUrbStatus(status);
    const size_t size = std::min<size_t>(in.size(), actual);
    auto answer =
        Packet(kPacketUrbResponse, UrbResponsePayload(r.urbId, kDevice, w.ntStatus, actual,
                                                      w.usbdStatus, in.data(), size));
    if (statusRead && !held_.empty()) {
      ++early_;
      Release();
    }
    if (chunk && chunks_ > 1)
      held_.push_back(std::move(answer));
    else
      guest_->OnPacket(answer.data(), answer.size());
  }

  void Release() {
    for (const auto& a : std::exchange(held_, {}))
      guest_->OnPacket(a.data(), a.size());
  }

  const bool failSecondChunk_;
  const int serveAnewAt_;
  std::string image_;
  std::unique_ptr<Usb::Testing::FakeBotDisk> disk_;
  std::shared_ptr<Usb::Testing::FakeUsbDevice> device_;
  std::unique_ptr<LabUsbGuest> guest_;
  Platform::Mutex mutex_;
  Platform::CondVar changed_;
  bool quit_ QV_GUARDED_BY(mutex_) = false;
  int wakes_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<nlohmann::json> lines_ QV_GUARDED_BY(mutex_);
  std::atomic<int> early_{0}, late_{0};
  // The far side's thread only.
  std::vector<std::vector<uint8_t>> held_;
  bool inWrite_ = false;
  int chunks_ = 0;
  int commands_ = 0;
  std::thread thread_;
};

// The status read of a long write waits behind its data, so it reaches the device as soon as
// the data stage ends; the device still answers it only then, and a data stage that failed
// leaves the write reported failed, never done.
TEST(LabUsbGuest, QueuesAWritesStatusReadBehindItsDataAndReportsOnlyWhatTheDeviceDid) {
  {
    SCOPED_TRACE("every chunk reaches the drive");
    HoldingFarSide side(false);
    const auto disk = side.AwaitDisk();
    ASSERT_FALSE(disk.is_null());
    EXPECT_EQ(disk["ok"], true) << disk.dump();
    EXPECT_EQ(disk["writeBytes"], 4 << 20);
    EXPECT_EQ(disk["writeSha256"], disk["readBackSha256"]);
    EXPECT_EQ(side.StatusReadsBehindData(), 1);
    EXPECT_EQ(side.StatusReadsAfterData(), 0);
  }
  {
    SCOPED_TRACE("the second chunk fails");
    HoldingFarSide side(true);
    const auto disk = side.AwaitDisk();
    ASSERT_FALSE(disk.is_null());
    EXPECT_EQ(disk["ok"], false);
    EXPECT_EQ(disk["error"], "WRITE(10) at byte 65536 failed");
    EXPECT_FALSE(disk.contains("writeSha256"));
  }
}

// A drive served anew in the middle of the disk exercise (the client's session moved to another
// connection) is not a failed disk: the guest's file system goes on with the re-enumerated drive,
// so the exercise runs again on the new presentation and its report is the one that completed.
TEST(LabUsbGuest, ADiskExerciseCutByTheDriveServedAnewRunsAgainOnItsNewPresentation) {
  HoldingFarSide side(false, 2); // the first READ(10), after READ CAPACITY
  const auto disk = side.AwaitDisk();
  ASSERT_FALSE(disk.is_null());
  EXPECT_EQ(disk["ok"], true) << disk.dump();
  EXPECT_EQ(disk["readBytes"], 64 << 10);
  EXPECT_EQ(disk["writeSha256"], disk["readBackSha256"]);
  EXPECT_EQ(side.Count("usbDiskCut"), 1u);
  EXPECT_EQ(side.Count("usbDisk"), 1u);
  EXPECT_EQ(side.Count("usbDescriptors"), 2u);
}

} // namespace
} // namespace Quorvane::Lab
