/*
 * Gives a USB device on Linux to a guest through libusb, with sysfs supplying descriptors, driver
 * names, serial and presence. Open finds the device, claims its interfaces and records in pipes_
 * which interface and transfer type each endpoint belongs to. SubmitUrb then runs each request as
 * an asynchronous libusb transfer: the calling thread submits it, records it in inFlight_ and
 * sleeps until the shared event thread reports completion. Standard requests that change halt,
 * configuration or alternate setting are carried out through libusb calls instead, so that claims
 * and pipes stay in step with the device. Close cancels and drains the transfers before it gives
 * up interfaces, handle and context.
 */
#include "usbserver/linux/LinuxBackends.h"

#include "usbserver/DescriptorHelpers.h"
#include "usbserver/DeviceRules.h"
#include "usbserver/UsbLog.h"
#include "usbserver/linux/SysfsUsb.h"
#include "wireformat/UsbPackets.h"

#include <cstring>
#include <fstream>
#include <libusb.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {

// One libusb context and the thread that runs its events, shared by every back-end object.
class LibusbContext {
public:
  // Returns the living context or makes a new one. The static reference is weak, so the context
  // and its thread end with the last back-end that holds them. If libusb_init fails the result is
  // null and nothing is remembered, so the next call tries again.
  static std::shared_ptr<LibusbContext> Shared() {
    static Platform::Mutex mutex;
    static std::weak_ptr<LibusbContext> current;
    Platform::MutexLock lock(mutex);
    if (auto existing = current.lock())
      return existing;
    auto made = std::shared_ptr<LibusbContext>(new LibusbContext());
    if (!made->context_)
      return nullptr;
    current = made;
    return made;
  }
  // The order matters: the flag is set before the wake-up so that the loop sees it, and the thread
  // is joined before libusb_exit frees the context it is using. After a failed libusb_init there
  // is neither a context nor a thread, and each step is skipped.
  ~LibusbContext() {
    stop_.store(1);
    if (context_)
      libusb_interrupt_event_handler(context_);
    if (events_.joinable())
      events_.join();
    if (context_)
      libusb_exit(context_);
  }
  libusb_context* Get() const { return context_; }

private:
  LibusbContext() {
    if (libusb_init(&context_) != 0) {
      context_ = nullptr;
      return;
    }
    // Started last, when stop_ and context_ already have their values, because the thread reads
    // both at once.
    events_ = std::thread([this] {
      while (!stop_.load()) {
        // 200,000 microseconds: the loop looks at stop_ again at least about every 0.2 s when the
        // bus is idle, even without an interrupt.
        timeval tv{0, 200000};
        int completed = 0;
        libusb_handle_events_timeout_completed(context_, &tv, &completed);
      }
    });
  }
  libusb_context* context_ = nullptr;
  std::atomic<int> stop_{0};
  std::thread events_;
};

// Links one submitted transfer to the thread waiting for it. It lives on that thread's stack, so
// the thread must not leave before the callback has finished with it.
struct LibusbCompletion {
  Platform::Mutex mutex;
  Platform::CondVar done;
  bool finished QV_GUARDED_BY(mutex) = false;
};

namespace {

// Longest transfer in bytes for types other than control (0) and bulk (2), which have their own
// limits in SubmitUrb.
constexpr uint32_t kMaxLength = 65536;

// Runs on the event thread. It notifies while still holding the lock: the waiter cannot return and
// destroy the completion until the lock is released. It takes no back-end lock, so cancelling
// under mutex_ cannot deadlock with it.
void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  auto* c = static_cast<LibusbCompletion*>(transfer->user_data);
  Platform::MutexLock lock(c->mutex);
  c->finished = true;
  c->done.NotifyAll();
}

// Builds the kernel's sysfs name from bus and port path: bus 1 with ports 2 and 4 gives "1-2.4". A
// root hub has no port numbers and gives an empty name, as does a failed query.
std::string SysNameOf(libusb_device* device) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  if (n <= 0)
    return "";
  std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < n; ++i)
    name += (i ? "." : "") + std::to_string(ports[i]);
  return name;
}

uint32_t IdOf(libusb_device* device) {
  uint8_t ports[8];
  int n = libusb_get_port_numbers(device, ports, sizeof ports);
  // A negative n is an error code; taking it as 0 gives an empty list instead of a reversed range.
  std::vector<uint32_t> list(ports, ports + std::max(n, 0));
  return UsbLocationId(libusb_get_bus_number(device), list, libusb_get_device_address(device));
}

// Reads the first line without its newline, so values compare directly with words such as "fixed".
// A file that cannot be opened gives an empty string.
std::string ReadSysfsText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

} // namespace

// Takes the status of a transfer that has finished; errors returned by libusb calls are a separate
// set of numbers and go through UrbStatusFromLibusbError. A plain transfer error falls to the
// default.
uint32_t UrbStatusFromLibusb(int s) {
  switch (s) {
  case LIBUSB_TRANSFER_COMPLETED:
    return kUrbSuccess;
  case LIBUSB_TRANSFER_STALL:
    return kUrbStall;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return kUrbNoDevice;
  case LIBUSB_TRANSFER_TIMED_OUT:
    return kUrbTimeout;
  case LIBUSB_TRANSFER_OVERFLOW:
    return kUrbOverrun;
  case LIBUSB_TRANSFER_CANCELLED:
    return kUrbAborted;
  default:
    return kUrbFailed;
  }
}

// Takes return codes of libusb calls. Those without a case here, such as busy or access denied,
// become kUrbFailed.
uint32_t UrbStatusFromLibusbError(int e) {
  switch (e) {
  case LIBUSB_SUCCESS:
    return kUrbSuccess;
  case LIBUSB_ERROR_PIPE:
    return kUrbStall;
  case LIBUSB_ERROR_NO_DEVICE:
    return kUrbNoDevice;
  case LIBUSB_ERROR_TIMEOUT:
    return kUrbTimeout;
  case LIBUSB_ERROR_OVERFLOW:
    return kUrbOverrun;
  case LIBUSB_ERROR_NOT_SUPPORTED:
    return kUrbNotSupported;
  default:
    return kUrbFailed;
  }
}

std::unique_ptr<IUsbBackend> IUsbBackend::Create() {
  return CreateLinuxBackend("/sys");
}

std::unique_ptr<IUsbBackend> CreateLinuxBackend(const std::string& sysfsRoot) {
  if (geteuid() == 0)
    return std::make_unique<LibusbCaptureBackend>(sysfsRoot);
  return std::make_unique<LibusbBackend>(LibusbBackend::Options{sysfsRoot, false, {}});
}

LibusbBackend::LibusbBackend(Options options) : options_(std::move(options)) {}

// An owner that drops the object without calling Close still gets the interfaces released and the
// detached drivers attached again.
LibusbBackend::~LibusbBackend() {
  Close();
}

const char* LibusbBackend::PlatformName() const {
  return options_.capture ? "linux-libusb-capture" : "linux-libusb";
}

// Appends to out and leaves it untouched on failure, because the entries are gathered in a local
// list first. The capture rules are applied only to the new entries.
bool LibusbBackend::Enumerate(std::vector<UsbDeviceEntry>& out) {
  std::vector<UsbDeviceEntry> entries;
  if (!EnumerateSysfs(options_.sysfsRoot, entries))
    return false;
  if (options_.capture)
    for (auto& e : entries)
      DeviceRules::ApplyRootCaptureRules(e);
  out.insert(out.end(), entries.begin(), entries.end());
  return true;
}

bool LibusbBackend::IsOpen() const {
  return handle_ != nullptr;
}

// Keeps the reason that LastOpenRefusedExclusive and LastOpenRefusedBy report. Open clears it at
// the start, so a failure path that does not come through here leaves false and an empty text.
void LibusbBackend::Refuse(bool exclusive, std::string by) {
  refusedExclusive_ = exclusive;
  refusedBy_ = std::move(by);
}

// Gives up the device held before, even if the new id turns out to be invalid. Hubs and built-in
// devices are turned away before libusb_open; failures after it go through Close, which undoes
// whatever was claimed or detached by then.
bool LibusbBackend::Open(const std::string& id) {
  Close();
  refusedExclusive_ = false;
  refusedBy_.clear();
  uint32_t location = 0;
  if (!ParseId(id, location)) {
    USB_LOG_ERR("'%s' is not a device id; take one from --enumerate", id.c_str());
    return false;
  }
  context_ = LibusbContext::Shared();
  if (!context_) {
    USB_LOG_ERR("device %s is not on the bus", id.c_str());
    return false;
  }
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_->Get(), &list);
  libusb_device* found = nullptr;
  // The name test leaves out root hubs. The extra reference keeps the match alive when the list is
  // freed below, since that drops one reference from each listed device.
  for (ssize_t i = 0; i < count && !found; ++i)
    if (!SysNameOf(list[i]).empty() && IdOf(list[i]) == location)
      found = libusb_ref_device(list[i]);
  // A negative count is an error, and then there is no list to free.
  if (count >= 0)
    libusb_free_device_list(list, 1);
  if (!found) {
    USB_LOG_ERR("device %s is not on the bus", id.c_str());
    Refuse(false, "not connected");
    return false;
  }
  sysName_ = SysNameOf(found);
  const std::string path = options_.sysfsRoot + "/bus/usb/devices/" + sysName_;
  libusb_device_descriptor desc{};
  libusb_get_device_descriptor(found, &desc);
  // Class 9 in the device descriptor is the USB hub class.
  if (desc.bDeviceClass == 9) {
    USB_LOG_ERR("device %s is a hub; capturing it would take down everything behind it",
                id.c_str());
    libusb_unref_device(found);
    Refuse(false, "hub");
    return false;
  }
  if (options_.capture && ReadSysfsText(path + "/removable") == "fixed") {
    USB_LOG_ERR("device %s is built in; it is never captured", id.c_str());
    libusb_unref_device(found);
    Refuse(false, "built-in device");
    return false;
  }
  int r = libusb_open(found, &handle_);
  // The open handle holds its own reference to the device, so ours can go whether or not the open
  // succeeded.
  libusb_unref_device(found);
  if (r != 0) {
    handle_ = nullptr;
    USB_LOG_ERR("device %s refused (0x%08x): %s%s", id.c_str(), unsigned(r), libusb_error_name(r),
                r == LIBUSB_ERROR_ACCESS && options_.capture ? " -- capture needs root" : "");
    return false;
  }
  // Descriptors as the kernel read them at enumeration.
  std::ifstream in(path + "/descriptors", std::ios::binary);
  rawDescriptors_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Nine bytes is the length of the configuration descriptor's header; the minimum keeps the read
  // of byte 5 below within bounds.
  if (!SplitSysfsDescriptors(rawDescriptors_, deviceDescriptor_, configDescriptor_) ||
      configDescriptor_.size() < 9 || configDescriptor_.size() > 4096) {
    USB_LOG_ERR("implausible config descriptor length %u", unsigned(configDescriptor_.size()));
    Close();
    return false;
  }
  speed_ = 0;
  // Codes are 1 low, 2 full, 3 high and 4 for anything faster that libusb names. When libusb does
  // not know the speed, the sysfs figure in Mbit/s is converted instead.
  switch (libusb_get_device_speed(libusb_get_device(handle_))) {
  case LIBUSB_SPEED_LOW:
    speed_ = 1;
    break;
  case LIBUSB_SPEED_FULL:
    speed_ = 2;
    break;
  case LIBUSB_SPEED_HIGH:
    speed_ = 3;
    break;
  case LIBUSB_SPEED_UNKNOWN:
    speed_ = SpeedCodeFromMbps(std::strtod(ReadSysfsText(path + "/speed").c_str(), nullptr));
    break;
  default:
    speed_ = 4;
    break;
  }
  int config = 0;
  // Value 0 means the device is unconfigured. Byte 5 of the descriptor split off above is its
  // bConfigurationValue, the number that SET_CONFIGURATION takes.
  if (libusb_get_configuration(handle_, &config) != 0 || config == 0) {
    config = configDescriptor_[5];
    int set = libusb_set_configuration(handle_, config);
    if (set != 0) {
      Refuse(set == LIBUSB_ERROR_BUSY, set == LIBUSB_ERROR_BUSY ? "held exclusively" : "");
      USB_LOG_ERR("SetConfiguration on %s failed (0x%08x)", id.c_str(), unsigned(set));
      Close();
      return false;
    }
  }
  size_t interfaces = 0;
  bool opened = false;
  {
    Platform::MutexLock configLock(configMutex_);
    configurationValue_ = uint8_t(config);
    // The configuration in force need not be the first one the device lists.
    if (auto active = SysfsConfigWithValue(rawDescriptors_, configurationValue_); !active.empty())
      configDescriptor_ = std::move(active);
    opened = OpenInterfaces();
    interfaces = claimed_.size();
  }
  if (!opened) { // Close takes configMutex_ itself
    Close();
    return false;
  }
  serial_.clear();
  // Byte 16 is the serial's string index, and 0 means the device has none: GetSerial then returns
  // true with an empty string. If the device names a serial but it is unreadable or fails the
  // check, GetSerial returns false, also with an empty string.
  serialTrusted_ = true;
  if (deviceDescriptor_[16] != 0) {
    serial_ = ReadSysfsText(path + "/serial");
    serialTrusted_ = !serial_.empty() && QuorvaneUsbSerialIsValid(serial_.c_str());
    if (!serialTrusted_)
      serial_.clear();
  }
  // Forgets a disconnect seen on the device opened before, which would otherwise make
  // DevicePresent deny this one.
  noDeviceSeen_.store(false);
  size_t pipes = 0;
  {
    Platform::MutexLock lock(mutex_);
    pipes = pipes_.size();
  }
  USB_LOG_INFO("captured %s: %zu interface(s), %zu endpoint(s)", id.c_str(), interfaces, pipes);
  return true;
}

// Claims each interface of configDescriptor_ in ascending order, detaching its kernel driver first
// when capturing. On failure it returns at once, but what it had claimed or detached stays in
// claimed_ and detached_, so that a later ReleaseInterfaces can undo it.
bool LibusbBackend::OpenInterfaces() {
  std::set<int> numbers;
  // Every interface number of the configuration (alternate settings count once).
  size_t off = 0;
  while (off + 2 <= configDescriptor_.size()) {
    const uint8_t* d = configDescriptor_.data() + off;
    // Each descriptor starts with its length and type. A length below 2 could keep the walk from
    // advancing, and one that runs past the end would read outside the buffer, so both end it.
    if (d[0] < 2 || off + d[0] > configDescriptor_.size())
      break;
    // Type 4 is an interface descriptor and byte 2 its number. Interface 0 with settings 0 and 1
    // appears twice here but enters the set once.
    if (d[0] >= 9 && d[1] == 4)
      numbers.insert(d[2]);
    off += d[0];
  }
  const std::string base = options_.sysfsRoot + "/bus/usb/devices/";
  for (int n : numbers) {
    int active = libusb_kernel_driver_active(handle_, n);
    // 1 means a driver is bound. On 0 or an error code the claim below is tried anyway and reports
    // its own failure.
    if (active == 1) {
      // For device 1-2.4, configuration 1, interface 0 the link is "1-2.4:1.0/driver". Its target
      // ends in the driver's name, so ".../drivers/usbhid" gives "usbhid".
      std::string iface = base + sysName_ + ":" + std::to_string(configurationValue_) + "." +
                          std::to_string(n) + "/driver";
      char target[512];
      ssize_t len = readlink(iface.c_str(), target, sizeof target - 1);
      // readlink writes no terminating zero, so the string is built from the returned length.
      std::string driver = len > 0 ? std::string(target, size_t(len)) : "";
      if (auto slash = driver.rfind('/'); slash != std::string::npos)
        driver = driver.substr(slash + 1);
      std::string holder = driver.empty() ? "held exclusively by another driver or process"
                                          : "held by driver " + driver;
      holder += " (interface " + std::to_string(n) + ")";
      if (!options_.capture) {
        Refuse(true, holder);
        USB_LOG_ERR("interface %d refused: %s", n, holder.c_str());
        return false;
      }
      int r = libusb_detach_kernel_driver(handle_, n);
      if (r != 0) {
        Refuse(r == LIBUSB_ERROR_BUSY, holder);
        USB_LOG_ERR("device %s: capture refused (0x%08x)%s", sysName_.c_str(), unsigned(r),
                    r == LIBUSB_ERROR_ACCESS ? " -- capture needs root" : "");
        return false;
      }
      // Reconfigure runs this method again without emptying detached_, so a number may already be
      // listed; it must be attached only once at Close.
      if (std::find(detached_.begin(), detached_.end(), n) == detached_.end())
        detached_.push_back(n);
      USB_LOG_INFO("device %s taken from the system: was %s", sysName_.c_str(), holder.c_str());
    }
    int r = libusb_claim_interface(handle_, n);
    if (r != 0) {
      bool busy = r == LIBUSB_ERROR_BUSY;
      Refuse(busy, busy ? "in use by another process (interface " + std::to_string(n) + ")" : "");
      USB_LOG_ERR("interface %d refused (0x%08x)%s%s", n, unsigned(r), busy ? ": " : "",
                  busy ? refusedBy_.c_str() : "");
      return false;
    }
    claimed_.push_back(n);
    // Taken inside configMutex_, in the declared lock order. The interface is recorded at setting
    // 0, and its endpoints become usable only now that the claim has succeeded.
    Platform::MutexLock lock(mutex_);
    altSettings_[n] = 0;
    MapPipesLocked(n, 0);
  }
  return true;
}

// Replaces the pipes of one interface with those of the given setting and leaves other interfaces
// alone. An endpoint that is still missing afterwards is logged once more, because the new mapping
// starts a fresh log set.
void LibusbBackend::MapPipesLocked(int interfaceNumber, int altSetting) {
  missingPipesLogged_.clear();
  for (auto it = pipes_.begin(); it != pipes_.end();)
    it = it->second.interfaceNumber == interfaceNumber ? pipes_.erase(it) : std::next(it);
  bool inside = false;
  size_t off = 0;
  while (off + 2 <= configDescriptor_.size()) {
    const uint8_t* d = configDescriptor_.data() + off;
    if (d[0] < 2 || off + d[0] > configDescriptor_.size())
      break;
    // An endpoint descriptor belongs to the interface descriptor before it, so inside holds until
    // the next one. With interface 0, setting 1 wanted, the bytes 9,4,0,1 turn it on, and a
    // following endpoint (type 5) with address 0x81 and attributes 3 is stored as an interrupt
    // pipe.
    if (d[0] >= 9 && d[1] == 4)
      inside = d[2] == interfaceNumber && d[3] == altSetting;
    else if (inside && d[0] >= 7 && d[1] == 5)
      pipes_[d[2]] = Pipe{interfaceNumber, uint8_t(d[3] & 3)};
    off += d[0];
  }
}

void LibusbBackend::Close() {
  // An Open that failed before it had a handle may still hold the context, so it is dropped here
  // too.
  if (!handle_) {
    context_.reset();
    return;
  }
  AbortAll();
  {
    Platform::MutexLock lock(mutex_);
    // Cancelling only asks for the end of a transfer. The handle must stay open until the event
    // thread has completed each one and its WaitDone has removed it from inFlight_.
    drained_.Wait(lock, [this]() QV_REQUIRES(mutex_) { return inFlight_.empty(); });
  }
  {
    Platform::MutexLock config(configMutex_);
    ReleaseInterfaces(true);
    libusb_close(handle_);
    handle_ = nullptr;
    deviceDescriptor_.clear();
    configDescriptor_.clear();
    rawDescriptors_.clear();
    configurationValue_ = 0;
  }
  // Comes after libusb_close: if this was the last owner, the context is destroyed here, and
  // libusb_exit needs its device handles closed.
  context_.reset();
}

void LibusbBackend::ReleaseInterfaces(bool reattach) {
  // Claims go first, since libusb refuses to attach a kernel driver to an interface that is still
  // claimed.
  for (int n : claimed_)
    libusb_release_interface(handle_, n);
  claimed_.clear();
  if (reattach) {
    for (int n : detached_)
      libusb_attach_kernel_driver(handle_, n);
    detached_.clear();
  }
  Platform::MutexLock lock(mutex_);
  pipes_.clear();
  altSettings_.clear();
}

// The guest chose another configuration (root back-end only): release the interfaces, switch,
// and take the new configuration's interfaces. The drivers taken at Open get the device back
// only at Close: the kernel refuses a configuration change while any interface is bound, and a
// driver handed the device in between (a disk's, say) would start using it.
uint32_t LibusbBackend::Reconfigure(uint8_t value) {
  USB_LOG_INFO("guest selects configuration %u (was %u)", unsigned(value),
               unsigned(configurationValue_));
  // Looked up before anything is released, so a value the device does not list fails with the
  // present claims intact. Value 0 has no descriptor and is let through.
  std::vector<uint8_t> next = SysfsConfigWithValue(rawDescriptors_, value);
  if (value != 0 && next.empty())
    return kUrbFailed;
  ReleaseInterfaces(false);
  // libusb takes -1, not 0, as the request to leave the device unconfigured.
  int r = libusb_set_configuration(handle_, value == 0 ? -1 : value);
  if (r != 0) {
    USB_LOG_ERR("SET_CONFIGURATION %u failed (0x%08x)", unsigned(value), unsigned(r));
    // configDescriptor_ and configurationValue_ have not been changed yet, so this claims the
    // previous configuration's interfaces again.
    OpenInterfaces(); // keep what was in force
    return kUrbFailed;
  }
  configurationValue_ = value;
  // Unconfigured, the device has no interfaces to claim. configDescriptor_ keeps the previous
  // configuration, so GetDeviceInfo still has one to return.
  if (value == 0)
    return kUrbSuccess;
  configDescriptor_ = std::move(next);
  return OpenInterfaces() ? kUrbSuccess : kUrbFailed;
}

std::vector<int> LibusbBackend::DetachedInterfaces() const {
  return detached_;
}

// Copies under configMutex_, so the caller never gets a descriptor that Reconfigure is halfway
// through replacing. 18 bytes is a full USB device descriptor; on false the outputs are untouched.
bool LibusbBackend::GetDeviceInfo(uint8_t& speed, std::vector<uint8_t>& dd,
                                  std::vector<uint8_t>& cd) {
  Platform::MutexLock config(configMutex_);
  if (!handle_ || deviceDescriptor_.size() < 18 || configDescriptor_.empty())
    return false;
  speed = speed_;
  dd = deviceDescriptor_;
  cd = configDescriptor_;
  return true;
}

bool LibusbBackend::GetSerial(std::string& serial) const {
  serial = serial_;
  return serialTrusted_;
}

// Either sign is enough to call the device gone: a transfer that ended with no-device, which stays
// noted until the next successful Open, or its absence from sysfs.
bool LibusbBackend::DevicePresent() {
  return !noDeviceSeen_.load() && SysfsDevicePresent(options_.sysfsRoot, sysName_);
}

// Used for control transfers, which need no pipe. Returning early after a failed submit is allowed
// although c is on the stack, because libusb calls back only for transfers it accepted.
uint32_t LibusbBackend::SubmitAndWait(libusb_transfer* transfer) {
  LibusbCompletion c;
  {
    Platform::MutexLock lock(mutex_);
    uint32_t status = SubmitLocked(transfer, c);
    if (status != kUrbSuccess)
      return status;
  }
  return WaitDone(transfer, c);
}

// Call it after the libusb fill function, which would otherwise overwrite the callback and
// user_data set here. Submitting and recording share one hold of mutex_, so AbortAll and Close see
// each accepted transfer.
uint32_t LibusbBackend::SubmitLocked(libusb_transfer* transfer, LibusbCompletion& c) {
  transfer->user_data = &c;
  transfer->callback = OnTransferDone;
  int r = libusb_submit_transfer(transfer);
  if (r != 0)
    return UrbStatusFromLibusbError(r);
  inFlight_.insert(transfer);
  return kUrbSuccess;
}

// Takes the two locks one after the other, never together, so mutex_ stays free for other
// transfers during the wait. The caller may free the transfer once this returns, as it is out of
// inFlight_ by then.
uint32_t LibusbBackend::WaitDone(libusb_transfer* transfer, LibusbCompletion& c) {
  {
    Platform::MutexLock lock(c.mutex);
    c.done.Wait(lock, [&]() QV_REQUIRES(c.mutex) { return c.finished; });
  }
  Platform::MutexLock lock(mutex_);
  inFlight_.erase(transfer);
  if (inFlight_.empty())
    drained_.NotifyAll();
  return UrbStatusFromLibusb(transfer->status);
}

uint32_t LibusbBackend::SubmitOnPipe(libusb_transfer* transfer, const UsbTransfer& t,
                                     std::vector<uint8_t>& buffer) {
  if (options_.beforeSubmit)
    options_.beforeSubmit(t);
  LibusbCompletion c;
  {
    Platform::MutexLock lock(mutex_);
    auto pipe = pipes_.find(t.endpoint);
    if (pipe == pipes_.end()) {
      // insert reports true only the first time, so a guest that keeps polling a missing endpoint
      // does not fill the log.
      if (missingPipesLogged_.insert(t.endpoint).second)
        USB_LOG_WARN("no pipe for endpoint 0x%02x", unsigned(t.endpoint));
      return kUrbFailed;
    }
    // An interrupt IN pipe waits without limit, as a device's interrupt endpoint is read; an
    // interrupt OUT transfer keeps its time-out, or a device that never takes it would hold its
    // caller for good.
    const bool interrupt = pipe->second.type == 3;
    const bool bounded = pipe->second.type == 2 || (interrupt && !(t.endpoint & 0x80));
    // Zero means no time-out to libusb. The type comes from the endpoint's descriptor, not from
    // the request: interrupt endpoint 0x81 gets 0, while interrupt endpoint 0x01 and bulk
    // endpoints get t.timeout.
    const unsigned timeout = bounded ? t.timeout : 0;
    if (interrupt)
      libusb_fill_interrupt_transfer(transfer, handle_, t.endpoint, buffer.data(), int(t.length),
                                     nullptr, nullptr, timeout);
    else
      libusb_fill_bulk_transfer(transfer, handle_, t.endpoint, buffer.data(), int(t.length),
                                nullptr, nullptr, timeout);
    uint32_t status = SubmitLocked(transfer, c);
    if (status != kUrbSuccess)
      return status;
  }
  return WaitDone(transfer, c);
}

// Returns true when the request was dealt with here and status is set, and false when SubmitUrb
// should send it as an ordinary control transfer. Sent that way, these requests would change the
// device without libusb and the kernel knowing.
bool LibusbBackend::HandleStandardRequest(const UsbTransfer& t, uint32_t& status) {
  const uint8_t* s = t.setup;
  // Setup fields are little-endian: bytes 0x02, 0x01 give 0x0102.
  uint16_t wValue = uint16_t(s[2] | (s[3] << 8));
  uint8_t index = s[4];
  // CLEAR_FEATURE(ENDPOINT_HALT). An endpoint without a pipe, such as 0, is left to the ordinary
  // path. The lock ends before libusb_clear_halt, which blocks on the device.
  if (s[0] == 0x02 && s[1] == 1 && wValue == 0) {
    {
      Platform::MutexLock lock(mutex_);
      if (!pipes_.count(index))
        return false;
    }
    status = UrbStatusFromLibusbError(libusb_clear_halt(handle_, index));
    return true;
  }
  if (s[0] == 0x00 && s[1] == 9) {
    Platform::MutexLock config(configMutex_);
    uint8_t value = uint8_t(wValue & 0xFF);
    // Selecting the configuration already in force succeeds without touching the device. If its
    // interfaces are not claimed, a capturing back-end goes on to Reconfigure and tries again.
    if (value == configurationValue_ && (value == 0 || !claimed_.empty())) {
      status = kUrbSuccess;
    } else if (options_.capture) {
      status = Reconfigure(value);
    } else {
      status = kUrbNotSupported;
      USB_LOG_WARN("guest asked for configuration %u; only %u is captured", unsigned(wValue),
                   unsigned(configurationValue_));
    }
    return true;
  }
  // SET_INTERFACE: wIndex names the interface and wValue the setting. An interface that is not
  // claimed goes the ordinary way.
  if (s[0] == 0x01 && s[1] == 11) {
    Platform::MutexLock config(configMutex_);
    if (std::find(claimed_.begin(), claimed_.end(), int(index)) == claimed_.end())
      return false;
    status = SelectAlternate(index, uint8_t(wValue & 0xFF));
    return true;
  }
  return false;
}

// With configMutex_ held. The interface's pending transfers are given up first: their pipes are
// about to change under them. Its pipes are mapped again whatever the outcome, after the
// setting in force, so that a failed switch leaves no pipe of a half-made change behind.
uint32_t LibusbBackend::SelectAlternate(uint8_t interfaceNumber, uint8_t altSetting) {
  {
    Platform::MutexLock lock(mutex_);
    for (libusb_transfer* t : inFlight_) {
      auto pipe = pipes_.find(t->endpoint);
      // Endpoint 0 carries control transfers, which belong to no interface's setting and are left
      // running.
      if (t->endpoint != 0 && pipe != pipes_.end() &&
          pipe->second.interfaceNumber == interfaceNumber)
        libusb_cancel_transfer(t);
    }
    // Nothing starts on the interface while it switches; its pipes come back below.
    for (auto it = pipes_.begin(); it != pipes_.end();)
      it = it->second.interfaceNumber == interfaceNumber ? pipes_.erase(it) : std::next(it);
  }
  // Blocks on the device, so mutex_ is not held: cancelled transfers need it in WaitDone, and
  // other interfaces go on submitting.
  int r = libusb_set_interface_alt_setting(handle_, interfaceNumber, altSetting);
  if (r != 0)
    USB_LOG_WARN("SET_INTERFACE %u alternate %u failed (0x%08x)", unsigned(interfaceNumber),
                 unsigned(altSetting), unsigned(r));
  Platform::MutexLock lock(mutex_);
  if (r == 0)
    altSettings_[interfaceNumber] = altSetting;
  MapPipesLocked(interfaceNumber, altSettings_[interfaceNumber]);
  return UrbStatusFromLibusbError(r);
}

// Returns true on every path; the outcome is in status. It starts as kUrbFailed, which is what the
// early returns for bad lengths, a failed allocation or a mismatched direction report.
bool LibusbBackend::SubmitUrb(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                              uint32_t& status, uint32_t& actual, std::vector<uint8_t>& in) {
  status = kUrbFailed;
  actual = 0;
  in.clear();
  if (!handle_) {
    status = kUrbNoDevice;
    return true;
  }
  bool isIn = t.direction == 1;
  // A control transfer's length goes out as the setup's 16-bit wLength: 65,536 would be none.
  const uint32_t longest = t.type == 2 ? kMaxBulkTransferLength : t.type == 0 ? 0xFFFF : kMaxLength;
  // Protects the copies below: an OUT request for 100 bytes with only 64 supplied ends here
  // instead of reading past out.
  if (t.length > longest || (!isIn && t.length > outLength))
    return true;
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (!transfer)
    return true;
  std::vector<uint8_t> buffer;
  if (t.type == 0) {
    if (HandleStandardRequest(t, status)) {
      libusb_free_transfer(transfer);
      return true;
    }
    // libusb wants the 8-byte setup packet and the data in one buffer. An 18-byte IN request uses
    // 26 bytes, and its data is read back from offset 8.
    buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + t.length, 0);
    libusb_fill_control_setup(buffer.data(), t.setup[0], t.setup[1],
                              uint16_t(t.setup[2] | (t.setup[3] << 8)),
                              uint16_t(t.setup[4] | (t.setup[5] << 8)), uint16_t(t.length));
    if (!isIn && t.length)
      std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, out, t.length);
    libusb_fill_control_transfer(transfer, handle_, buffer.data(), nullptr, nullptr, t.timeout);
    status = SubmitAndWait(transfer);
    if (status == kUrbSuccess) {
      // For control transfers libusb's actual_length leaves out the setup packet, so it can be
      // used directly as the data count.
      actual = isIn ? uint32_t(transfer->actual_length) : t.length;
      if (isIn)
        in.assign(buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE,
                  buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE + actual);
    }
  } else if (t.type == 2 || t.type == 3) {
    // libusb moves data the endpoint address's way; a request whose direction says otherwise
    // would send zeros to an OUT endpoint or read from an IN one.
    if (bool(t.endpoint & 0x80) != isIn) {
      libusb_free_transfer(transfer);
      return true;
    }
    buffer.assign(t.length, 0);
    if (!isIn && t.length)
      std::memcpy(buffer.data(), out, t.length);
    status = SubmitOnPipe(transfer, t, buffer);
    if (status == kUrbSuccess) {
      actual = uint32_t(transfer->actual_length);
      if (isIn)
        in.assign(buffer.begin(), buffer.begin() + actual);
    } else if (status == kUrbStall) {
      // Lifts the halt so that the next transfer on this endpoint can run; the guest still gets
      // kUrbStall for this one.
      libusb_clear_halt(handle_, t.endpoint);
    }
  } else {
    status = kUrbNotSupported;
  }
  libusb_free_transfer(transfer);
  if (status == kUrbNoDevice)
    noDeviceSeen_.store(true);
  // A transfer that did not succeed reports no bytes, even if some had arrived before it timed out
  // or was cancelled.
  if (status != kUrbSuccess) {
    actual = 0;
    in.clear();
  }
  return true;
}

// Only requests cancellation and returns without waiting. Each waiting SubmitUrb wakes when its
// transfer completes, with kUrbAborted if the cancel took effect. Later submissions are not
// blocked.
void LibusbBackend::AbortAll() {
  Platform::MutexLock lock(mutex_);
  for (libusb_transfer* t : inFlight_)
    libusb_cancel_transfer(t);
}

} // namespace Quorvane::Usb
