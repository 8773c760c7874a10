/*
 * Finds the default route's interface in procfs text, names its kind from sysfs and joins that
 * with GLib's availability and metering into a NetworkPath. Start connects two GNetworkMonitor
 * signals and queues one idle source; all three lead to Deliver, which computes the path afresh
 * and hands it on. Nothing is compared with the last path, so a handler can get equal paths in a
 * row. Stop undoes Start, and runs both at the head of Start and in the destructor.
 */
#include "platform/network/PathMonitor.h"
#include "platform/core/BoundedFile.h"

#include <gio/gio.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Quorvane::Platform {

namespace fs = std::filesystem;

namespace {
std::string ReadFile(const fs::path& path) {
  return ReadBoundedFile(path, {kSystemFileBound, true}).text;
}
} // namespace

// A name that is not a single folder name is returned as it stands, before it can lead a lookup
// out of sysClassNet; an empty one gives "other".
std::string InterfaceKind(const fs::path& sysClassNet, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return name.empty() ? "other" : name;
  fs::path dir = sysClassNet / name;
  std::error_code ec;
  // Wireless and cellular are tested before ethernet because such interfaces can report type 1 as
  // well.
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec))
    return "wifi";
  std::string uevent = ReadFile(dir / "uevent");
  if (uevent.find("DEVTYPE=wwan") != std::string::npos)
    return "cellular";
  // The character after the 1 is checked so that a longer number, such as 16, does not pass for
  // type 1.
  std::string type = ReadFile(dir / "type");
  // ARPHRD_ETHER on a real device (virtual bridges and veths have no "device" link).
  if (type.rfind("1", 0) == 0 && (type.size() == 1 || type[1] == '\n') &&
      fs::exists(dir / "device", ec) && uevent.find("DEVTYPE=") == std::string::npos)
    return "ethernet";
  return name;
}

std::string DefaultRouteInterface(const std::string& ipv4Routes, const std::string& ipv6Routes) {
  std::istringstream v4(ipv4Routes);
  std::string line, best;
  long bestMetric = LONG_MAX;
  std::getline(v4, line); // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // A line with fewer than eight fields is skipped; columns after the mask are ignored.
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
      continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // A default route has destination and mask both zero, and bit 0x1 marks a route that is up:
    // flags 0003 pass, 0002 do not.
    if (dest != "00000000" || mask != "00000000" || !(f & 0x1))
      continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    // With equal metrics the earlier line stays, since only a lower one replaces it.
    if (m < bestMetric) {
      bestMetric = m;
      best = iface;
    }
  }
  // An IPv4 default route wins whatever metric an IPv6 one has.
  if (!best.empty())
    return best;
  std::istringstream v6(ipv6Routes);
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string dest, destLen, src, srcLen, next, metric, refcnt, use, flags, iface;
    if (!(fields >> dest >> destLen >> src >> srcLen >> next >> metric >> refcnt >> use >> flags >>
          iface))
      continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest != std::string(32, '0') || destLen != "00" || !(f & 0x1) || iface == "lo")
      continue;
    // The IPv6 table writes its metric in hexadecimal, unlike the IPv4 one: 00000400 is 1024.
    long m = std::strtol(metric.c_str(), nullptr, 16);
    if (m < bestMetric) {
      bestMetric = m;
      best = iface;
    }
  }
  return best;
}

GioPathMonitor::GioPathMonitor() : GioPathMonitor(Options{}) {}
GioPathMonitor::GioPathMonitor(Options options) : options_(std::move(options)) {}
GioPathMonitor::~GioPathMonitor() {
  Stop();
}

NetworkPath GioPathMonitor::Current() const {
  NetworkPath path;
  GNetworkMonitor* monitor = monitor_ ? monitor_ : g_network_monitor_get_default();
  path.satisfied = g_network_monitor_get_network_available(monitor);
  path.expensive = g_network_monitor_get_network_metered(monitor);
  std::string iface = DefaultRouteInterface(ReadFile(options_.procRoot / "net/route"),
                                            ReadFile(options_.procRoot / "net/ipv6_route"));
  path.interfaceKind =
      iface.empty() ? "other" : InterfaceKind(options_.sysRoot / "class/net", iface);
  return path;
}

void GioPathMonitor::Deliver() {
  if (handler_)
    handler_(Current());
}

// The signal's availability argument is unused because Deliver reads the whole state again.
void GioPathMonitor::OnChanged(GNetworkMonitor*, int, void* self) {
  static_cast<GioPathMonitor*>(self)->Deliver();
}

void GioPathMonitor::Start(Handler handler) {
  // Stop has to come before the handler is stored, as it clears handler_; it also drops the
  // connections and idle source of an earlier Start.
  Stop();
  handler_ = std::move(handler);
  // GNetworkMonitor signals in the context that was thread-default when it was first made, so
  // the monitor is first asked for inside the handler's context.
  GMainContext* context = options_.context ? options_.context : g_main_context_default();
  g_main_context_push_thread_default(context);
  monitor_ = G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()));
  g_main_context_pop_thread_default(context);
  signal_ =
      g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioPathMonitor::OnChanged), this);
  // Metering changes without the network changing.
  meteredSignal_ =
      g_signal_connect_swapped(monitor_, "notify::network-metered",
                               G_CALLBACK(+[](GioPathMonitor* self) { self->Deliver(); }), this);
  // The first path goes out through an idle source, so the handler runs in its own context and not
  // inside this call.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer self) -> gboolean {
        auto* me = static_cast<GioPathMonitor*>(self);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first and Stop will
        // not look for it.
        me->idle_ = 0;
        me->Deliver();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  idle_ = g_source_attach(idle, context);
  g_source_unref(idle);
}

void GioPathMonitor::Stop() {
  if (idle_) {
    GMainContext* context = options_.context ? options_.context : g_main_context_default();
    // The lookup goes through the context the source was attached to, because g_source_remove
    // searches only the default one.
    if (GSource* source = g_main_context_find_source_by_id(context, idle_))
      g_source_destroy(source);
    idle_ = 0;
  }
  if (monitor_) {
    g_signal_handler_disconnect(monitor_, signal_);
    g_signal_handler_disconnect(monitor_, meteredSignal_);
    g_object_unref(monitor_);
    monitor_ = nullptr;
    signal_ = meteredSignal_ = 0;
  }
  handler_ = nullptr;
}

} // namespace Quorvane::Platform
