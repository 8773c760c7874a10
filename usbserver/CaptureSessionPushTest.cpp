// A capture session's shipped pusher and mass-storage engine over a real socket: pushed reports
// against plain reads, read-ahead and reads it covers, the sense a failed read-ahead owes the
// guest, and what each batch mode offers.

#include "usbserver/BotEngine.h"
#include "usbserver/CaptureSession.h"
#include "usbserver/InterruptPusher.h"

#include "usbserver/testing/CaptureSessionRig.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace CaptureSessionPushTestLocal {
namespace {

using Testing::FakeBotDisk;
using Testing::FakeUsbDevice;
using Testing::Packet;
using Testing::TempImage;
using Testing::Vendor;
using SessionRig = Testing::CaptureSessionRig;

// The shipped pusher over a real socket: pushed reports carry the same bytes as plain reads of
// the same device, in order, paced by the window; with push switched off nothing is offered.
TEST(CaptureSession, PushedReportsMatchPlainReadsAndFollowTheWindow) {
  struct Report {
    uint32_t epoch, sequence, status;
    std::vector<uint8_t> data;
  };
  auto parse = [](const Packet& p) {
    EXPECT_GE(p.payload.size(), 28u);
    const uint8_t* b = p.payload.data();
    EXPECT_EQ(LoadLe32(b), 1u);
    EXPECT_EQ(b[4], 0x81);
    EXPECT_EQ(p.payload.size(), 28u + LoadLe32(b + 24));
    return Report{LoadLe32(b + 8), LoadLe32(b + 12), LoadLe32(b + 16),
                  std::vector<uint8_t>(p.payload.begin() + 28, p.payload.end())};
  };
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    setenv("QUORVANE_USB_INT_PUSH", value, 1);
    const bool push = value[0] == '1';
    Testing::FakeHid hid(600000, 8);
    SessionRig rig;
    rig.options.services.pushers = MakeInterruptPusher;
    rig.Capture(hid.MakeDevice("0x01300000"));
    rig.Start();
    auto arrival = rig.Next(kPacketDeviceArrival);
    ASSERT_TRUE(arrival.has_value());
    EXPECT_EQ(arrival->payload[23] & 8, push ? 8 : 0);

    // Plain reads first: each URB gets the next report.
    std::vector<std::vector<uint8_t>> plain;
    for (uint8_t i = 1; i <= 3; ++i) {
      hid.Push({i, 0, 0, 0, 0, 0, 0, i});
      plain.push_back(rig.Urb(i, 1, 0x81, 3, 1, 8).data);
    }
    EXPECT_EQ(plain.back(), (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 3}));

    rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xE1, 2, 8));
    for (uint8_t i = 1; i <= 3; ++i)
      hid.Push({i, 0, 0, 0, 0, 0, 0, i});
    if (!push) {
      // No pusher: the open is dropped and the reads wait for a plain URB.
      EXPECT_EQ(rig.Urb(9, 1, 0x81, 3, 1, 8).data, plain[0]);
      rig.stop = true;
      EXPECT_EQ(rig.Finish(), kSessionStopped);
      EXPECT_EQ(rig.Count(kPacketIntReport), 0);
      continue;
    }
    std::vector<Report> got;
    for (int i = 0; i < 2; ++i) {
      auto p = rig.Next(kPacketIntReport);
      ASSERT_TRUE(p.has_value());
      got.push_back(parse(*p));
    }
    rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 2, 0xE1, 5, 0));
    auto p = rig.Next(kPacketIntReport);
    ASSERT_TRUE(p.has_value());
    got.push_back(parse(*p));
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].epoch, 0xE1u);
      EXPECT_EQ(got[i].sequence, i);
      EXPECT_EQ(got[i].status, 0u);
      EXPECT_EQ(got[i].data, plain[i]);
    }
    // A close stops the stream; a new open sends what queued meanwhile from sequence 0.
    rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 3, 0xE1, 0, 0));
    // A control URB's answer proves the session handled the close before the next read.
    EXPECT_EQ(rig.Urb(10, 1, 0x00, 0, 1, 0).ntStatus, 0u);
    hid.Push({7, 0, 0, 0, 0, 0, 0, 7});
    rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xE2, 4, 8));
    p = rig.Next(kPacketIntReport);
    ASSERT_TRUE(p.has_value());
    auto reopened = parse(*p);
    EXPECT_EQ(reopened.epoch, 0xE2u);
    EXPECT_EQ(reopened.sequence, 0u);
    EXPECT_EQ(reopened.data, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 7}));
    rig.stop = true;
    EXPECT_EQ(rig.Finish(), kSessionStopped);
  }
  unsetenv("QUORVANE_USB_INT_PUSH");
}

std::vector<uint8_t> BotRequest(uint64_t urbId, const std::vector<uint8_t>& cbw, uint32_t inLength,
                                uint16_t flags, uint64_t epoch = 0) {
  std::vector<uint8_t> b(60, 0);
  StoreLe64(b.data(), urbId);
  StoreLe32(b.data() + 8, 1);
  b[12] = FakeBotDisk::kBulkOut;
  b[13] = FakeBotDisk::kBulkIn;
  StoreLe16(b.data() + 14, flags);
  StoreLe32(b.data() + 16, inLength);
  std::memcpy(b.data() + 28, cbw.data(), 31);
  if (flags & kBotEpoch) {
    b.resize(68);
    StoreLe64(b.data() + 60, epoch);
  }
  return b;
}

std::vector<uint8_t> Read10(uint32_t tag, uint32_t lba, uint16_t blocks) {
  return BuildCbw(tag, blocks * 512u, 0x80, 0,
                  {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                   0, uint8_t(blocks >> 8), uint8_t(blocks), 0});
}

struct BotAnswer {
  QUORVANE_USB_BOT_RESPONSE head;
  QUORVANE_USB_BOT_PREFETCH_TAIL tail;
  std::vector<uint8_t> data;
};

BotAnswer NextBot(SessionRig& rig) {
  BotAnswer a;
  auto p = rig.Next(kPacketBotResponse);
  EXPECT_TRUE(p.has_value());
  if (!p)
    return a;
  const uint8_t* in = nullptr;
  size_t n = 0;
  EXPECT_TRUE(
      QuorvaneUsbBotParseResponse(p->payload.data(), p->payload.size(), a.head, &a.tail, &in, &n));
  a.data.assign(in, in + n);
  return a;
}

std::vector<uint8_t> Blocks(const TempImage& image, uint32_t lba, uint32_t blocks) {
  return std::vector<uint8_t>(image.data.begin() + lba * 512,
                              image.data.begin() + (lba + blocks) * 512);
}

// The shipped engine over a real socket: two sequential reads after READ CAPACITY start a
// read-ahead of the guest's own size inside the window; a notice widens the window, a request
// for a read already pushed is answered as covered, and a write stops the stream.
TEST(CaptureSession, BotEngineReadsAheadAndCoversPushedReads) {
  unsetenv("QUORVANE_USB_BOT_BATCH");
  TempImage image(1 << 20);
  FakeBotDisk disk(image.path);
  SessionRig rig;
  rig.options.services.engines = MakeBotEngine;
  rig.Capture(disk.MakeDevice("0x01200000"));
  rig.Start();
  auto arrival = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->payload[23] & 6, 6);
  const uint64_t epoch = 0x1122334455667788ull;
  const uint16_t flags = kBotCswStage | kBotEpoch;

  rig.Send(
      kPacketBotRequest,
      BotRequest(1, BuildCbw(1, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, flags, epoch));
  auto capacity = NextBot(rig);
  EXPECT_EQ(capacity.head.urbId, 1u);
  ASSERT_EQ(capacity.data.size(), 8u);
  for (uint32_t i = 0; i < 2; ++i) {
    rig.Send(kPacketBotRequest, BotRequest(2 + i, Read10(2 + i, 8 * i, 8), 4096, flags, epoch));
    auto read = NextBot(rig);
    EXPECT_EQ(read.head.urbId, 2u + i);
    EXPECT_TRUE(QuorvaneUsbBotClean(read.head, Read10(2 + i, 8 * i, 8).data()));
    EXPECT_EQ(read.data, Blocks(image, 8 * i, 8));
  }
  // Window 2: read-aheads at 16 and 24, tagged by the server, under the current epoch.
  for (uint32_t i = 0; i < 2; ++i) {
    auto ahead = NextBot(rig);
    EXPECT_EQ(ahead.head.urbId, 0u);
    EXPECT_EQ(ahead.head.flags, kBotRespCbw | kBotRespData | kBotRespCsw | kBotRespPrefetchTail);
    EXPECT_EQ(ahead.tail.epoch, epoch);
    EXPECT_EQ(LoadLe32(ahead.tail.cbw + 4), QuorvaneUsbBotEngine::kFirstTag + i);
    EXPECT_EQ(QuorvaneUsbBotClassify(ahead.tail.cbw).lba, 16u + 8 * i);
    EXPECT_EQ(ahead.data, Blocks(image, 16 + 8 * i, 8));
  }
  // A notice for 16 is not answered; the window grows to 3 and the read at 32 follows.
  rig.Send(kPacketBotRequest, BotRequest(0, Read10(20, 16, 8), 0, kBotEpoch | kBotNotice, epoch));
  auto next = NextBot(rig);
  EXPECT_EQ(next.head.urbId, 0u);
  EXPECT_EQ(QuorvaneUsbBotClassify(next.tail.cbw).lba, 32u);
  // The guest's own request for 24 never reaches the device again.
  rig.Send(kPacketBotRequest, BotRequest(9, Read10(21, 24, 8), 4096, flags, epoch));
  BotAnswer covered;
  for (int i = 0; i < 20 && covered.head.urbId != 9; ++i)
    covered = NextBot(rig);
  EXPECT_EQ(covered.head.flags, kBotRespCbw | kBotRespCovered);
  EXPECT_EQ(covered.head.cbwActual, 31u);
  EXPECT_TRUE(covered.data.empty());
  // A write stops the stream and goes to the device.
  auto write = BuildCbw(30, 512, 0, 0, {0x2A, 0, 0, 0, 0, 100, 0, 0, 1, 0});
  auto req = BotRequest(10, write, 0, flags, epoch);
  StoreLe32(req.data() + 20, 512);
  std::vector<uint8_t> block(512, 0x5A);
  req.insert(req.begin() + 60, block.begin(), block.end());
  rig.Send(kPacketBotRequest, req);
  BotAnswer written;
  for (int i = 0; i < 20 && written.head.urbId != 10; ++i)
    written = NextBot(rig);
  EXPECT_TRUE(QuorvaneUsbBotClean(written.head, write.data()));
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
  int fd = open(image.path.c_str(), O_RDONLY);
  std::vector<uint8_t> onDisk(512);
  EXPECT_EQ(pread(fd, onDisk.data(), 512, 100 * 512), 512);
  close(fd);
  EXPECT_EQ(onDisk, block);
}

// A read-ahead that fails is forwarded, and the guest's next command gets a made-up CHECK
// CONDITION without reaching the device; REQUEST SENSE then reads the device's own sense.
TEST(CaptureSession, AFailedReadAheadOwesTheGuestItsSense) {
  unsetenv("QUORVANE_USB_BOT_BATCH");
  TempImage image(1 << 20);
  FakeBotDisk disk(image.path);
  FakeBotDisk::Script script;
  script.mediumErrorLba = 20;
  disk.SetScript(script);
  SessionRig rig;
  rig.options.services.engines = MakeBotEngine;
  rig.Capture(disk.MakeDevice("0x01200000"));
  rig.Start();
  ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
  const uint16_t flags = kBotCswStage | kBotEpoch;
  rig.Send(kPacketBotRequest,
           BotRequest(1, BuildCbw(1, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, flags, 5));
  NextBot(rig);
  for (uint32_t i = 0; i < 2; ++i) {
    rig.Send(kPacketBotRequest, BotRequest(2 + i, Read10(2 + i, 8 * i, 8), 4096, flags, 5));
    EXPECT_EQ(NextBot(rig).head.urbId, 2u + i);
  }
  auto failed = NextBot(rig);
  EXPECT_EQ(failed.head.urbId, 0u);
  EXPECT_TRUE(failed.head.flags & kBotRespPrefetchTail);
  EXPECT_EQ(failed.head.csw[12], 1);
  const int turs = disk.TestUnitReadyCount();
  rig.Send(kPacketBotRequest, BotRequest(4, BuildCbw(4, 0, 0, 0, {0, 0, 0, 0, 0, 0}), 0, flags, 5));
  auto check = NextBot(rig);
  EXPECT_EQ(check.head.urbId, 4u);
  EXPECT_EQ(check.head.flags, kBotRespCbw | kBotRespCsw);
  EXPECT_EQ(check.head.csw[12], 1);
  EXPECT_EQ(LoadLe32(check.head.csw + 4), 4u);
  EXPECT_EQ(disk.TestUnitReadyCount(), turs);
  rig.Send(kPacketBotRequest,
           BotRequest(5, BuildCbw(5, 18, 0x80, 0, {0x03, 0, 0, 0, 18, 0}), 18, flags, 5));
  auto sense = NextBot(rig);
  EXPECT_EQ(sense.head.urbId, 5u);
  ASSERT_GE(sense.data.size(), 3u);
  EXPECT_EQ(sense.data[2] & 0x0F, 0x03); // MEDIUM ERROR
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
}

// The same owed sense when the guest goes on with plain URBs: its CBW is swallowed, the data
// stage is empty and the CSW made up; a CSW read of the wrong size stalls and resets the device.
TEST(CaptureSession, OwedSenseOverPlainUrbs) {
  unsetenv("QUORVANE_USB_BOT_BATCH");
  for (bool wellFormed : {true, false}) {
    SCOPED_TRACE(wellFormed);
    TempImage image(1 << 20);
    FakeBotDisk disk(image.path);
    FakeBotDisk::Script script;
    script.mediumErrorLba = 20;
    disk.SetScript(script);
    SessionRig rig;
    rig.options.services.engines = MakeBotEngine;
    rig.Capture(disk.MakeDevice("0x01200000"));
    rig.Start();
    ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
    const uint16_t flags = kBotCswStage | kBotEpoch;
    rig.Send(
        kPacketBotRequest,
        BotRequest(1, BuildCbw(1, 8, 0x80, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8, flags, 5));
    NextBot(rig);
    for (uint32_t i = 0; i < 2; ++i) {
      rig.Send(kPacketBotRequest, BotRequest(2 + i, Read10(2 + i, 8 * i, 8), 4096, flags, 5));
      NextBot(rig);
    }
    EXPECT_EQ(NextBot(rig).head.csw[12], 1); // the failed read-ahead
    const int resets = disk.ResetCount();
    auto cbw = rig.Urb(10, 1, FakeBotDisk::kBulkOut, 2, 0, 31, Read10(40, 100, 8));
    EXPECT_EQ(cbw.ntStatus, 0u);
    EXPECT_EQ(cbw.actualLength, 31u);
    auto data = rig.Urb(11, 1, FakeBotDisk::kBulkIn, 2, 1, 4096);
    EXPECT_EQ(data.ntStatus, 0u);
    EXPECT_EQ(data.actualLength, 0u);
    auto csw = rig.Urb(12, 1, FakeBotDisk::kBulkIn, 2, 1, wellFormed ? 13 : 12);
    if (wellFormed) {
      ASSERT_EQ(csw.actualLength, 13u);
      EXPECT_EQ(LoadLe32(csw.data.data() + 4), 40u);
      EXPECT_EQ(LoadLe32(csw.data.data() + 8), 4096u);
      EXPECT_EQ(csw.data[12], 1);
      EXPECT_EQ(disk.ResetCount(), resets); // nothing reached the device
    } else {
      EXPECT_EQ(csw.ntStatus, kStatusUnsuccessful);
      EXPECT_EQ(csw.usbdStatus, kUrbStall);
      EXPECT_EQ(disk.ResetCount(), resets + 1);
    }
    rig.stop = true;
    EXPECT_EQ(rig.Finish(), kSessionStopped);
  }
}

// Mode 0 offers no batching and refuses BOT requests; mode 1 batches without read-ahead.
TEST(CaptureSession, BatchModeDecidesFlagsAndEngines) {
  struct Case {
    const char* mode;
    uint8_t flags;
    bool refused;
  };
  for (const Case& c : {Case{"0", 0, true}, Case{"1", 2, false}}) {
    SCOPED_TRACE(c.mode);
    setenv("QUORVANE_USB_BOT_BATCH", c.mode, 1);
    TempImage image(1 << 16);
    FakeBotDisk disk(image.path);
    SessionRig rig;
    rig.options.services.engines = MakeBotEngine;
    rig.Capture(disk.MakeDevice("0x01200000"));
    rig.Start();
    auto arrival = rig.Next(kPacketDeviceArrival);
    ASSERT_TRUE(arrival.has_value());
    EXPECT_EQ(arrival->payload[23] & 6, c.flags);
    for (uint32_t i = 0; i < 3; ++i)
      rig.Send(kPacketBotRequest,
               BotRequest(1 + i, Read10(1 + i, 8 * i, 8), 4096, kBotCswStage | kBotEpoch, 1));
    for (uint32_t i = 0; i < 3; ++i) {
      auto a = NextBot(rig);
      EXPECT_FALSE(a.head.flags & kBotRespPrefetchTail);
      EXPECT_EQ(a.head.cbwNtStatus, c.refused ? kStatusInvalidParameter : 0u);
      if (!c.refused) {
        EXPECT_EQ(a.data, Blocks(image, 8 * (uint32_t(a.head.urbId) - 1), 8));
      }
    }
    rig.stop = true;
    EXPECT_EQ(rig.Finish(), kSessionStopped);
  }
  unsetenv("QUORVANE_USB_BOT_BATCH");
}

} // namespace
} // namespace CaptureSessionPushTestLocal
} // namespace Quorvane::Usb
