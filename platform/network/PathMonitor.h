#pragma once
// Whether the computer has a usable network path, and over which kind of interface. The real
// monitor follows GLib's GNetworkMonitor (netlink underneath) and names the interface of the
// default route from /sys/class/net; the scripted one is driven by tests.
//
// Threads: the handler runs on the GLib main context given to the real monitor (the default one
// when none), or on the thread that calls ScriptedPathMonitor::Push.

#include "platform/core/Mutex.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GNetworkMonitor GNetworkMonitor;

namespace Quorvane::Platform {

struct NetworkPath {
  bool satisfied = false;
  // "ethernet", "wifi", "cellular", else the interface's name, else "other".
  std::string interfaceKind;
  // Metered (GLib's network-metered: a phone hotspot, a capped plan); "constrained" (a low-data
  // mode) has no Linux counterpart and stays false.
  bool expensive = false;
  bool constrained = false;
  bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // The handler gets the current path soon after Start and every change after it.
  virtual void Start(Handler handler) = 0;
  virtual void Stop() = 0;
};

// The kind of a network interface from its sysfs folder (`sysClassNet`/`name`).
std::string InterfaceKind(const std::filesystem::path& sysClassNet, const std::string& name);
// The interface of the IPv4 default route with the lowest metric in /proc/net/route's text, else
// of the IPv6 default route in /proc/net/ipv6_route's text; empty when there is none.
std::string DefaultRouteInterface(const std::string& ipv4Routes, const std::string& ipv6Routes);

class GioPathMonitor final : public PathMonitor {
public:
  struct Options {
    GMainContext* context = nullptr;          // where the handler runs; default context if null
    std::filesystem::path procRoot = "/proc"; // net/route, net/ipv6_route
    std::filesystem::path sysRoot = "/sys";   // class/net
  };
  GioPathMonitor();
  explicit GioPathMonitor(Options options);
  ~GioPathMonitor() override;
  void Start(Handler handler) override;
  void Stop() override;

  NetworkPath Current() const; // computed now

private:
  static void OnChanged(GNetworkMonitor* monitor, int available, void* self);
  void Deliver();

  Options options_;
  Handler handler_;
  GNetworkMonitor* monitor_ = nullptr;
  unsigned long signal_ = 0, meteredSignal_ = 0;
  unsigned idle_ = 0;
};

} // namespace Quorvane::Platform
