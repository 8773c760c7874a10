// The libusb back-ends against devices emulated by umockdev: sysfs records plus an in-process
// usbdevfs ioctl handler. The program must run with umockdev's preload library (and, under
// AddressSanitizer, libasan before it); CTest sets that up.
#include "usbserver/linux/LinuxBackends.h"

#include "usbserver/DeviceRules.h"
#include "usbserver/testing/LogCapture.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <umockdev.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

// Bus 1, device 2. The ioctl handler is attached to this path, so the BUSNUM, DEVNUM and DEVNAME
// of the record in SetUp have to agree with it.
constexpr const char* kNode = "/dev/bus/usb/001/002";

// What the emulated device does with each usbdevfs request, and what it was asked.
class EmulatedDevice {
public:
  // Handle holds it for a whole request, so Submit and Reap run under it and must not lock it
  // again.
  std::mutex mutex; // leaf lock
  // Interface 0 starts out bound, in step with the driver link in the sysfs record. While an entry
  // is here, a claim of that interface fails with EBUSY.
  std::map<unsigned, std::string> drivers = {{0, "usb-storage"}};
  std::vector<int> disconnects, connects, claims, clearHalts, configurations;
  std::vector<std::pair<unsigned, unsigned>> setInterfaces;
  // Good for one transfer: Submit clears it when it answers with the stall.
  bool stallNextOut = false;
  bool unplugged = false;
  bool failSetInterface = false;

  // Counts the transfers the device is sitting on. Those already finished but not yet reaped are
  // in done_ and do not count, so a test can wait here until a read has really arrived.
  size_t Flying() {
    std::lock_guard<std::mutex> lock(mutex);
    return flying_.size();
  }

  // The signal's user data is the EmulatedDevice given to g_signal_connect. Handle's result goes
  // back as the signal's: TRUE for a request that was answered, FALSE for one this device does not
  // know.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmulatedDevice*>(self)->Handle(client);
  }

private:
  // A finished transfer waiting for Reap. It keeps the reference to the URB that Submit resolved,
  // and the bytes that are copied into the client's buffer only when the URB is reaped.
  struct Done {
    UMockdevIoctlData* urb;
    int status;
    int actual;
    std::vector<uint8_t> data;
  };
  std::set<unsigned> held_; // interfaces claimed through usbfs now
  std::vector<UMockdevIoctlData*> flying_;
  std::vector<Done> done_;

  // The argument of a request that points at a T.
  template <typename T> static T Pointed(UMockdevIoctlData* arg) {
    // arg holds the address the client passed; resolving it gives the bytes behind that address as
    // a new reference, which is dropped once they are copied out.
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    T value;
    std::memcpy(&value, d->data, sizeof(T));
    umockdev_ioctl_data_unref(d);
    return value;
  }

  static void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(mutex);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // libusb asks for these when it opens the device. With no packet size limit it sends a bulk
      // transfer as one URB instead of splitting it, which lets Submit answer each URB as a
      // complete transfer.
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      *reinterpret_cast<uint32_t*>(d->data) =
          USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_data_unref(d);
      Complete(client, 0);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      auto it = drivers.find(g->interface);
      if (it == drivers.end()) {
        // The kernel's answer for an interface without a driver. libusb takes it as "no driver
        // active", not as a failure.
        Complete(client, -1, ENODATA);
      } else {
        std::snprintf(g->driver, sizeof g->driver, "%s", it->second.c_str());
        Complete(client, 0);
      }
      umockdev_ioctl_data_unref(d);
      return TRUE;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
      // USBDEVFS_IOCTL carries a second request code meant for one interface. Detaching removes
      // the entry from drivers, which is what lets a later claim succeed; attaching puts it back,
      // so a claim would fail again.
      if (unsigned(c->ioctl_code) == USBDEVFS_DISCONNECT) {
        disconnects.push_back(c->ifno);
        drivers.erase(unsigned(c->ifno));
      } else if (unsigned(c->ioctl_code) == USBDEVFS_CONNECT) {
        connects.push_back(c->ifno);
        drivers[unsigned(c->ifno)] = "usb-storage";
      }
      umockdev_ioctl_data_unref(d);
      Complete(client, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE: {
      unsigned n = Pointed<unsigned>(arg);
      // A claim is recorded only when it succeeds, so a test that finds interface 0 in claims also
      // knows its driver was detached first.
      if (drivers.count(n)) {
        Complete(client, -1, EBUSY);
      } else {
        claims.push_back(int(n));
        held_.insert(n);
        Complete(client, 0);
      }
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT:
      clearHalts.push_back(int(Pointed<unsigned>(arg)));
      Complete(client, 0);
      return TRUE;
    case USBDEVFS_SETINTERFACE: {
      auto s = Pointed<usbdevfs_setinterface>(arg);
      setInterfaces.emplace_back(s.interface, s.altsetting);
      if (failSetInterface)
        Complete(client, -1, EPROTO);
      else
        Complete(client, 0);
      return TRUE;
    }
    case USBDEVFS_SETCONFIGURATION:
      // As the kernel: no configuration change while any interface is claimed, by usbfs or by
      // a driver. The new configuration's interfaces start without drivers here.
      if (!held_.empty() || !drivers.empty()) {
        Complete(client, -1, EBUSY);
        return TRUE;
      }
      configurations.push_back(int(Pointed<unsigned>(arg)));
      Complete(client, 0);
      return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
      held_.erase(Pointed<unsigned>(arg));
      Complete(client, 0);
      return TRUE;
    case USBDEVFS_RESET:
    case USBDEVFS_RESETEP:
      Complete(client, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB:
      return Submit(client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return Reap(client, arg);
    case USBDEVFS_DISCARDURB: {
      // Here the argument is the URB's address itself, not a pointer to a structure, so it is
      // compared with the address each waiting URB has in the client.
      void* target = *reinterpret_cast<void**>(arg->data);
      for (auto it = flying_.begin(); it != flying_.end(); ++it) {
        if ((*it)->client_addr == gulong(target)) {
          // Discarding does not end the transfer at once: the URB moves to done_ with -ENOENT, and
          // libusb reports the transfer as cancelled when it reaps it.
          done_.push_back({*it, -ENOENT, 0, {}});
          flying_.erase(it);
          Complete(client, 0);
          return TRUE;
        }
      }
      // The URB is not waiting any more, for example because it finished just before. libusb then
      // expects to find it by reaping.
      Complete(client, -1, EINVAL);
      return TRUE;
    }
    default:
      return FALSE;
    }
  }

  // Decides a transfer's outcome on submission. Control, bulk IN and endpoint 0x02 transfers go
  // straight to done_ for the next reap; the rest stay in flying_ until they are discarded.
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (unplugged) {
      Complete(client, -1, ENODEV);
      return TRUE;
    }
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    Done done{urbData, 0, 0, {}};
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      const auto* setup = static_cast<const uint8_t*>(urb->buffer);
      // Bit 7 of the request type means device to host. Each such request gets the same three
      // bytes, whatever length it asked for; a host-to-device request succeeds with no data.
      if (setup[0] & 0x80) {
        done.data = {'a', 'b', 'c'};
        done.actual = 3;
      }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && (urb->endpoint & 0x80)) {
      // A recognisable pattern over the full requested length: byte 3 is 21, and byte 37 is 259,
      // which wraps to 3.
      done.data.resize(size_t(urb->buffer_length));
      for (size_t i = 0; i < done.data.size(); ++i)
        done.data[i] = uint8_t(i * 7);
      done.actual = urb->buffer_length;
    } else if (urb->endpoint == 0x02) {
      if (stallNextOut) {
        stallNextOut = false;
        done.status = -EPIPE;
      } else {
        done.actual = urb->buffer_length;
      }
    } else {
      // Interrupt OUT transfers to endpoint 0x05 end up here too, which is how a test gets a write
      // the device never takes. The list keeps the URB's reference, so it is not dropped on this
      // path.
      flying_.push_back(urbData); // an interrupt read that no report answers
      Complete(client, 0);
      return TRUE;
    }
    done_.push_back(std::move(done));
    Complete(client, 0);
    return TRUE;
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Results already queued are handed out even after an unplug. Only an empty queue gives ENODEV
    // then, or EAGAIN while the device is there, which tells libusb to stop reaping for now.
    if (done_.empty()) {
      Complete(client, -1, unplugged ? ENODEV : EAGAIN);
      return TRUE;
    }
    Done d = std::move(done_.front());
    done_.erase(done_.begin());
    auto* urb = reinterpret_cast<usbdevfs_urb*>(d.urb->data);
    urb->status = d.status;
    urb->actual_length = d.actual;
    if (!d.data.empty()) {
      // Same address space: the client's buffer is written where it is.
      uint8_t* target = static_cast<uint8_t*>(urb->buffer);
      // A control URB's buffer begins with the 8-byte setup packet and the data follows it, so 'a'
      // lands at offset 8. Without the step the answer would overwrite the setup.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        target += 8;
      std::memcpy(target, d.data.data(), d.data.size());
    }
    // The client passes the address of a pointer and expects the URB's address in it. The URB's
    // reference is dropped only after the slot has been pointed at it.
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    umockdev_ioctl_data_set_ptr(slot, 0, d.urb);
    umockdev_ioctl_data_unref(slot);
    umockdev_ioctl_data_unref(d.urb);
    Complete(client, 0);
    return TRUE;
  }
};

// Two digits for each byte, leading zero included (10 becomes "0a"), as the record's H: lines
// need; b has room for them and the terminator.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

std::vector<uint8_t> Descriptors() {
  std::vector<uint8_t> d = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
  std::vector<uint8_t> c = {9, 2, 0,    0, 2, 1, 0, 0x80, 50, 9,    4, 0, 0,    2, 8, 6, 0x50, 0,
                            7, 5, 0x81, 2, 0, 2, 0, 7,    5,  0x02, 2, 0, 2,    0, 9, 4, 1,    0,
                            2, 3, 0,    0, 0, 7, 5, 0x83, 3,  8,    0, 4, 7,    5, 5, 3, 8,    0,
                            4, 9, 4,    1, 1, 1, 3, 0,    0,  0,    7, 5, 0x84, 3, 8, 0, 4};
  // The total length is filled in from the actual size. Only its low byte is written and the high
  // byte stays 0, so the configuration has to stay below 256 bytes.
  c[2] = uint8_t(c.size());
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

class LibusbBackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* preload = getenv("LD_PRELOAD");
    // The check comes before anything is created, so on a skipped run testbed_ and handler_ are
    // still null when TearDown runs.
    if (!preload || !strstr(preload, "libumockdev-preload"))
      GTEST_SKIP() << "run under umockdev's preload library";
    testbed_ = umockdev_testbed_new();
    handler_ = umockdev_ioctl_base_new();
    // The handler keeps a plain pointer to device_. That holds because TearDown drops the handler
    // before the fixture's members are destroyed.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(EmulatedDevice::OnIoctl), &device_);
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, kNode, handler_, nullptr));
    // Each A: value ends in an escaped \n, the newline a sysfs attribute carries, and then a real
    // one that ends the record line. Only interface 0 has a record of its own, with its driver;
    // interface 1 has none and so counts as unbound.
    std::string record = "P: /devices/pci0000:00/usb1/1-2\n"
                         "N: bus/usb/001/002\n"
                         "E: SUBSYSTEM=usb\n"
                         "E: DEVTYPE=usb_device\n"
                         "E: DRIVER=usb\n"
                         "E: BUSNUM=001\n"
                         "E: DEVNUM=002\n"
                         "E: DEVNAME=/dev/bus/usb/001/002\n"
                         "A: busnum=1\\n\n"
                         "A: devnum=2\\n\n"
                         "A: bConfigurationValue=1\\n\n"
                         "A: speed=480\\n\n"
                         "A: removable=removable\\n\n"
                         "A: manufacturer=Acme\\n\n"
                         "A: product=Gadget\\n\n"
                         "A: serial=ABC123\\n\n"
                         "H: descriptors=" +
                         Hex(Descriptors()) +
                         "\n\n"
                         "P: /devices/pci0000:00/usb1/1-2/1-2:1.0\n"
                         "E: SUBSYSTEM=usb\n"
                         "E: DEVTYPE=usb_interface\n"
                         "E: DRIVER=usb-storage\n"
                         "A: bInterfaceNumber=00\\n\n"
                         "L: driver=../../../../../bus/usb/drivers/usb-storage\n";
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
        << (error ? error->message : "");
  }
  void TearDown() override {
    if (handler_)
      g_object_unref(handler_);
    if (testbed_)
      g_object_unref(testbed_);
  }
  // Returns only the status. Whatever data the back-end left goes to in, on failure as well, so a
  // caller can check that a refused transfer produced none.
  uint32_t Run(IUsbBackend& b, UsbTransfer t, std::vector<uint8_t> out = {},
               std::vector<uint8_t>* in = nullptr) {
    uint32_t status = 0, actual = 0;
    std::vector<uint8_t> data;
    b.SubmitUrb(t, out.data(), uint32_t(out.size()), status, actual, data);
    if (in)
      *in = data;
    return status;
  }

  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  EmulatedDevice device_;
  Testing::LogCapture log_;
};

TEST_F(LibusbBackendTest, EnumeratesWithoutOpening) {
  LibusbBackend user;
  std::vector<UsbDeviceEntry> list;
  ASSERT_TRUE(user.Enumerate(list));
  ASSERT_EQ(list.size(), 1u);
  // The bus is in the top byte and the port in the hex digit after it: 1-2 gives 0x01200000, and
  // 1-3 further down gives 0x01300000.
  EXPECT_EQ(list[0].id, "0x01200000");
  EXPECT_EQ(list[0].description, "Acme Gadget");
  // The record's speed=480 comes out as 3; the 12 used in a later test comes out as 2.
  EXPECT_EQ(list[0].speed, 3);
  EXPECT_EQ(list[0].vendorId, 0x1234);
  EXPECT_TRUE(list[0].hid);
  EXPECT_FALSE(list[0].capturable);
  EXPECT_EQ(list[0].reason, "held by driver usb-storage (interface 0)");
  // The same device seen by the capturing back-end: the bound driver is no longer an obstacle but
  // something to take over. The empty claims at the end show that neither listing claimed an
  // interface.
  LibusbCaptureBackend root;
  list.clear();
  ASSERT_TRUE(root.Enumerate(list));
  EXPECT_TRUE(list[0].capturable);
  EXPECT_TRUE(list[0].takeover);
  EXPECT_STREQ(root.PlatformName(), "linux-libusb-capture");
  EXPECT_TRUE(device_.claims.empty());
}

TEST_F(LibusbBackendTest, UserBackendRefusesADriverBoundDevice) {
  LibusbBackend user;
  EXPECT_FALSE(user.Open("0x01200000"));
  EXPECT_TRUE(user.LastOpenRefusedExclusive());
  EXPECT_EQ(user.LastOpenRefusedBy(), "held by driver usb-storage (interface 0)");
  EXPECT_FALSE(user.IsOpen());
  EXPECT_FALSE(user.Open("0xzz"));
  EXPECT_EQ(log_.Count("'0xzz' is not a device id; take one from --enumerate"), 1);
  // Well formed, but nothing is on that port. The text of the earlier refusal must be replaced,
  // not kept.
  EXPECT_FALSE(user.Open("0x01900000"));
  EXPECT_EQ(log_.Count("device 0x01900000 is not on the bus"), 1);
  EXPECT_EQ(user.LastOpenRefusedBy(), "not connected");
}

TEST_F(LibusbBackendTest, CaptureDetachesTransfersAndGivesTheDeviceBack) {
  LibusbCaptureBackend root;
  ASSERT_TRUE(root.Open("0x01200000"));
  // Only interface 0 had a driver to detach, yet both interfaces are claimed.
  EXPECT_EQ(device_.disconnects, std::vector<int>{0});
  EXPECT_EQ(device_.claims, (std::vector<int>{0, 1}));
  EXPECT_EQ(log_.Count("device 1-2 taken from the system: was held by driver usb-storage"), 1);
  uint8_t speed = 0;
  std::vector<uint8_t> dd, cd;
  ASSERT_TRUE(root.GetDeviceInfo(speed, dd, cd));
  EXPECT_EQ(speed, 3);
  EXPECT_EQ(dd.size(), 18u);
  // The configuration comes back whole: all the bytes that follow the 18 of the device descriptor.
  EXPECT_EQ(cd.size(), Descriptors().size() - 18);
  std::string serial;
  EXPECT_TRUE(root.GetSerial(serial));
  EXPECT_EQ(serial, "ABC123");

  // The fields in order are endpoint, transfer type (0 control, 1 isochronous, 2 bulk, 3
  // interrupt), direction (1 for IN), length, time-out in milliseconds and the control setup
  // packet.
  UsbTransfer bulkIn{0x81, 2, 1, 512, 1000, {}};
  std::vector<uint8_t> in;
  EXPECT_EQ(Run(root, bulkIn, {}, &in), kUrbSuccess);
  ASSERT_EQ(in.size(), 512u);
  EXPECT_EQ(in[3], 21);

  // Asks for 16 bytes and gets 3. A short answer is a success, and the data is cut to what
  // arrived.
  UsbTransfer vendorIn{0, 0, 1, 16, 1000, {0xC0, 0x01, 0, 0, 0, 0, 16, 0}};
  EXPECT_EQ(Run(root, vendorIn, {}, &in), kUrbSuccess);
  EXPECT_EQ(in, (std::vector<uint8_t>{'a', 'b', 'c'}));

  device_.stallNextOut = true;
  UsbTransfer bulkOut{0x02, 2, 0, 31, 1000, {}};
  EXPECT_EQ(Run(root, bulkOut, std::vector<uint8_t>(31, 1)), kUrbStall);
  // The back-end clears the halt by itself after a stall. This check is what proves it, since the
  // emulated stall is gone after one transfer and the next write would succeed anyway.
  EXPECT_EQ(device_.clearHalts, std::vector<int>{0x02});
  EXPECT_EQ(Run(root, bulkOut, std::vector<uint8_t>(31, 1)), kUrbSuccess);

  // A direction that contradicts the endpoint address never reaches the device: libusb would
  // move the data the endpoint's way (zeros out for an "IN" on 0x02, a read for an "OUT").
  UsbTransfer inOnOut{0x02, 2, 1, 31, 1000, {}};
  EXPECT_EQ(Run(root, inOnOut, {}, &in), kUrbFailed);
  EXPECT_TRUE(in.empty());
  UsbTransfer outOnIn{0x81, 2, 0, 4, 1000, {}};
  EXPECT_EQ(Run(root, outOnIn, std::vector<uint8_t>(4, 9), &in), kUrbFailed);
  EXPECT_TRUE(in.empty());
  // Nor does a control transfer longer than wLength can say: it would go out as a read of none.
  UsbTransfer tooLong{0, 0, 1, 65536, 1000, {0xC0, 0x01, 0, 0, 0, 0, 0xFF, 0xFF}};
  EXPECT_EQ(Run(root, tooLong, {}, &in), kUrbFailed);
  EXPECT_TRUE(in.empty());

  // 0x84 belongs to alternate setting 1 of interface 1, while setting 0 is still in force. The
  // refusal therefore has to come from the back-end's own view of the pipes.
  UsbTransfer unknownPipe{0x84, 3, 1, 8, 0, {}};
  EXPECT_EQ(Run(root, unknownPipe), kUrbFailed);
  EXPECT_EQ(log_.Count("no pipe for endpoint 0x84"), 1);
  // Request 11 is SET_INTERFACE, with the alternate setting in the value and the interface in the
  // index, both 1 here. It has to succeed for the later read on 0x84 to find a pipe.
  UsbTransfer setInterface{0, 0, 0, 0, 1000, {0x01, 11, 1, 0, 1, 0, 0, 0}};
  EXPECT_EQ(Run(root, setInterface), kUrbSuccess);
  EXPECT_EQ(device_.setInterfaces, (std::vector<std::pair<unsigned, unsigned>>{{1u, 1u}}));
  // Request 9 is SET_CONFIGURATION. Choosing the configuration already in force succeeds and
  // choosing one the device lacks fails, and the empty configurations shows that neither was
  // passed on to the device.
  UsbTransfer sameConfig{0, 0, 0, 0, 1000, {0x00, 9, 1, 0, 0, 0, 0, 0}};
  EXPECT_EQ(Run(root, sameConfig), kUrbSuccess);
  UsbTransfer missingConfig{0, 0, 0, 0, 1000, {0x00, 9, 2, 0, 0, 0, 0, 0}};
  EXPECT_EQ(Run(root, missingConfig), kUrbFailed);
  EXPECT_TRUE(device_.configurations.empty());
  UsbTransfer iso{0x85, 1, 1, 8, 0, {}};
  EXPECT_EQ(Run(root, iso), kUrbNotSupported);

  // An interrupt read that nothing answers is given up by AbortAll; the device stays open.
  std::atomic<uint32_t> status{0};
  std::thread reader([&] { status = Run(root, UsbTransfer{0x84, 3, 1, 8, 1000, {}}); });
  // Abort until the read, once it sits in the device, is given up.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       status == 0 && std::chrono::steady_clock::now() < end;) {
    root.AbortAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(status, kUrbAborted);
  EXPECT_TRUE(root.IsOpen());

  root.Close();
  // Only the driver that was detached at Open is attached again; interface 1 had none.
  EXPECT_EQ(device_.connects, std::vector<int>{0});
  EXPECT_FALSE(root.IsOpen());
}

TEST_F(LibusbBackendTest, HubsAndBuiltInDevicesAreNeverOpened) {
  // Builds a device that differs from the fixture's in its class byte and its removable attribute.
  // No ioctl handler is attached for these nodes, so the refusals rest on sysfs data alone.
  auto record = [](const char* name, int devnum, uint8_t cls, const char* removable) {
    std::vector<uint8_t> d = Descriptors();
    d[4] = cls;
    char text[2048];
    // The descriptors take two characters per byte; a longer table would have to fit in text as
    // well, or snprintf would cut the record short.
    std::snprintf(text, sizeof text,
                  "P: /devices/pci0000:00/usb1/%s\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\n"
                  "A: speed=12\\n\nA: removable=%s\\n\nH: descriptors=%s\n",
                  name, devnum, devnum, devnum, devnum, removable, Hex(d).c_str());
    return std::string(text);
  };
  std::string records = record("1-3", 3, 9, "removable") + "\n" + record("1-4", 4, 0, "fixed");
  ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, records.c_str(), nullptr));
  LibusbCaptureBackend root;
  std::vector<UsbDeviceEntry> list;
  ASSERT_TRUE(root.Enumerate(list));
  // The fixture's own device 1-2 is still there as the first entry, so the hub and the fixed
  // device are entries 1 and 2.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, "0x01300000");
  EXPECT_EQ(list[1].reason, "hub");
  EXPECT_EQ(list[1].speed, 2);
  EXPECT_EQ(list[2].reason, "built-in device");
  EXPECT_TRUE(list[2].builtin);
  EXPECT_FALSE(root.Open("0x01300000"));
  EXPECT_EQ(root.LastOpenRefusedBy(), "hub");
  EXPECT_FALSE(root.Open("0x01400000"));
  EXPECT_EQ(root.LastOpenRefusedBy(), "built-in device");
  EXPECT_FALSE(root.LastOpenRefusedExclusive());
  EXPECT_EQ(log_.Count("device 0x01400000 is built in; it is never captured"), 1);
}

TEST_F(LibusbBackendTest, RootFollowsAGuestConfigurationChange) {
  // A second configuration: one vendor interface with a bulk IN endpoint 0x86.
  std::vector<uint8_t> raw = Descriptors();
  // The second configuration is appended right behind the first, and this count has to match. The
  // attribute is replaced before Open, so the back-end starts out knowing both.
  raw[17] = 2; // bNumConfigurations
  std::vector<uint8_t> second = {9, 2,   25, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0,
                                 1, 255, 0,  0, 0, 7, 5, 0x86, 2,  0, 2, 0};
  raw.insert(raw.end(), second.begin(), second.end());
  umockdev_testbed_set_attribute_binary(testbed_, "/sys/devices/pci0000:00/usb1/1-2", "descriptors",
                                        raw.data(), int(raw.size()));
  LibusbCaptureBackend root;
  ASSERT_TRUE(root.Open("0x01200000"));
  UsbTransfer toSecond{0, 0, 0, 0, 1000, {0x00, 9, 2, 0, 0, 0, 0, 0}};
  // The emulated device refuses the change while an interface is claimed or has a driver. Success
  // therefore means both claims were released first and usb-storage was not attached again.
  EXPECT_EQ(Run(root, toSecond), kUrbSuccess);
  EXPECT_EQ(device_.configurations, std::vector<int>{2});
  // The system's driver is not handed the device in between: it would hold the interface and
  // the change would be refused.
  EXPECT_TRUE(device_.connects.empty());
  EXPECT_EQ(log_.Count("guest selects configuration 2 (was 1)"), 1);
  uint8_t speed = 0;
  std::vector<uint8_t> dd, cd;
  ASSERT_TRUE(root.GetDeviceInfo(speed, dd, cd));
  EXPECT_EQ(cd, second);
  std::vector<uint8_t> in;
  EXPECT_EQ(Run(root, UsbTransfer{0x86, 2, 1, 64, 1000, {}}, {}, &in), kUrbSuccess);
  EXPECT_EQ(in.size(), 64u);
  // The emulated device would answer a bulk read on any IN endpoint, so this failure shows that
  // the back-end itself dropped the old configuration's pipes.
  EXPECT_EQ(Run(root, UsbTransfer{0x81, 2, 1, 64, 1000, {}}), kUrbFailed); // gone with config 1
  root.Close();
  // The driver taken at Open is given back at Close.
  EXPECT_EQ(device_.disconnects, std::vector<int>{0});
  EXPECT_EQ(device_.connects, std::vector<int>{0});
}

// A guest switching an interface's alternate setting: the interface's read still in the device
// is given up first, and the pipes follow the setting in force whether or not the switch worked.
TEST_F(LibusbBackendTest, SetInterfaceGivesUpPendingReadsAndFollowsTheSettingInForce) {
  LibusbCaptureBackend root;
  ASSERT_TRUE(root.Open("0x01200000"));
  const UsbTransfer toAlternate1{0, 0, 0, 0, 1000, {0x01, 11, 1, 0, 1, 0, 0, 0}};
  const UsbTransfer readAlt0{0x83, 3, 1, 8, 1000, {}}, readAlt1{0x84, 3, 1, 8, 1000, {}};
  // The refused switch has to come first: it leaves setting 0 in force, so the second round can
  // start its read on 0x83 again.
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "switch refused" : "switch done");
    std::atomic<uint32_t> status{0};
    std::thread reader([&] { status = Run(root, readAlt0); });
    // Switching earlier could overtake the read before it is in the device. The status check ends
    // the wait if the read fails at once instead of arriving.
    while (device_.Flying() == 0 && status == 0)
      std::this_thread::yield();
    device_.failSetInterface = fails;
    EXPECT_EQ(Run(root, toAlternate1) == kUrbSuccess, !fails);
    reader.join();
    EXPECT_EQ(status, kUrbAborted);
    if (fails) { // still alternate 0: its endpoint is there, the other is not
      EXPECT_EQ(Run(root, readAlt1), kUrbFailed);
      EXPECT_EQ(log_.Count("no pipe for endpoint 0x84"), 1);
    }
  }
  std::atomic<uint32_t> status{0};
  std::thread reader([&] { status = Run(root, readAlt1); });
  while (device_.Flying() == 0 && status == 0)
    std::this_thread::yield();
  root.AbortAll();
  reader.join();
  EXPECT_EQ(status, kUrbAborted); // reached the device: 0x84 is a pipe now
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Run(root, readAlt0), kUrbFailed);
  EXPECT_EQ(log_.Count("no pipe for endpoint 0x83"), 1); // once, however often asked
  root.Close();
}

// Waits up to `within` for a transfer started on another thread to end by itself; one that is
// still running then (held in the device) is aborted so the test can go on. A transfer that must
// end is given a bound generous for a loaded machine under the sanitizers.
bool EndsByItself(IUsbBackend& backend, std::atomic<bool>& done, std::thread& thread,
                  std::chrono::seconds within = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before AbortAll, because the abort makes a held transfer end and set done as well. After
  // the join the caller can read the transfer's status.
  const bool ended = done;
  backend.AbortAll();
  thread.join();
  return ended;
}

// A guest's SET_INTERFACE that comes while another transfer of the interface is on its way to the
// device: the transfer finds the setting in force, never the pipe of the one it replaced.
TEST_F(LibusbBackendTest, ATransferOvertakenBySetInterfaceUsesTheSettingInForce) {
  const UsbTransfer toAlternate1{0, 0, 0, 0, 1000, {0x01, 11, 1, 0, 1, 0, 0, 0}};
  LibusbBackend* backend = nullptr;
  LibusbOptions options;
  options.capture = true;
  std::atomic<int> overtaken{0};
  // The switch runs from inside the hook, on the reader's thread, just before its own transfer is
  // submitted. The switch passes through the hook too, but on endpoint 0, and the counter keeps it
  // to one.
  options.beforeSubmit = [&](const UsbTransfer& t) {
    if (t.endpoint == 0x83 && overtaken++ == 0) {
      EXPECT_EQ(Run(*backend, toAlternate1), kUrbSuccess);
    }
  };
  LibusbBackend root(options);
  // The options have to exist before the back-end does, so the hook reaches it through this
  // pointer, which must be set before the first transfer.
  backend = &root;
  ASSERT_TRUE(root.Open("0x01200000"));
  std::atomic<uint32_t> status{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    status = Run(root, UsbTransfer{0x83, 3, 1, 8, 1000, {}});
    done = true;
  });
  EXPECT_TRUE(EndsByItself(root, done, reader)) << "the read reached the replaced setting's pipe";
  // Failed and not aborted: the read was turned away before submission, and the empty device below
  // confirms it.
  EXPECT_EQ(status, kUrbFailed);
  EXPECT_EQ(device_.Flying(), 0u);
  EXPECT_EQ(device_.setInterfaces, (std::vector<std::pair<unsigned, unsigned>>{{1, 1}}));
  EXPECT_EQ(log_.Count("no pipe for endpoint 0x83"), 1);
  root.Close();
}

// An interrupt IN read waits for the device without limit, but an interrupt OUT transfer the
// device never takes ends with its own time-out.
TEST_F(LibusbBackendTest, InterruptOutTransfersEndWithTheirTimeOut) {
  LibusbCaptureBackend root;
  ASSERT_TRUE(root.Open("0x01200000"));
  std::atomic<uint32_t> status{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The emulated device holds this write for good, so only the 100 ms time-out can end it.
    status = Run(root, UsbTransfer{0x05, 3, 0, 8, 100, {}}, std::vector<uint8_t>(8, 0x42));
    done = true;
  });
  EXPECT_TRUE(EndsByItself(root, done, writer)) << "the write outlived its time-out";
  EXPECT_EQ(status, kUrbTimeout);
  // The first thread has been joined, so the flag can be used again; left true, it would make the
  // read look finished at once.
  done = false;
  std::thread reader([&] {
    status = Run(root, UsbTransfer{0x83, 3, 1, 8, 100, {}});
    done = true;
  });
  // Twenty times its time-out: a read that the time-out ended would have ended by then.
  EXPECT_FALSE(EndsByItself(root, done, reader, std::chrono::seconds(2)));
  EXPECT_EQ(status, kUrbAborted);
  root.Close();
}

// A plain TEST, since the mapping needs no emulated device and so also runs without the preload
// library.
TEST(LibusbStatus, MapsTransferOutcomes) {
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_COMPLETED), kUrbSuccess);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_STALL), 0xC0000004u);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_NO_DEVICE), 0xC0000005u);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_TIMED_OUT), 0xC0000006u);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_OVERFLOW), 0xC0000008u);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_CANCELLED), 0x00010000u);
  EXPECT_EQ(UrbStatusFromLibusb(LIBUSB_TRANSFER_ERROR), 0xC0000007u);
  EXPECT_EQ(UrbStatusFromLibusbError(LIBUSB_ERROR_NOT_SUPPORTED), 0xC000000Au);
  EXPECT_EQ(UrbStatusFromLibusbError(LIBUSB_ERROR_NO_DEVICE), 0xC0000005u);
  EXPECT_EQ(UrbStatusFromLibusbError(LIBUSB_ERROR_IO), 0xC0000007u);
  // The choice follows the effective user id, so the expected name depends on who runs the test.
  auto chosen = IUsbBackend::Create();
  EXPECT_STREQ(chosen->PlatformName(), geteuid() == 0 ? "linux-libusb-capture" : "linux-libusb");
}

TEST_F(LibusbBackendTest, UnplugReportsTheDeviceGone) {
  LibusbCaptureBackend root;
  ASSERT_TRUE(root.Open("0x01200000"));
  EXPECT_TRUE(root.DevicePresent());
  {
    // Handle reads the flag under the same mutex, on whichever thread issues the request.
    std::lock_guard<std::mutex> lock(device_.mutex);
    device_.unplugged = true;
  }
  // An unplug shows in two places: requests fail with ENODEV and the device leaves sysfs. The flag
  // is set first, so no transfer can succeed once the record is gone.
  umockdev_testbed_remove_device(testbed_, "/sys/devices/pci0000:00/usb1/1-2");
  EXPECT_EQ(Run(root, UsbTransfer{0x81, 2, 1, 64, 1000, {}}), kUrbNoDevice);
  EXPECT_FALSE(root.DevicePresent());
}

} // namespace
} // namespace Quorvane::Usb
