#pragma once
// The medium this computer reaches the network over (Ethernet, Wi-Fi, cellular, other), from the
// path monitor: each change is logged once with the path's costs and the last Wi-Fi sample, and
// the HUD and the statistics name it.
//
// Threads: main thread only (checked in debug builds); the monitor's own thread only posts to it.

#include "platform/core/MainExecutor.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Platform {
class PathMonitor;
class WifiDetail;
struct NetworkPath;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class LinkMedium {
public:
  using Log = std::function<void(std::string_view)>;
  LinkMedium(Platform::MainExecutor& main, Platform::PathMonitor& monitor,
             Platform::WifiDetail& wifi, Log log);

  // Starts the monitor once per run; its changes reach this object while `owner` (its holder)
  // lives.
  void Start(std::weak_ptr<const void> owner);
  void PathChanged(const Platform::NetworkPath& path);
  // "ethernet", "wifi", "cellular", "loopback", "other" or "unknown" (no path seen yet).
  const std::string& Medium() const { return medium_; }
  // The medium as the HUD names it.
  std::string Label() const;

private:
  Platform::MainExecutor& main_;
  Platform::PathMonitor& monitor_;
  Platform::WifiDetail& wifi_;
  Log log_;
  std::string medium_ = "unknown";
  bool loggedOnce_ = false;
  bool started_ = false;
};

} // namespace Quorvane::Stream
