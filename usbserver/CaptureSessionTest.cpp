#include "usbserver/CaptureSession.h"
#include "usbserver/BotEngine.h"
#include "usbserver/InterruptPusher.h"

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

struct Packet {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

// The far side of a session over a connected unix socket, with the session on its own thread.
class SessionRig {
public:
  SessionRig() {
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "10", 1);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.Adopt(fds[0]);
    far.Adopt(fds[1]);
    options.stop = [this] { return stop.load(); };
    options.services.sleepMs = [](uint32_t) {};
  }
  ~SessionRig() {
    Finish();
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
    unsetenv("QUORVANE_USB_HEARTBEAT_MS");
    unsetenv("QUORVANE_USB_PEER_SILENCE_MS");
  }
  std::shared_ptr<FakeUsbDevice> Capture(std::shared_ptr<FakeUsbDevice> d) {
    bus.Add(d);
    CapturedDevice c;
    c.number = uint32_t(devices.size() + 1);
    c.id = d->id;
    c.backend = bus.Factory()();
    EXPECT_TRUE(c.backend->Open(d->id));
    devices.push_back(std::move(c));
    return d;
  }
  void Start() {
    thread = std::thread([this] { result = RunCaptureSession(near, devices, options); });
  }
  int Finish() {
    if (thread.joinable())
      thread.join();
    return result;
  }
  void Send(uint16_t type, const std::vector<uint8_t>& payload) {
    ASSERT_TRUE(far.SendPacket(type, payload.data(), uint32_t(payload.size())));
  }
  // The next packet of the type (others, heartbeats included, are kept in `seen`).
  std::optional<Packet> Next(uint16_t type) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->type == type) {
          Packet p = *it;
          pending.erase(it);
          return p;
        }
      QUORVANE_USB_PACKET_HEADER h;
      Packet p;
      int r = far.RecvPacket(h, p.payload);
      if (r == 2)
        return std::nullopt;
      if (r == 0) {
        p.type = h.type;
        seen.push_back(p);
        pending.push_back(p);
      }
    }
    return std::nullopt;
  }
  UsbUrbResponse Urb(uint64_t id, uint32_t device, uint8_t ep, uint8_t type, uint8_t dir,
                     uint32_t length, std::vector<uint8_t> data = {},
                     const uint8_t* setup = nullptr) {
    const uint8_t none[8] = {};
    Send(kPacketUrbRequest, UrbRequestPayload(id, device, ep, type, dir, length, 5000,
                                              setup ? setup : none, data.data(), data.size()));
    auto p = Next(kPacketUrbResponse);
    UsbUrbResponse r;
    EXPECT_TRUE(p.has_value());
    if (p) {
      EXPECT_TRUE(ParseUrbResponse(p->payload.data(), p->payload.size(), r));
    }
    EXPECT_EQ(r.urbId, id);
    return r;
  }
  int Count(uint16_t type) {
    int n = 0;
    for (auto& p : seen)
      n += p.type == type;
    return n;
  }

  Testing::FakeUsbBus bus;
  std::vector<CapturedDevice> devices;
  BridgeSocketLink near, far;
  SessionOptions options;
  std::atomic<bool> stop{false};
  std::thread thread;
  int result = -1;
  std::vector<Packet> seen, pending;
};

std::shared_ptr<FakeUsbDevice> Vendor(const char* id) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = id;
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x1209, 0x0001);
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor({{255, 0, 0, {{0x81, 2, 512}}}});
  d->serial = "SN-1";
  return d;
}

class TempImage {
public:
  explicit TempImage(size_t bytes) {
    char tmpl[] = "/tmp/qusb-image-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    data.resize(bytes);
    std::mt19937 rng(42);
    for (auto& b : data)
      b = uint8_t(rng());
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
  }
  ~TempImage() { unlink(path.c_str()); }
  std::string path;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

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
  EXPECT_EQ(disk.StartStopCount(), 1); // the medium was loaded before the announcement

  std::vector<uint8_t> read;
  const uint32_t perCommand = 64;
  uint64_t urb = 1;
  for (uint32_t lba = 0; lba < disk.Blocks(); lba += perCommand) {
    auto cbw = BuildCbw(lba + 1, perCommand * 512, 0x80, 0,
                        {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                         uint8_t(lba), 0, 0, uint8_t(perCommand), 0});
    ASSERT_EQ(rig.Urb(urb++, 1, 0x02, 2, 0, 31, cbw).ntStatus, 0u);
    auto data = rig.Urb(urb++, 1, 0x81, 2, 1, perCommand * 512);
    ASSERT_EQ(data.ntStatus, 0u);
    ASSERT_EQ(data.actualLength, perCommand * 512);
    read.insert(read.end(), data.data.begin(), data.data.end());
    auto csw = rig.Urb(urb++, 1, 0x81, 2, 1, 13);
    ASSERT_EQ(csw.actualLength, 13u);
    EXPECT_EQ(csw.data[12], 0);
    EXPECT_EQ(GetU32(csw.data.data() + 4), lba + 1);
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
  FakeBotDisk::Script slow;
  slow.mediaBytesPerMs = 1; // a 64 KiB read would take a minute
  disk.SetScript(slow);
  auto cbw = BuildCbw(1, 65536, 0x80, 0, {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0});
  ASSERT_EQ(rig.Urb(1, 1, 0x02, 2, 0, 31, cbw).ntStatus, 0u);
  const uint8_t none[8] = {};
  rig.Send(kPacketUrbRequest, UrbRequestPayload(2, 1, 0x81, 2, 1, 65536, 0, none));
  while (device->Blocked() < 1)
    std::this_thread::yield();
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
  EXPECT_GE(device->AbortCalls(), 1);
  EXPECT_EQ(device->Blocked(), 0);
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
    EXPECT_EQ(GetU64(hb->payload.data()), expected);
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
  std::vector<uint8_t> bot(60, 0);
  PutU64(bot.data(), 33);
  bot[12] = 0x02;
  bot[13] = 0x81;
  PutU16(bot.data() + 14, 1);
  std::memcpy(bot.data() + 28, cbw.data(), 31);
  PutU32(bot.data() + 8, 7);
  rig.Send(kPacketBotRequest, bot);
  auto refusal = rig.Next(kPacketBotResponse);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(GetU32(refusal->payload.data() + 16), kStatusDeviceNotConnected);
  PutU32(bot.data() + 8, 1);
  rig.Send(kPacketBotRequest, std::vector<uint8_t>(bot.begin(), bot.begin() + 30));
  // Malformed requests naming a device that is not served get no refusal either: a short one,
  // and a whole one whose CBW signature is wrong.
  auto unserved = bot;
  PutU32(unserved.data() + 8, 7);
  rig.Send(kPacketBotRequest, std::vector<uint8_t>(unserved.begin(), unserved.begin() + 30));
  unserved[28] = 'X';
  rig.Send(kPacketBotRequest, unserved);
  rig.Send(kPacketBotRequest, bot);
  refusal = rig.Next(kPacketBotResponse);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(GetU64(refusal->payload.data()), 33u);
  EXPECT_EQ(GetU32(refusal->payload.data() + 16), kStatusInvalidParameter);
  // Without a pusher factory a stream request is dropped: no reader, no answer.
  rig.Send(kPacketIntStream, QuorvaneUsbIntStreamBody(1, 0x81, 1, 0xA, 4, 8));
  rig.Send(kPacketIntStream, std::vector<uint8_t>(19, 0));
  auto control = rig.Urb(10, 5, 0, 0, 1, 0);
  EXPECT_EQ(control.ntStatus, kStatusDeviceNotConnected);
  EXPECT_EQ(log.Count("short URB request (43 bytes)"), 1);
  EXPECT_EQ(log.Count("unhandled packet type 15"), 1);
  EXPECT_EQ(log.Count("malformed BOT request (42 bytes)"), 2);
  EXPECT_EQ(log.Count("malformed BOT request (72 bytes)"), 1);
  EXPECT_EQ(log.Count("malformed interrupt stream request (31 bytes)"), 1);
  EXPECT_EQ(rig.Count(kPacketBotResponse), 2);
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
  // A stop with the link open departs every device still served; they stay open.
  int departures = 0;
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
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(rig.Next(kPacketDeviceArrival).has_value());
  // Unplug device 2: the session releases it and departs it.
  second->Unplug();
  auto gone = rig.Urb(1, 2, 0x81, 2, 1, 8);
  EXPECT_EQ(gone.ntStatus, kStatusDeviceNotConnected);
  auto departure = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(departure.has_value());
  EXPECT_EQ(departure->payload.size(), 250u);
  EXPECT_EQ(GetU32(departure->payload.data()), 2u);

  rig.Send(kPacketControl, ControlPayload(kControlReannounce, 0, 0));
  auto answer = rig.Next(kPacketControl);
  ASSERT_TRUE(answer.has_value());
  UsbControl c;
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.command, uint32_t(kControlReannounced));
  EXPECT_EQ(c.value, 2u);

  rig.Send(kPacketControl, ControlPayload(kControlEjected, 1, 0));
  answer = rig.Next(kPacketControl);
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.command, uint32_t(kControlEjectHandled));
  EXPECT_EQ(c.device, 1u);
  EXPECT_EQ(c.value, 0u);
  EXPECT_FALSE(rig.devices[0].backend->IsOpen());
  rig.Send(kPacketControl, ControlPayload(kControlEjected, 9, 0));
  answer = rig.Next(kPacketControl);
  ASSERT_TRUE(ParseControl(answer->payload.data(), answer->payload.size(), c));
  EXPECT_EQ(c.value, 1u);
  rig.Send(kPacketControl, ControlPayload(4, 0, 0));
  rig.Send(kPacketControl, std::vector<uint8_t>(15, 0));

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
  EXPECT_EQ(rig.Finish(), kSessionNoDevice);
  auto departure = rig.Next(kPacketDeviceArrival);
  ASSERT_TRUE(departure.has_value());
  EXPECT_EQ(departure->payload, DeparturePayload(1));
  EXPECT_TRUE(rig.devices[0].released);
}

TEST(CaptureSession, UnreadableDescriptorsReleaseTheDevice) {
  SessionRig rig;
  auto broken = Vendor("0x01100000");
  broken->configDescriptor.clear();
  rig.Capture(broken);
  rig.Start();
  EXPECT_EQ(rig.Finish(), kSessionNoDevice);
  EXPECT_TRUE(rig.devices[0].released);
  EXPECT_FALSE(rig.devices[0].backend->IsOpen());
}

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
  script.notReadyCount = 25;
  disk.SetScript(script);
  Testing::FakeUsbBus bus;
  bus.Add(disk.MakeDevice("0x01200000"));
  auto backend = bus.Factory()();
  ASSERT_TRUE(backend->Open("0x01200000"));
  int pauses = 0;
  LoadMedium(*backend, [&](uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    ++pauses;
  });
  EXPECT_EQ(disk.TestUnitReadyCount(), 20);
  EXPECT_EQ(pauses, 20);
  EXPECT_EQ(log.Count("mass-storage interface 0: medium loaded, 0 of 1 LUN(s) ready"), 1);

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
    std::atomic<int>& opened_;
  };
  unsetenv("QUORVANE_USB_INT_PUSH");
  Testing::LogCapture log;
  Testing::FakeHid hid(600000, 8);
  SessionRig rig;
  std::atomic<int> made{0}, opened{0};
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
  while (opened.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(log.Count("malformed interrupt stream request (32 bytes)"), 1);
  EXPECT_EQ(log.Count("epoch 0000000A"), 0);
  EXPECT_EQ(log.Count("dev=1 interrupt ep=81 pushed, epoch 0000000B, window 4, 8 byte(s) per read"),
            1);
  rig.stop = true;
  EXPECT_EQ(rig.Finish(), kSessionStopped);
}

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
    EXPECT_EQ(GetU32(b), 1u);
    EXPECT_EQ(b[4], 0x81);
    EXPECT_EQ(p.payload.size(), 28u + GetU32(b + 24));
    return Report{GetU32(b + 8), GetU32(b + 12), GetU32(b + 16),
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
  PutU64(b.data(), urbId);
  PutU32(b.data() + 8, 1);
  b[12] = FakeBotDisk::kBulkOut;
  b[13] = FakeBotDisk::kBulkIn;
  PutU16(b.data() + 14, flags);
  PutU32(b.data() + 16, inLength);
  std::memcpy(b.data() + 28, cbw.data(), 31);
  if (flags & kBotEpoch) {
    b.resize(68);
    PutU64(b.data() + 60, epoch);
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
    EXPECT_EQ(GetU32(ahead.tail.cbw + 4), QuorvaneUsbBotEngine::kFirstTag + i);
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
  PutU32(req.data() + 20, 512);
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
  EXPECT_EQ(GetU32(check.head.csw + 4), 4u);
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
      EXPECT_EQ(GetU32(csw.data.data() + 4), 40u);
      EXPECT_EQ(GetU32(csw.data.data() + 8), 4096u);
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

TEST(ReappearWatch, WindowAndProducts) {
  QuorvaneUsbReappearWatch watch;
  watch.Departed("0x01100000", 0x1234, 1, 0);
  uint16_t previous = 0;
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 1, 30000));
  EXPECT_FALSE(watch.Take("0x01100000", 0x9999, 2, 30000));
  EXPECT_TRUE(watch.Restarted("0x01100000", 0x1234, 2, 30000, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(watch.Take("0x01100000", 0x1234, 2, 30000));
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 2, 30000));
  watch.Departed("0x01100000", 0x1234, 1, 0);
  EXPECT_FALSE(watch.Take("0x01100000", 0x1234, 2, 30001));
}

} // namespace
} // namespace CaptureSessionTestLocal
} // namespace Quorvane::Usb
