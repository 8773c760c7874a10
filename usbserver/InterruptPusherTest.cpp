/*
 * Drives the pusher on a single thread with a send function that parses each report and keeps it,
 * so everything a call releases can be checked as soon as the call returns. The tests cover the
 * byte layout, credit and epoch rules, queue overflow, runs of failures, a failed send and the
 * environment switch.
 */
#include "usbserver/InterruptPusher.h"

#include "usbserver/InterruptStream.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Quorvane::Usb {
namespace {

struct Sent {
  uint32_t epoch, sequence, status, usbdStatus;
  std::vector<uint8_t> data;
};

// A pusher whose send records the parsed reports and can be told to fail.
struct PusherRig {
  std::vector<Sent> sent;
  bool failSend = false;
  // The lambda holds a pointer to this rig, so a rig has to stay where it was built. The two
  // members it uses are declared before the pusher and therefore outlive it.
  QuorvaneUsbInterruptPusher pusher{7, 0x81, [this](const uint8_t* b, size_t n) {
                                      if (failSend)
                                        return false;
                                      EXPECT_GE(n, 28u);
                                      EXPECT_EQ(LoadLe32(b), 7u);
                                      EXPECT_EQ(b[4], 0x81);
                                      EXPECT_EQ(b[5] | b[6] | b[7], 0);
                                      uint32_t length = LoadLe32(b + 24);
                                      EXPECT_EQ(n, 28u + length);
                                      sent.push_back({LoadLe32(b + 8), LoadLe32(b + 12),
                                                      LoadLe32(b + 16), LoadLe32(b + 20),
                                                      std::vector<uint8_t>(b + 28, b + n)});
                                      return true;
                                    }};
  void Read(uint8_t value) { pusher.OnRead(0, 0, &value, 1); }
  std::vector<uint32_t> Sequences() {
    std::vector<uint32_t> s;
    for (auto& r : sent)
      s.push_back(r.sequence);
    return s;
  }
};

TEST(InterruptPusher, ReportBodyGolden) {
  const uint8_t data[] = {0xAA, 0xBB};
  // Each number is laid out low byte first, so 0x01020304 becomes 04 03 02 01. The 2 at offset 24
  // is the data length, and the two data bytes start at offset 28.
  EXPECT_EQ(QuorvaneUsbIntReportBody(0x01020304, 0x81, 0xCAFEBABE, 5, 0xC0000001, 4, data, 2),
            (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x81, 0, 0,    0, 0xBE, 0xBA,
                                  0xFE, 0xCA, 5,    0,    0,    0, 0x01, 0, 0,    0xC0,
                                  4,    0,    0,    0,    2,    0, 0,    0, 0xAA, 0xBB}));
}

TEST(InterruptPusher, WindowCreditsAndEpochs) {
  PusherRig rig;
  for (uint8_t i = 0; i < 5; ++i)
    rig.Read(i);
  EXPECT_TRUE(rig.sent.empty()); // closed: everything waits
  rig.pusher.Open(0x10, 2);
  EXPECT_EQ(rig.Sequences(), (std::vector<uint32_t>{0, 1}));
  rig.pusher.Credit(0x11, 5); // another epoch
  EXPECT_EQ(rig.sent.size(), 2u);
  // Three credits release the three reads still waiting, and their numbers go on from 2 because a
  // credit does not restart the sequence.
  rig.pusher.Credit(0x10, 3);
  EXPECT_EQ(rig.Sequences(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.sent[i].epoch, 0x10u);
    EXPECT_EQ(rig.sent[i].data, std::vector<uint8_t>{uint8_t(i)});
  }
  // Out of credits: the next read waits for a credit.
  rig.Read(9);
  EXPECT_EQ(rig.sent.size(), 5u);
  rig.pusher.Credit(0x10, 1);
  ASSERT_EQ(rig.sent.size(), 6u);
  EXPECT_EQ(rig.sent[5].sequence, 5u);
  // A close for another epoch is ignored; one for the current epoch stops sending, and the next
  // open restarts the sequence under its own epoch with what queued meanwhile.
  rig.pusher.Close(0x99);
  // This read and the 11 below stay queued through the close, and the open for 0x20 then sends
  // them as sequence 0 and 1.
  rig.Read(10);
  EXPECT_EQ(rig.sent.size(), 6u); // no credits left
  rig.pusher.Close(0x10);
  rig.pusher.Credit(0x10, 4); // closed: ignored
  rig.Read(11);
  EXPECT_EQ(rig.sent.size(), 6u);
  rig.pusher.Open(0x20, 8);
  ASSERT_EQ(rig.sent.size(), 8u);
  EXPECT_EQ(rig.sent[6].epoch, 0x20u);
  EXPECT_EQ(rig.sent[6].sequence, 0u);
  EXPECT_EQ(rig.sent[6].data, std::vector<uint8_t>{10});
  EXPECT_EQ(rig.sent[7].sequence, 1u);
  // The total runs on across epochs: five reads, then one, then two.
  EXPECT_EQ(rig.pusher.Sent(), 8u);
}

TEST(InterruptPusher, QueueKeepsTheNewest256) {
  PusherRig rig;
  for (int i = 0; i < 300; ++i)
    rig.Read(uint8_t(i));
  // 300 reads less the 256 kept leaves 44 dropped, values 0 to 43, so the oldest survivor is 44.
  // The last value, 299, is stored in one byte as 43.
  EXPECT_EQ(rig.pusher.Dropped(), 44u);
  rig.pusher.Open(1, 1000);
  ASSERT_EQ(rig.sent.size(), 256u);
  EXPECT_EQ(rig.sent.front().data, std::vector<uint8_t>{44});
  EXPECT_EQ(rig.sent.back().data, std::vector<uint8_t>{uint8_t(299)});
}

TEST(InterruptPusher, FailureRunsReportOnceWithoutData) {
  PusherRig rig;
  rig.pusher.Open(1, 100);
  const uint8_t junk = 5;
  // The junk byte comes with a failure and must not show up in the report. Of these three equal
  // failures the first is sent and the other two are swallowed.
  rig.pusher.OnRead(0xC0000001, 4, &junk, 1);
  rig.pusher.OnRead(0xC0000001, 4, &junk, 1);
  rig.pusher.OnRead(0xC0000001, 4, &junk, 1);
  rig.pusher.OnRead(0xC00000B5, 0, nullptr, 0); // another status is a new run
  rig.Read(1);
  rig.pusher.OnRead(0xC00000B5, 0, nullptr, 0); // after a success the same failure reports
  // Six reads give four reports, since just the two repeats are left out.
  ASSERT_EQ(rig.sent.size(), 4u);
  EXPECT_EQ(rig.sent[0].status, 0xC0000001u);
  EXPECT_EQ(rig.sent[0].usbdStatus, 4u);
  EXPECT_TRUE(rig.sent[0].data.empty());
  EXPECT_EQ(rig.sent[1].status, 0xC00000B5u);
  EXPECT_EQ(rig.sent[2].status, 0u);
  EXPECT_EQ(rig.sent[3].status, 0xC00000B5u);
}

TEST(InterruptPusher, CreditsSaturateAndAFailedSendCloses) {
  PusherRig rig;
  rig.pusher.Open(3, 65000);
  rig.pusher.Credit(3, 0xFFFFFFFF); // no wrap: the window stops at 65535
  for (int i = 0; i < 300; ++i)
    rig.Read(uint8_t(i));
  // Had the credit wrapped to a small number, fewer than 300 reads would have gone out.
  EXPECT_EQ(rig.sent.size(), 300u);

  rig.failSend = true;
  // Flush takes the report off the queue before it sends, so a failed send cannot put it back.
  rig.Read(1); // lost, and the stream is closed
  rig.failSend = false;
  rig.Read(2);
  // The epoch still matches, but the stream is closed, so this credit is ignored and the read of 2
  // waits for the next open.
  rig.pusher.Credit(3, 10);
  EXPECT_EQ(rig.sent.size(), 300u);
  rig.pusher.Open(4, 10);
  ASSERT_EQ(rig.sent.size(), 301u);
  EXPECT_EQ(rig.sent.back().data, std::vector<uint8_t>{2});
  // The lost report is not counted: 300 before the failure and one after it.
  EXPECT_EQ(rig.pusher.Sent(), 301u);
}

TEST(InterruptPusher, FactoryFollowsTheSwitch) {
  struct Case {
    const char* value;
    bool made;
  };
  // The first character decides, which is why "00" switches push off just like "0". An unset
  // variable leaves it on.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", true}, Case{"0", false},
                        Case{"00", false}}) {
    if (c.value)
      setenv("QUORVANE_USB_INT_PUSH", c.value, 1);
    else
      unsetenv("QUORVANE_USB_INT_PUSH");
    // An empty send function is enough here because nothing is sent. The flag is checked in the
    // same round so that offer and factory cannot drift apart.
    EXPECT_EQ(MakeInterruptPusher(1, 0x81, {}) != nullptr, c.made) << (c.value ? c.value : "-");
    EXPECT_EQ(QuorvaneUsbInterruptArrivalFlags(), c.made ? 8 : 0);
  }
  // Leaves the variable unset for tests that run later in this process.
  unsetenv("QUORVANE_USB_INT_PUSH");
}

} // namespace
} // namespace Quorvane::Usb
