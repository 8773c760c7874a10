/*
 * Stands in for the kernel's usbfs side of one USB device. Attach publishes the device and its
 * interface 0 in a umockdev testbed and hooks the node's ioctls, which then arrive through OnIoctl
 * at Handle. Handle answers simple requests itself and passes URBs to Submit, which runs Transfer
 * straight away and queues the finished URB in done_ for a later Reap. The bound driver name and
 * the queue are shared state under mutex_, held for the whole of each ioctl.
 */
#include "lab/usbtestbed/EmulatedUsbDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <nlohmann/json.hpp>

#include "wireformat/UsbPackets.h"

namespace Quorvane::Lab {

using namespace Quorvane::Usb;

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// Maps a transfer status to the negative errno usbfs puts in urb->status; a status without its own
// case becomes -EPROTO.
int UsbfsStatus(uint32_t status) {
  switch (status) {
  case kUrbSuccess:
    return 0;
  case kUrbStall:
    return -EPIPE;
  case kUrbTimeout:
    return -ETIMEDOUT;
  case kUrbNoDevice:
    return -ENODEV;
  case kUrbOverrun:
    return -EOVERFLOW;
  default:
    return -EPROTO;
  }
}

// Ends one ioctl: result is its return value and error the positive errno, so failures pass -1
// with a code such as EBUSY.
void Complete(UMockdevIoctlClient* client, long result, int error = 0) {
  umockdev_ioctl_client_complete(client, result, error);
}

// Reads the T that the ioctl argument points to, working on a copy so the resolved block can be
// released at once. If the pointer can't be resolved, the result is a zeroed T.
template <typename T> T Pointed(UMockdevIoctlData* arg) {
  T value{};
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
  if (d) {
    std::memcpy(&value, d->data, sizeof(T));
    umockdev_ioctl_data_unref(d);
  }
  return value;
}

// A string descriptor of ASCII text.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  // The length byte counts the two header bytes plus two per character, as each is sent as
  // UTF-16LE with a zero high byte: "KB0001" gives 14. One byte can describe at most 126
  // characters.
  std::vector<uint8_t> out{uint8_t(2 + 2 * text.size()), 3};
  for (char c : text) {
    out.push_back(uint8_t(c));
    out.push_back(0);
  }
  return out;
}

} // namespace

EmulatedUsbDevice::EmulatedUsbDevice(std::string name,
                                     std::shared_ptr<Testing::FakeUsbDevice> device,
                                     std::string driver, EventFn events)
    : name_(std::move(name)), device_(std::move(device)), events_(std::move(events)),
      driver_(std::move(driver)) {}

// URBs still in done_ were submitted but not reaped, so their references end here; Reap pops an
// URB before releasing it, so none is released twice. handler_ stays null if Attach did not get as
// far as creating it.
EmulatedUsbDevice::~EmulatedUsbDevice() {
  if (handler_)
    g_object_unref(handler_);
  for (auto* urb : done_)
    umockdev_ioctl_data_unref(urb);
}

// Port 2 yields node /dev/bus/usb/001/003 and sysfs name 1-2. On failure it returns false with the
// reason in error; a handler already created stays in handler_ for the destructor.
bool EmulatedUsbDevice::Attach(UMockdevTestbed* testbed, int port, std::string& error) {
  const int devnum = port + 1;
  char node[64], sys[96], devnumText[16];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
  std::snprintf(sys, sizeof sys, "/devices/pci0000:00/usb1/1-%d", port);
  std::snprintf(devnumText, sizeof devnumText, "%03d", devnum);
  std::string driver;
  {
    // The name is copied because an ioctl may clear driver_ under this lock, and the lock is not
    // kept across the umockdev calls below.
    Platform::MutexLock lock(mutex_);
    driver = driver_;
  }
  std::vector<uint8_t> descriptors = device_->deviceDescriptor;
  descriptors.insert(descriptors.end(), device_->configDescriptor.begin(),
                     device_->configDescriptor.end());
  // Byte 14 is bInterfaceClass when the first interface descriptor directly follows the 9-byte
  // configuration header: 9 + 5.
  const uint8_t interfaceClass =
      device_->configDescriptor.size() > 14 ? device_->configDescriptor[14] : 0;
  // The blank line after the H: entry ends the device's block and starts its interface's. The
  // doubled backslash leaves a literal \n escape in each attribute value, and node + 5 skips
  // "/dev/".
  std::string record =
      std::string("P: ") + sys + "\n" + "N: " + (node + 5) + "\n" +
      "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: BUSNUM=001\nE: DEVNUM=" +
      devnumText + "\nE: DEVNAME=" + node + "\n" +
      "A: busnum=1\\n\nA: devnum=" + std::to_string(devnum) +
      "\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\n"
      "A: removable=removable\\n\nA: manufacturer=Lab\\n\n"
      "A: product=" +
      device_->description + "\\n\nA: serial=" + device_->serial + "\\n\n" +
      "H: descriptors=" + Hex(descriptors) + "\n\n" + "P: " + sys + "/1-" + std::to_string(port) +
      ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
      (driver.empty() ? "" : "E: DRIVER=" + driver + "\n") +
      "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=" +
      [&] {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", interfaceClass);
        return std::string(b);
      }() +
      "\\n\n" + (driver.empty() ? "" : "L: driver=../../../../../bus/usb/drivers/" + driver + "\n");
  GError* gerror = nullptr;
  if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &gerror)) {
    error = gerror ? gerror->message : "cannot add the device";
    g_clear_error(&gerror);
    return false;
  }
  handler_ = umockdev_ioctl_base_new();
  // The signal carries a bare this, so the object must outlive any program still using the node.
  // Connecting before the attach means no ioctl can arrive without a receiver.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  if (!umockdev_testbed_attach_ioctl(testbed, node, handler_, &gerror)) {
    error = gerror ? gerror->message : "cannot attach the ioctl handler";
    g_clear_error(&gerror);
    return false;
  }
  return true;
}

// Handle calls this with mutex_ held, so the sink must not wait for anything that needs another
// ioctl on this device. A claim on the disk gives {"device":"disk","event":"claimed","value":0}.
void EmulatedUsbDevice::Event(const std::string& what, int value) {
  if (events_)
    events_(nlohmann::json{{"device", name_}, {"event", what}, {"value", value}}.dump());
}

gboolean EmulatedUsbDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                    gpointer self) {
  return static_cast<EmulatedUsbDevice*>(self)->Handle(client);
}

// TRUE means the request was answered, and each such path completes the client exactly once; FALSE
// leaves the request to umockdev.
gboolean EmulatedUsbDevice::Handle(UMockdevIoctlClient* client) {
  Platform::MutexLock lock(mutex_);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
  case USBDEVFS_GET_CAPABILITIES: {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
    const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                          USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
    std::memcpy(d->data, &caps, sizeof caps);
    umockdev_ioctl_data_unref(d);
    Complete(client, 0);
    return TRUE;
  }
  case USBDEVFS_GETDRIVER: {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    // Only interface 0 can have a driver. ENODATA is how usbfs says that none is bound.
    if (g->interface != 0 || driver_.empty()) {
      Complete(client, -1, ENODATA);
    } else {
      std::snprintf(g->driver, sizeof g->driver, "%s", driver_.c_str());
      Complete(client, 0);
    }
    umockdev_ioctl_data_unref(d);
    return TRUE;
  }
  case USBDEVFS_IOCTL: {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
    if (unsigned(c->ioctl_code) == USBDEVFS_DISCONNECT) {
      Event("driverDetached", c->ifno);
      // With the name cleared, GETDRIVER reports no driver and interface 0 can be claimed.
      driver_.clear();
    } else if (unsigned(c->ioctl_code) == USBDEVFS_CONNECT) {
      Event("driverAttached", c->ifno);
    }
    umockdev_ioctl_data_unref(d);
    Complete(client, 0);
    return TRUE;
  }
  case USBDEVFS_CLAIMINTERFACE: {
    const unsigned n = Pointed<unsigned>(arg);
    // As with a real kernel driver, the program must detach first: with "usbhid" bound, a claim of
    // interface 0 gets EBUSY until USBDEVFS_DISCONNECT arrives.
    if (n == 0 && !driver_.empty()) {
      Complete(client, -1, EBUSY);
      return TRUE;
    }
    claimed_.insert(n);
    Event("claimed", int(n));
    Complete(client, 0);
    return TRUE;
  }
  case USBDEVFS_RELEASEINTERFACE: {
    const unsigned n = Pointed<unsigned>(arg);
    claimed_.erase(n);
    Event("released", int(n));
    Complete(client, 0);
    return TRUE;
  }
  case USBDEVFS_SETCONFIGURATION:
  case USBDEVFS_SETINTERFACE:
  case USBDEVFS_CLEAR_HALT:
  case USBDEVFS_RESET:
  case USBDEVFS_RESETEP:
    Complete(client, 0);
    return TRUE;
  case USBDEVFS_SUBMITURB:
    return Submit(client, arg);
  case USBDEVFS_REAPURB:
  case USBDEVFS_REAPURBNDELAY:
    return Reap(client, arg);
  case USBDEVFS_DISCARDURB:
    // Every URB is answered when it is submitted: there is nothing left to cancel.
    Complete(client, -1, EINVAL);
    return TRUE;
  default:
    return FALSE;
  }
}

// Returns a kUrb status and leaves IN data in in, which the caller copies out. Setup bytes 80 06
// 00 01 00 00 12 00 ask for descriptor type 1 (s[3]), index 0 (s[2]), at most 18 bytes.
uint32_t EmulatedUsbDevice::Transfer(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                                     uint32_t& actual, std::vector<uint8_t>& in) {
  const uint8_t* s = t.setup;
  if (t.type == 0 && s[0] == 0x80 && s[1] == 6) { // GET_DESCRIPTOR, answered as the device would
    const uint16_t length = uint16_t(s[6] | s[7] << 8);
    switch (s[3]) {
    case 1:
      in = device_->deviceDescriptor;
      break;
    case 2:
      in = device_->configDescriptor;
      break;
    // Index 0 asks for the language list, here just 0x0409 (US English); index 3 gives the serial
    // and any other index the description.
    case 3:
      in = s[2] == 0 ? std::vector<uint8_t>{4, 3, 0x09, 0x04}
                     : StringDescriptor(s[2] == 3 ? device_->serial : device_->description);
      break;
    default:
      return kUrbStall;
    }
    // Hosts often read a short prefix first, such as 9 configuration bytes to learn the full size,
    // so a reply must not exceed the requested length.
    if (in.size() > length)
      in.resize(length);
    actual = uint32_t(in.size());
    return kUrbSuccess;
  }
  // Without a handler, control requests succeed with no data and other transfers stall.
  if (!device_->handler)
    return t.type == 0 ? kUrbSuccess : kUrbStall;
  return device_->handler(t, out, outLength, actual, in);
}

gboolean EmulatedUsbDevice::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urbData) {
    Complete(client, -1, EFAULT);
    return TRUE;
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  // A negative length counts as zero, so no buffer is resolved and bytes stays null.
  const size_t length = urb->buffer_length > 0 ? size_t(urb->buffer_length) : 0;
  // The buffer is fetched from the program's memory and written back when this call completes,
  // so an IN transfer's data is in place before the program reaps it.
  UMockdevIoctlData* buffer =
      length != 0
          ? umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), length, nullptr)
          : nullptr;
  uint8_t* bytes = buffer ? static_cast<uint8_t*>(buffer->data) : nullptr;
  UsbTransfer t;
  t.endpoint = urb->endpoint;
  t.direction = (urb->endpoint & 0x80) ? 1 : 0;
  std::vector<uint8_t> in;
  uint32_t actual = 0, status = kUrbSuccess;
  // A control buffer starts with the 8 setup bytes, followed by the data: a 26-byte buffer carries
  // 18. Direction comes from the top bit of the first setup byte, not the endpoint, and
  // actual_length leaves the setup out.
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && length >= 8) {
    t.type = 0;
    std::memcpy(t.setup, bytes, 8);
    t.direction = (bytes[0] & 0x80) ? 1 : 0;
    t.length = uint32_t(length - 8);
    status = Transfer(t, t.direction ? nullptr : bytes + 8, t.direction ? 0 : t.length, actual, in);
    if (t.direction && status == kUrbSuccess) {
      // Capped at the room the program gave, since the handler may return more than was asked for.
      actual = std::min<uint32_t>(uint32_t(in.size()), t.length);
      std::memcpy(bytes + 8, in.data(), actual);
    }
  } else {
    t.type = urb->type == USBDEVFS_URB_TYPE_INTERRUPT ? 3 : 2;
    t.length = uint32_t(length);
    status = Transfer(t, t.direction ? nullptr : bytes, t.direction ? 0 : t.length, actual, in);
    if (t.direction && status == kUrbSuccess) {
      actual = std::min<uint32_t>(uint32_t(in.size()), t.length);
      // bytes is null for a zero-length transfer, and memcpy must not be given a null pointer even
      // for no bytes.
      if (actual != 0)
        std::memcpy(bytes, in.data(), actual);
    }
  }
  // A failed transfer is reported here and seen at reap; the submit ioctl itself still returns 0.
  urb->status = UsbfsStatus(status);
  urb->actual_length = int(actual);
  if (buffer)
    umockdev_ioctl_data_unref(buffer);
  ++submits_;
  // The reference from the resolve passes to done_, to be dropped by Reap or the destructor.
  done_.push_back(urbData);
  Complete(client, 0);
  return TRUE;
}

gboolean EmulatedUsbDevice::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // Nothing queued gives EAGAIN at once, for the blocking reap request too.
  if (done_.empty()) {
    Complete(client, -1, EAGAIN);
    return TRUE;
  }
  UMockdevIoctlData* urb = done_.front();
  done_.pop_front();
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  // Puts the URB's address into the program's pointer, so it gets back the URB it submitted,
  // oldest first. This must come before the queue's reference is dropped.
  umockdev_ioctl_data_set_ptr(slot, 0, urb);
  umockdev_ioctl_data_unref(slot);
  umockdev_ioctl_data_unref(urb);
  Complete(client, 0);
  return TRUE;
}

} // namespace Quorvane::Lab
