/*
 * Runs RunCaptureSession on its own thread against fake devices while the test plays the peer over
 * a socket pair. A test calls Capture for its devices, then Start, exchanges packets through Send,
 * Next or Urb, and collects the exit value with Finish. Packets read while waiting for another
 * type are kept, so the order in which types arrive does not matter to the caller.
 */
#pragma once
// A capture session driven from the far side of a connected unix socket, over fake USB devices,
// and a disk image in a temporary file for it to serve.

#include "usbserver/CaptureSession.h"
#include "usbserver/testing/FakeUsbBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Quorvane::Usb::Testing {

struct Packet {
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

// The far side of a session over a connected unix socket, with the session on its own thread.
class CaptureSessionRig {
public:
  CaptureSessionRig() {
    // The environment belongs to the whole process, so the destructor removes this again for later
    // tests.
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "10", 1);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.Adopt(fds[0]);
    far.Adopt(fds[1]);
    options.stop = [this] { return stop.load(); };
    // Waits inside the session return at once, so tests do not spend real time on them.
    options.services.sleepMs = [](uint32_t) {};
  }
  ~CaptureSessionRig() {
    // The thread uses this object's members, so it must be joined before they are destroyed.
    // Finish does not set stop: the test has to bring the session to its end, or the join waits.
    Finish();
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
    unsetenv("QUORVANE_USB_HEARTBEAT_MS");
    unsetenv("QUORVANE_USB_PEER_SILENCE_MS");
  }
  // Call this before Start: devices is handed to the session thread and has no lock.
  std::shared_ptr<FakeUsbDevice> Capture(std::shared_ptr<FakeUsbDevice> d) {
    bus.Add(d);
    CapturedDevice c;
    // Numbers start at 1, so the first captured device is 1 in requests.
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
  // Can be called repeatedly. The join also makes it sound to read result without a lock; it is -1
  // if no session was started.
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
      // Packets set aside by earlier calls come first, oldest first, before the socket is read
      // again.
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->type == type) {
          Packet p = *it;
          pending.erase(it);
          return p;
        }
      QUORVANE_USB_PACKET_HEADER h;
      Packet p;
      int r = far.RecvPacket(h, p.payload);
      // 2 ends the wait at once; other results besides 0 are retried until the deadline.
      if (r == 2)
        return std::nullopt;
      if (r == 0) {
        p.type = h.type;
        // seen keeps its copy for Count, while the one in pending is removed once a call takes it.
        seen.push_back(p);
        pending.push_back(p);
      }
    }
    return std::nullopt;
  }
  // Sends one request and blocks for the next response of any id, then expects the ids to match,
  // so requests cannot overlap through this helper. Without a setup packet eight zero bytes are
  // sent.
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
  // Counts what Next has already read; packets still waiting in the socket are not included.
  int Count(uint16_t type) {
    int n = 0;
    for (auto& p : seen)
      n += p.type == type;
    return n;
  }

  FakeUsbBus bus;
  std::vector<CapturedDevice> devices;
  BridgeSocketLink near, far;
  SessionOptions options;
  std::atomic<bool> stop{false};
  std::thread thread;
  int result = -1;
  std::vector<Packet> seen, pending;
};

inline std::shared_ptr<FakeUsbDevice> Vendor(const char* id) {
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
    // The fixed seed gives the same image bytes on each run, so a failure can be repeated.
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

} // namespace Quorvane::Usb::Testing
