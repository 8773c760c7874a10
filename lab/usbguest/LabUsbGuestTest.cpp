#include "lab/usbguest/LabUsbGuest.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/core/Mutex.h"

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
  EXPECT_EQ(GetU16(out[0].data() + 4), kPacketUrbRequest);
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

} // namespace
} // namespace Quorvane::Lab
