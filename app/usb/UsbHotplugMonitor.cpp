/*
 * Watches udev for USB devices being added or removed and reports them as UsbPlugEvent values
 * through the main executor. Arm sets up the monitor and starts one thread, which sleeps in Run on
 * two descriptors: the udev socket and an eventfd that the destructor writes to end it. The udev
 * record is copied into plain maps, PlugEventFromUdev turns these into an event, and a posted task
 * hands it to onEvent_. The destructor joins the thread before it releases what the thread uses.
 */
#include "app/usb/UsbHotplugMonitor.h"

#include "platform/usb/UsbLocation.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A whole hexadecimal number of at most eight digits; 0 otherwise.
uint32_t Hex32(const std::string& text) {
  // Eight digits fill 32 bits exactly, so the shift below loses nothing.
  if (text.empty() || text.size() > 8)
    return 0;
  uint32_t v = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0)
      return 0;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

uint32_t Decimal(const std::string& text) {
  // Six digits stay far below the uint32_t limit. Leading zeros are accepted: "005" gives 5.
  if (text.empty() || text.size() > 6)
    return 0;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    v = v * 10 + uint32_t(c - '0');
  }
  return v;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

UdevDeviceInfo InfoOf(udev_device* d, bool readAttributes) {
  UdevDeviceInfo info;
  if (const char* s = udev_device_get_sysname(d))
    info.sysName = s;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(d); e;
       e = udev_list_entry_get_next(e))
    if (udev_list_entry_get_name(e) && udev_list_entry_get_value(e))
      info.properties[udev_list_entry_get_name(e)] = udev_list_entry_get_value(e);
  // On removal the device's sysfs entry is going away, so Run asks for attributes only on an add;
  // a removal event is built from the properties alone.
  if (readAttributes)
    for (const char* name : {"product", "bDeviceClass"})
      if (const char* v = udev_device_get_sysattr_value(d, name))
        info.attributes[name] = v;
  return info;
}

} // namespace

UsbPlugEvent PlugEventFromUdev(const UdevDeviceInfo& info) {
  UsbPlugEvent e;
  uint32_t devnum = Decimal(Get(info.properties, "DEVNUM"));
  e.locationId = UsbLocationIdFromSysName(info.sysName, devnum).value_or(0);
  // PRODUCT is "vid/pid/bcd" in bare hexadecimal and is there on removal too.
  std::string product = Get(info.properties, "PRODUCT");
  size_t a = product.find('/'), b = a == std::string::npos ? a : product.find('/', a + 1);
  // "5ac/1234/100" has slashes at 3 and 8, giving 0x5ac and 0x1234. Without a second slash, the
  // rest of the text is the product id.
  if (a != std::string::npos) {
    e.vendorId = Hex32(product.substr(0, a));
    e.productId = Hex32(product.substr(a + 1, b == std::string::npos ? b : b - a - 1));
  }
  if (e.vendorId == 0 && e.productId == 0) {
    e.vendorId = Hex32(Get(info.properties, "ID_VENDOR_ID"));
    e.productId = Hex32(Get(info.properties, "ID_MODEL_ID"));
  }
  std::string name = Trim(Get(info.attributes, "product"));
  if (name.empty())
    name = Get(info.properties, "ID_MODEL_FROM_DATABASE");
  if (name.empty())
    name = Get(info.properties, "ID_MODEL");
  e.name = name.empty() ? "USB device" : name;
  // TYPE is "class/subclass/protocol" in decimal; the attribute is hexadecimal.
  std::string type = Get(info.properties, "TYPE");
  std::string deviceClass = Trim(Get(info.attributes, "bDeviceClass"));
  e.isHub =
      type.substr(0, type.find('/')) == "9" || (!deviceClass.empty() && Hex32(deviceClass) == 9);
  return e;
}

UdevHotplugMonitor::UdevHotplugMonitor(Platform::MainExecutor& main,
                                       Platform::Required<UsbLogFn> log,
                                       std::function<void(UsbPlugEvent, bool)> onEvent)
    : main_(main), log_(std::move(log)), onEvent_(std::move(onEvent)) {}

UdevHotplugMonitor::~UdevHotplugMonitor() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0)
    close(stopFd_);
  if (monitor_)
    udev_monitor_unref(monitor_);
  if (udev_)
    udev_unref(udev_);
}

void UdevHotplugMonitor::Arm() {
  if (armed_)
    return;
  // Set before the setup is tried, so a later call does not retry one that failed.
  armed_ = true;
  udev_ = udev_new();
  // The "udev" source delivers events after the udev rules have run, so properties that the rules
  // add, such as ID_MODEL_FROM_DATABASE, can be present.
  monitor_ = udev_ ? udev_monitor_new_from_netlink(udev_, "udev") : nullptr;
  int filter = monitor_
                   ? udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device")
                   : -1;
  int receive = filter >= 0 ? udev_monitor_enable_receiving(monitor_) : -1;
  if (!monitor_ || filter < 0 || receive < 0) {
    log_("[USB] hotplug notifications unavailable: monitor=" +
             std::string(monitor_ ? "ok" : "none") + " filter=" + std::to_string(filter) +
             " receive=" + std::to_string(receive),
         CSLevel::error);
    return;
  }
  // Run never reads this counter, so once written it stays readable and the next poll sees the
  // stop.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  udev_monitor* monitor = monitor_;
  int stop = stopFd_;
  thread_ = std::thread([this, monitor, stop] {
    pthread_setname_np(pthread_self(), "qv-usb-hotplug");
    Run(monitor, stop);
  });
  log_("[USB] hotplug monitor armed", std::nullopt);
}

void UdevHotplugMonitor::Run(udev_monitor* monitor, int stopFd) {
  int fd = udev_monitor_get_fd(monitor);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Checked first so that queued device events do not hold up the destructor's join.
    if (fds[1].revents)
      return;
    if (!(fds[0].revents & POLLIN))
      continue;
    udev_device* d = udev_monitor_receive_device(monitor);
    if (!d)
      continue;
    const char* action = udev_device_get_action(d);
    bool added = action && std::strcmp(action, "add") == 0;
    bool removed = action && std::strcmp(action, "remove") == 0;
    if (added || removed) {
      UsbPlugEvent event = PlugEventFromUdev(InfoOf(d, added));
      // The task may run after this monitor is gone: the weak pointer expires with alive_, and the
      // check then keeps the task away from onEvent_. This relies on the monitor being destroyed
      // on the thread that runs posted tasks, since otherwise it could go away between the check
      // and the call.
      std::weak_ptr<int> alive = alive_;
      main_.Post([this, alive, event, added] {
        if (!alive.expired())
          onEvent_(event, added);
      });
    }
    udev_device_unref(d);
  }
}

} // namespace Quorvane::Usb
