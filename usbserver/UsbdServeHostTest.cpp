#include "usbserver/UsbdServeHost.h"

#include "usbserver/testing/FakeBotDisk.h"
#include "usbserver/testing/FakeUsbBackend.h"
#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Testing::FakeUsbDevice;

std::shared_ptr<FakeUsbDevice> Vendor(const char* id, uint16_t product = 1) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->id = id;
  d->deviceDescriptor = FakeUsbDevice::DeviceDescriptor(0x1209, product);
  d->configDescriptor = FakeUsbDevice::ConfigDescriptor({{255, 0, 0, {{0x81, 2, 512}}}});
  return d;
}

struct HostRig {
  HostRig() : host(bus.Factory(), {}), core(host, "2026.10.15") {
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "10", 1);
  }
  ~HostRig() {
    core.StopAll();
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
  }
  // A serve with the app's end of a fresh socket pair; the far end is kept in `far`.
  Usbd::Reply Serve(uint64_t peer, std::vector<std::string> ids, int fd = -2) {
    SocketHandoff handoff;
    if (fd == -2) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      far.Adopt(fds[0]);
      fd = fds[1];
    }
    handoff.fd = fd;
    Usbd::Request request;
    request.op = "serve";
    request.devicesGiven = true;
    request.devices = std::move(ids);
    Usbd::Reply reply;
    core.Handle(peer, request, &handoff, reply);
    if (handoff.fd >= 0 && !handoff.adopted)
      close(handoff.fd);
    return reply;
  }

  Testing::FakeUsbBus bus;
  UsbdServeHost host;
  Usbd::Core core;
  BridgeSocketLink far;
};

TEST(UsbdServeHost, ServesOnTheHandedSocketAndReleasesOnStop) {
  Testing::LogCapture log;
  HostRig rig;
  rig.bus.Add(Vendor("0x01100000"));
  auto held = rig.bus.Add(Vendor("0x01200000"));
  held->exclusive = true;
  held->heldBy = "held by another driver";
  rig.bus.Add(Vendor("0x01300000"));
  auto reply = rig.Serve(1, {"0x01100000", "0x01200000", "0x09900000", "0x01300000"});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.served, (std::vector<std::string>{"0x01100000", "0x01300000"}));
  ASSERT_EQ(reply.refused.size(), 2u);
  EXPECT_EQ(reply.refused[0].reason, "held by another driver");
  EXPECT_EQ(reply.refused[1].reason, "not connected"); // the back-end's own text
  // Wire ids 1 and 2 in request order, announced on the app's end.
  EXPECT_EQ(log.Count("device 1 is 0x01100000"), 1);
  EXPECT_EQ(log.Count("device 2 is 0x01300000"), 1);
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  int arrivals = 0;
  for (int i = 0; i < 200 && arrivals < 2; ++i)
    if (rig.far.RecvPacket(h, payload) == 0 && h.type == kPacketDeviceArrival)
      ++arrivals;
  EXPECT_EQ(arrivals, 2);
  EXPECT_EQ(rig.core.Owner(), 1u);

  // Another peer is busy; the owner's connection ending releases both devices.
  EXPECT_EQ(rig.Serve(2, {"0x01100000"}).code, 3);
  rig.core.PeerGone(1);
  EXPECT_EQ(rig.core.Owner(), 0u);
  EXPECT_EQ(log.Count("device 1 (0x01100000) released"), 1);
  EXPECT_EQ(log.Count("device 2 (0x01300000) released"), 1);
  EXPECT_EQ(log.Count("session ended: "), 1);
}

TEST(UsbdServeHost, DescriptorProblems) {
  Testing::LogCapture log;
  HostRig rig;
  rig.bus.Add(Vendor("0x01100000"));
  // No descriptor: nothing is captured and the request still reaches the host.
  auto reply = rig.Serve(1, {"0x01100000"}, -1);
  EXPECT_EQ(reply.code, 1);
  EXPECT_EQ(reply.error, "fd missing");
  EXPECT_TRUE(reply.hasServe);
  // A pipe is no socket: the captured device is let go again.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  reply = rig.Serve(1, {"0x01100000"}, pipeFds[0]);
  EXPECT_EQ(reply.code, 1);
  EXPECT_EQ(reply.error, "socket unusable");
  EXPECT_TRUE(reply.served.empty());
  EXPECT_EQ(fcntl(pipeFds[0], F_GETFD), -1); // taken over and closed
  close(pipeFds[1]);
  EXPECT_EQ(rig.core.Owner(), 0u);
  // A datagram socket is refused the same way.
  int dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  EXPECT_EQ(rig.Serve(1, {"0x01100000"}, dgram[0]).error, "socket unusable");
  close(dgram[1]);
  // Every device refused: code 2 and the app's end reads end-of-file.
  reply = rig.Serve(1, {"0x07700000"});
  EXPECT_EQ(reply.code, 2);
  ASSERT_EQ(reply.refused.size(), 1u);
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  int r = 0;
  for (int i = 0; i < 200 && (r = rig.far.RecvPacket(h, payload)) != 2; ++i) {
  }
  EXPECT_EQ(r, 2);
  // The device is free again after all that.
  reply = rig.Serve(1, {"0x01100000"});
  EXPECT_TRUE(reply.ok);
}

} // namespace
} // namespace Quorvane::Usb
