#pragma once
// Tells the machine, and tells it again whenever they change, how many monitors this client
// shows, their pixel sizes and places, their refresh rates, the DPI scale and the frame rate:
// the monitor layout message and the SET_DPI and SET_FPS commands. Requests are de-duplicated by
// remembered values and debounced, so a window drag or a full-screen animation gives one
// announcement.
//
// Threads: main thread only. Every delay runs on the executor given,
// so tests drive it with a manual executor and a fake clock. Timers hold the announcer weakly.
// Lifetime: made by Create() (held by shared_ptr).

#include "app/windows/LayoutSeams.h"
#include "app/windows/MonitorPlacement.h"
#include "platform/core/MainExecutor.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Windows {

// What the HUD shows of one monitor: its id, drawable and requested sizes and refresh rate.
struct MonitorGeometry {
  uint8_t id = 0;
  uint16_t w = 0, h = 0, reqW = 0, reqH = 0, hz = 0;
  bool operator==(const MonitorGeometry&) const = default;
};

inline constexpr uint16_t kCommandSetFps = 3;
inline constexpr uint16_t kCommandSetDpi = 9;
inline constexpr auto kLayoutDebounce = std::chrono::milliseconds(400);
inline constexpr auto kDrawableSettle = std::chrono::milliseconds(150);

class MonitorLayout : public std::enable_shared_from_this<MonitorLayout> {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;      // required
    Platform::ScreenProvider* screens = nullptr; // required
    LayoutLink* link = nullptr;                  // required
    StreamSurfaces* surfaces = nullptr;          // none: no stream view or windows yet
    std::function<void(std::string_view)> log;   // CSLog when none
  };
  static std::shared_ptr<MonitorLayout> Create(Environment env, LayoutState state);

  // The layout part of the session announcement (the commands are the controller's): at once
  // with "initial", or, when deferred, with the full-screen window's first drawable.
  void announce(bool deferLayout);
  void resendLayout(const std::string& reason);
  // The main stream view's drawable changed (pixels).
  void drawableSizeChanged(double width, double height);
  bool scheduleMonitorLayout(const std::string& reason, bool force, double width, double height);
  void resendPerMonitorLayout();
  void setDisplayRefresh(uint16_t rate, bool followDisplay);
  // The rate changed (the controller sent SET_FPS): the layout goes again at the size last
  // requested, logged as "refresh <rate>Hz"; the signature leaves the rate out, so it is sent only
  // when something else changed too.
  void announceRefresh(uint16_t rate);
  void sendDpi();
  void sendDpiAllHeads(uint16_t value, const std::string& reason);
  void setRetinaEnabled(bool on);
  bool retinaEnabled() const { return state_.retinaEnabled; }
  std::vector<QuorvaneMonitorDesc> buildMonitorDescriptors(uint16_t width, uint16_t height);
  bool anyStreamWindowMiniaturised();

  // The screens, the one at the desktop's origin first.
  std::vector<Platform::Screen> orderedScreens() const;
  // The session's timers started: the pending send is dropped.
  void cancelPendingSend();
  bool sendPending() const { return pending_.has_value(); }
  // The per-monitor windows were torn down.
  void forgetPerMonitor();

  // Kiosk full-screen transitions park drawable sizes here (set by the window code).
  bool suppressDrawableResize = false;
  PixelSize pendingDrawableSize;
  const std::map<uint8_t, MonitorGeometry>& perMonitorGeometry() const { return geometry_; }
  const std::string& lastPerMonitorSig() const { return lastPerMonitorSig_; }

private:
  struct PendingSend {
    uint16_t width, height;
    std::string reason;
  };
  MonitorLayout(Environment env, LayoutState state);
  void log(const std::string& line) const;
  void debounceMonitorLayout(uint16_t width, uint16_t height, const std::string& reason,
                             bool force);
  void armSend(uint16_t width, uint16_t height, const std::string& reason);
  void runPendingMonitorSend();
  void sendClientMonitors(uint16_t width, uint16_t height, const std::string& reason);
  void scheduleResizeLayout(double width, double height);
  PixelSize nativePixelSize() const;

  Environment env_;
  LayoutState state_;
  std::optional<PendingSend> pending_; // recorded until a send runs while connected
  Platform::TimerHandle sendTimer_, settleTimer_;
  std::string lastPerMonitorSig_;
  std::map<uint8_t, MonitorGeometry> geometry_;
};

} // namespace Quorvane::Windows
