// A capture session from the far side of its socket: plain URBs, a stop that aborts what the
// device holds, heartbeats, refusals, control commands, the session's end, a medium that stays
// not ready, and stream requests; and the watch for a device that comes back.

#include "usbserver/CaptureSession.h"
#include "usbserver/BotEngine.h"
#include "usbserver/InterruptPusher.h"

#include "usbserver/testing/CaptureSessionRig.h"
#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace CaptureSessionTestLocal {
namespace {

using Testing::FakeBotDisk;
using Testing::FakeUsbDevice;
using Testing::Packet;
using Testing::TempImage;
using Testing::Vendor;
using SessionRig = Testing::CaptureSessionRig;

// Drives a capture session from the other end of its socket, with fakes in place of USB devices. A
// rig starts the session, sends packets and collects what comes back, and the cases compare
// answers, log lines and the session's result. The session handles packets in order, so an
// answered URB sent last serves as a fence: once it returns, earlier packets that get no answer
// have been dealt with and logs and counts can be read. Medium loading and the reappear watch are
// called directly, without a session. Environment settings are made before the session starts.
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

// Plays the guest's mass-storage driver by hand. The 1 MiB image has 2048 blocks of 512 bytes, so
// 64 blocks per command gives 32 commands of three URBs each: CBW out, data in, CSW in. The final
// digest comparison catches blocks that arrive intact but in the wrong order.
TEST(CaptureSession, FarSideReadsTheWholeDiskWithPlainUrbs) {
  TempImage image(1 << 20);
  FakeBotDisk disk(image.path);
  SessionRig rig;
  rig.Capture(disk.MakeDevice("0x01200000"));
  rig.Start();
  auto arrival = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(arrival.has_value());
  UsbArrival a;
  ASSERT_TRUE(ParseArrival(arrival->payload.data(), arrival->payload.size(), a));
  EXPECT_EQ(a.vendorId, 0x0781);
  EXPECT_EQ(a.flags, kArrivalSerialTrusted); // neither batching nor push without their factories
  EXPECT_EQ(a.serial, "4C530001230101117432");
  // Reading the count is only meaningful once the arrival has been received, since that shows the
  // load step is already over.
  EXPECT_EQ(disk.StartStopCount(), 1); // the medium was loaded before the announcement

  std::vector<uint8_t> read;
  // Must stay at 255 or below: the CDB below puts it in the low byte of the transfer length and
  // leaves the high byte 0.
  const uint32_t perCommand = 64;
  uint64_t urb = 1;
  for (uint32_t lba = 0; lba < disk.Blocks(); lba += perCommand) {
    // The tag is lba + 1, so it differs for each command and is never 0. The CDB holds the block
    // address big-endian: at lba 1984 (0x7C0) its bytes are 0, 0, 0x07, 0xC0, and the tag is 1985.
    auto cbw = BuildCbw(lba + 1, perCommand * 512, 0x80, 0,
                        {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                         uint8_t(lba), 0, 0, uint8_t(perCommand), 0});
    // The three stages must go in this order, each answered before the next is sent, because the
    // device takes the bulk-in reads as data first and status second.
    ASSERT_EQ(rig.Urb(urb++, 1, 0x02, 2, 0, 31, cbw).ntStatus, 0u);
    auto data = rig.Urb(urb++, 1, 0x81, 2, 1, perCommand * 512);
    ASSERT_EQ(data.ntStatus, 0u);
    ASSERT_EQ(data.actualLength, perCommand * 512);
    read.insert(read.end(), data.data.begin(), data.data.end());
    auto csw = rig.Urb(urb++, 1, 0x81, 2, 1, 13);
    ASSERT_EQ(csw.actualLength, 13u);
    // Byte 12 of the CSW is the command status, 0 for passed. Bytes 4 to 7 repeat the CBW's tag,
    // which ties this status to this command and not to an earlier one.
    EXPECT_EQ(csw.data[12], 0);
    EXPECT_EQ(LoadLe32(csw.data.data() + 4), lba + 1);
  }
  EXPECT_EQ(Sha256(read), Sha256(image.data));
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
}

TEST(CaptureSession, StopAbortsTransfersBlockedInTheDevice) {
  TempImage image(1 << 20);
  FakeBotDisk disk(image.path);
  SessionRig rig;
  auto device = rig.Capture(disk.MakeDevice("0x01200000"));
  rig.Start();
  ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
  // The slow script is set only after the arrival, so loading the medium before the announcement
  // runs at normal speed.
  FakeBotDisk::Script slow;
  slow.mediaBytesPerMs = 1; // a 64 KiB read would take a minute
  disk.SetScript(slow);
  // 128 blocks of 512 bytes make the 65536 bytes asked for. At 1 byte per millisecond that is
  // about 65 seconds, far longer than the stop should take.
  auto cbw = BuildCbw(1, 65536, 0x80, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0});
  ASSERT_EQ(rig.Urb(1, 1, 0x02, 2, 0, 31, cbw).ntStatus, 0u);
  const uint8_t none[8] = {};
  // Sent without waiting for an answer, unlike the CBW: the answer comes only when the stop aborts
  // the read, so waiting here would hold up the stop itself.
  rig.Send(kPacketUrbRequest, UrbRequestPayload(2, 1, 0x81, 2, 1, 65536, 0, none));
  // The stop must find the read already inside the device. Without this wait the session could end
  // before the transfer began, and the abort would go untested.
  while (device->Blocked() < 1)
    std::this_thread::yield();
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
  EXPECT_GE(device->AbortCalls(), 1);
  EXPECT_EQ(device->Blocked(), 0);
  // An aborted URB is still answered. The response is read after the session has ended, and
  // carries the URB's own id with a cancelled status.
  auto answer = rig.Next(kPacketUrbResponse);
  ASSERT_TRUE(answer.has_value());
  UsbUrbResponse r;
  ASSERT_TRUE(ParseUrbResponse(answer->payload.data(), answer->payload.size(), r));
  EXPECT_EQ(r.urbId, 2u);
  EXPECT_EQ(r.ntStatus, kStatusCancelled);
}

TEST(CaptureSession, HeartbeatsUnknownDevicesAndRefusals) {
  Testing::LogCapture log;
  setenv("QUORVANE_USB_HEARTBEAT_MS", "5", 1);
  SessionRig rig;
  rig.Capture(Vendor("0x01100000"));
  rig.Capture(Vendor("0x01200000"));
  rig.Start();
  for (uint64_t expected = 0; expected < 3; ++expected) {
    auto hb = rig.Next(kPacketHeartbeat);
    ASSERT_TRUE(hb.has_value());
    ASSERT_EQ(hb->payload.size(), 16u);
    // The first eight bytes of the 16-byte payload are a little-endian counter that starts at 0
    // and goes up by one with each heartbeat.
    EXPECT_EQ(LoadLe64(hb->payload.data()), expected);
  }
  // A URB for device 5 is answered at once; a short one is logged and dropped.
  auto unknown = rig.Urb(9, 5, 0x81, 2, 1, 8);
  EXPECT_EQ(unknown.ntStatus, kStatusDeviceNotConnected);
  EXPECT_EQ(unknown.device, 5u);
  rig.Send(kPacketUrbRequest, std::vector<uint8_t>(31, 0));
  rig.Send(kPacketUnused, {});
  // A BOT request: refused for an unknown device, and with STATUS_INVALID_PARAMETER when the
  // device has no engine; a short one is dropped even though its bytes 8-11 name device 1.
  auto cbw = BuildCbw(1, 0, 0, 0, {0, 0, 0, 0, 0, 0});
  // Smallest whole BOT request: URB id at 0, device number at 8, the two endpoints at 12 and 13,
  // flags at 14, and the 31-byte CBW at 28. The same buffer is sent again below with other device
  // numbers, so the id stays 33 throughout.
  std::vector<uint8_t> bot(60, 0);
  StoreLe64(bot.data(), 33);
  bot[12] = 0x02;
  bot[13] = 0x81;
  StoreLe16(bot.data() + 14, 1);
  std::memcpy(bot.data() + 28, cbw.data(), 31);
  StoreLe32(bot.data() + 8, 7);
  rig.Send(kPacketBotRequest, bot);
  auto refusal = rig.Next(kPacketBotResponse);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(LoadLe32(refusal->payload.data() + 16), kStatusDeviceNotConnected);
  StoreLe32(bot.data() + 8, 1);
  rig.Send(kPacketBotRequest, std::vector<uint8_t>(bot.begin(), bot.begin() + 30));
  // Malformed requests naming a device that is not served get no refusal either: a short one,
  // and a whole one whose CBW signature is wrong.
  auto unserved = bot;
  StoreLe32(unserved.data() + 8, 7);
  rig.Send(kPacketBotRequest, std::vector<uint8_t>(unserved.begin(), unserved.begin() + 30));
  // Offset 28 is the first byte of the CBW, so this breaks its signature while the packet keeps
  // its full length.
  unserved[28] = 'X';
  rig.Send(kPacketBotRequest, unserved);
  // The only well-formed request of this group. A refusal for either malformed packet naming
  // device 7 would come back first and show the not-connected status in place of the
  // invalid-parameter one.
  rig.Send(kPacketBotRequest, bot);
  refusal = rig.Next(kPacketBotResponse);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(LoadLe64(refusal->payload.data()), 33u);
  EXPECT_EQ(LoadLe32(refusal->payload.data() + 16), kStatusInvalidParameter);
  // Without a pusher factory a stream request is dropped: no reader, no answer.
  rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xA, 4, 8));
  rig.Send(kPacketIntStream, std::vector<uint8_t>(19, 0));
  // A fence: once this URB is answered, the packets before it have been handled, so the log lines
  // and the response count below are final.
  auto control = rig.Urb(10, 5, 0, 0, 1, 0);
  EXPECT_EQ(control.ntStatus, kStatusDeviceNotConnected);
  // Logged sizes include the 12-byte packet header: 31 + 12 = 43 here, 30 + 12 = 42 and 60 + 12 =
  // 72 for the BOT requests, 19 + 12 = 31 for the stream request.
  EXPECT_EQ(log.Count("short URB request (43 bytes)"), 1);
  EXPECT_EQ(log.Count("unhandled packet type 15"), 1);
  EXPECT_EQ(log.Count("malformed BOT request (42 bytes)"), 2);
  EXPECT_EQ(log.Count("malformed BOT request (72 bytes)"), 1);
  EXPECT_EQ(log.Count("malformed interrupt stream request (31 bytes)"), 1);
  // Counts every BOT response received, including those already taken. It also covers the short
  // request naming device 1, whose refusal would look just like the valid one's.
  EXPECT_EQ(rig.Count(kPacketBotResponse), 2);
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
  // A stop with the link open departs every device still served; they stay open.
  int departures = 0;
  // Four packets of this type are due, as the arrivals were not read earlier: two arrivals and
  // then two departures. Only a departure is exactly 250 bytes long.
  for (int i = 0; i < 4; ++i) {
    auto p = rig.Next(kPacketDeviceArrival);
    ASSERT_TRUE(p.has_value());
    departures += p->payload.size() == 250;
  }
  EXPECT_EQ(departures, 2);
  EXPECT_TRUE(rig.devices[0].backend->IsOpen());
  EXPECT_TRUE(rig.devices[1].backend->IsOpen());
  EXPECT_EQ(log.Count("stop requested; releasing every device"), 1);
}

TEST(CaptureSession, ControlCommandsReannounceAndEject) {
  Testing::LogCapture log;
  SessionRig rig;
  auto first = rig.Capture(Vendor("0x01100000"));
  auto second = rig.Capture(Vendor("0x01200000"));
  rig.Capture(Vendor("0x01300000"));
  rig.Start();
  // Takes all three arrivals first, so that the next packet of this type can only be the
  // departure.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
  // Unplug device 2: the session releases it and departs it.
  second->Unplug();
  auto gone = rig.Urb(1, 2, 0x81, 2, 1, 8);
  EXPECT_EQ(gone.ntStatus, kStatusDeviceNotConnected);
  auto departure = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(departure.has_value());
  EXPECT_EQ(departure->payload.size(), 250u);
  EXPECT_EQ(LoadLe32(departure->payload.data()), 2u);

  rig.Send(kPacketControl, ControlPayload(kControlReannounce, 0, 0));
  auto answer = rig.Next(kPacketControl);
  ASSERT_TRUE(answer.has_value());
  UsbControl c;
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.command, uint32_t(kControlReannounced));
  // The value is the number of devices announced again: three were captured and one was unplugged,
  // which leaves 2.
  EXPECT_EQ(c.value, 2u);

  rig.Send(kPacketControl, ControlPayload(kControlEjected, 1, 0));
  answer = rig.Next(kPacketControl);
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.command, uint32_t(kControlEjectHandled));
  EXPECT_EQ(c.device, 1u);
  // Value 0 reports that the eject was carried out. The device is closed before the answer goes
  // out, so its state can be checked straight away.
  EXPECT_EQ(c.value, 0u);
  EXPECT_FALSE(rig.devices[0].backend->IsOpen());
  // Device 9 was never captured. The command is still answered, with value 1, so the far side is
  // not left waiting.
  rig.Send(kPacketControl, ControlPayload(kControlEjected, 9, 0));
  answer = rig.Next(kPacketControl);
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.value, 1u);
  rig.Send(kPacketControl, ControlPayload(4, 0, 0));
  rig.Send(kPacketControl, std::vector<uint8_t>(15, 0));

  // Shows that device 3 survives the other two leaving, and also acts as a fence for the unknown
  // command and the 15-byte one, neither of which is answered.
  EXPECT_EQ(rig.Urb(2, 3, 0, 0, 1, 0).ntStatus, 0u); // still served
  EXPECT_EQ(log.Count("device 2 (0x01200000) was unplugged; serving the rest"), 1);
  EXPECT_EQ(log.Count("re-announced 2 device(s) on request"), 1);
  EXPECT_EQ(log.Count("unhandled control command 4"), 1);
  (void)first;
  // Closing the far side ends the session with 0.
  rig.far.Close();
  EXPECT_EQ(rig.Finish(), kSessionLinkGone);
  EXPECT_EQ(log.Count("bridge socket closed"), 1);
}

TEST(CaptureSession, EndsWhenEveryDeviceIsGone) {
  SessionRig rig;
  auto only = rig.Capture(Vendor("0x01100000"));
  rig.Start();
  ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
  only->Unplug();
  EXPECT_EQ(rig.Urb(1, 1, 0x81, 2, 1, 8).ntStatus, kStatusDeviceNotConnected);
  // Losing the last device ends the session without a stop. The departure is sent before the
  // session returns, so it can still be read afterwards.
  EXPECT_EQ(rig.Finish(), kSessionNoDevice);
  auto departure = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(departure.has_value());
  EXPECT_EQ(departure->payload, DeparturePayload(1));
  EXPECT_TRUE(rig.devices[0].released);
}

TEST(CaptureSession, UnreadableDescriptorsReleaseTheDevice) {
  SessionRig rig;
  auto broken = Vendor("0x01100000");
  // Cleared before the capture, so the announcement has no configuration descriptor to read. The
  // device is then released and closed, and as it was the only one, the session ends at once.
  broken->configDescriptor.clear();
  rig.Capture(broken);
  rig.Start();
  EXPECT_EQ(rig.Finish(), kSessionNoDevice);
  EXPECT_TRUE(rig.devices[0].released);
  EXPECT_FALSE(rig.devices[0].backend->IsOpen());
}

// The rig sends nothing after the start, so the 50 ms silence limit runs out and the session ends
// as if the link had closed.
TEST(CaptureSession, SilentFarSideIsDropped) {
  Testing::LogCapture log;
  setenv("QUORVANE_USB_PEER_SILENCE_MS", "50", 1);
  SessionRig rig;
  rig.Capture(Vendor("0x01100000"));
  rig.Start();
  EXPECT_EQ(rig.Finish(), kSessionLinkGone);
  EXPECT_EQ(log.Count("nothing from the far side for 50ms; dropping link"), 1);
}

TEST(CaptureSession, MediumThatStaysNotReadyIsTriedTwentyTimes) {
  Testing::LogCapture log;
  TempImage image(64 * 512);
  FakeBotDisk disk(image.path);
  FakeBotDisk::Script script;
  // Must exceed the 20 tries, or the medium would become ready and the loop would stop early.
  script.notReadyCount = 25;
  disk.SetScript(script);
  Testing::FakeUsbBus bus;
  bus.Add(disk.MakeDevice("0x01200000"));
  auto backend = bus.Factory()();
  ASSERT_TRUE(backend->Open("0x01200000"));
  int pauses = 0;
  // The pause is passed in, so the test counts the waits without spending them: 20 pauses of 100
  // ms would take 2 seconds. There is one after each try, including the last.
  LoadMedium(*backend, [&](uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    ++pauses;
  });
  EXPECT_EQ(disk.TestUnitReadyCount(), 20);
  EXPECT_EQ(pauses, 20);
  // Running out of tries is not treated as an error: loading returns and the log reports 0 ready
  // units.
  EXPECT_EQ(log.Count("mass-storage interface 0: medium loaded, 0 of 1 LUN(s) ready"), 1);

  // A new script replaces the old one, so the not-ready count is gone. A device that stalls the
  // question about its highest LUN is taken to have one, and a refused start does not keep that
  // unit from counting as ready.
  FakeBotDisk::Script refusing;
  refusing.refuseStart = true;
  refusing.unitAttention = true;
  refusing.stallMaxLun = true;
  disk.SetScript(refusing);
  LoadMedium(*backend, [](uint32_t) {});
  EXPECT_EQ(log.Count("medium loaded, 1 of 1 LUN(s) ready (the device refused the load on some)"),
            1);
}

TEST(CaptureSession, StreamRequestsReachThePumpOnlyWhenTheyParse) {
  // Counts opens: the pump logs an open before it calls Open.
  class CountingPusher final : public IInterruptPusher {
  public:
    explicit CountingPusher(std::atomic<int>& opened) : opened_(opened) {}
    void OnRead(uint32_t, uint32_t, const uint8_t*, uint32_t) override {}
    void Open(uint32_t, uint32_t) override { ++opened_; }
    void Credit(uint32_t, uint32_t) override {}
    void Close(uint32_t) override {}

  private:
    // A reference to the test's counter, because the pusher itself belongs to the session and the
    // test has no access to it.
    std::atomic<int>& opened_;
  };
  unsetenv("QUORVANE_USB_INT_PUSH");
  Testing::LogCapture log;
  Testing::FakeHid hid(600000, 8);
  SessionRig rig;
  std::atomic<int> made{0}, opened{0};
  // Counts factory calls separately from opens, so a pusher made for the malformed request would
  // show up even if it were never opened.
  rig.options.services.pushers = [&](uint32_t, uint8_t, auto) {
    ++made;
    return std::make_unique<CountingPusher>(opened);
  };
  rig.Capture(hid.MakeDevice("0x01300000"));
  rig.Start();
  auto arrival = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->payload[23] & 8, 8); // push is offered with a pusher factory
  // An open of 0 bytes per read names device 1 and endpoint 0x81 but does not parse: it is
  // dropped, and the next, valid open is the one that makes the pusher.
  rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xA, 4, 0));
  rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xB, 4, 8));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives up after 10 seconds, so a missing open fails the checks below and does not hang the
  // test. As the log line is written before the open is counted, it is there once this loop sees
  // 1.
  while (opened.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(opened.load(), 1);
  // A 20-byte body plus the 12-byte header. The length is right, so it is the zero read size that
  // gets this request rejected.
  EXPECT_EQ(log.Count("malformed interrupt stream request (32 bytes)"), 1);
  EXPECT_EQ(log.Count("epoch 0000000A"), 0);
  EXPECT_EQ(log.Count("dev=1 interrupt ep=81 pushed, epoch 0000000B, window 4, 8 byte(s) per read"),
            1);
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
}

// Times are passed in as plain numbers, so no waiting is needed. A return counts when the id and
// vendor match, the product differs, and no more than 30000 ms have gone by.
TEST(ReappearWatch, WindowAndProducts) {
  QuorvaneUsbReappearWatch watch;
  watch.Departed("0x01100000", 0x1234, 1, 0);
  uint16_t previous = 0;
  // Same product, then another vendor: both are turned down, and neither uses up the recorded
  // departure, since the calls after them still succeed.
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 1, 30000));
  EXPECT_FALSE(watch.Take("0x01100000", 0x9999, 2, 30000));
  // Restarted only looks: it reports the earlier product, 1, and leaves the entry in place. Take
  // then removes it, which is why the second Take fails.
  EXPECT_TRUE(watch.Restarted("0x01100000", 0x1234, 2, 30000, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(watch.Take("0x01100000", 0x1234, 2, 30000));
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 2, 30000));
  watch.Departed("0x01100000", 0x1234, 1, 0);
  // One millisecond past the window: 30001 - 0 is over 30000, while exactly 30000 was accepted
  // above.
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 2, 30001));
}

} // namespace
} // namespace CaptureSessionTestLocal
} // namespace Quorvane::Usb
