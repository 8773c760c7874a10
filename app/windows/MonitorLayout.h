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

#include "app/hudrecords/HudRecords.h"
#include "app/windows/LayoutSeams.h"
#include "app/windows/MonitorPlacement.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "wire/FrameRateCommand.h"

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
using MonitorGeometry = Hud::HudMonitorFacts;

inline constexpr uint16_t kCommandSetFps = Stream::FrameRateCommand::kCommand;
inline constexpr uint16_t kCommandSetDpi = 9;
inline constexpr auto kLayoutDebounce = std::chrono::milliseconds(400);
inline constexpr auto kDrawableSettle = std::chrono::milliseconds(150);

class MonitorLayout : public std::enable_shared_from_this<MonitorLayout> {
public:
  struct Environment {
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<LayoutLink*> link;
    Platform::Required<StreamSurfaces*> surfaces; // the stream view and windows, once they exist
    Platform::RequiredFn<void(std::string_view)> log;
  };
  static std::shared_ptr<MonitorLayout> Create(Environment env, LayoutState state);

  // The layout part of the session announcement (the commands are the controller's): at once
  // with "initial", or, when deferred, with the full-screen window's first drawable.
  void Announce(bool deferLayout);
  void ResendLayout(const std::string& reason);
  // The main stream view's drawable changed (pixels).
  void DrawableSizeChanged(double width, double height);
  bool ScheduleMonitorLayout(const std::string& reason, bool force, double width, double height);
  void ResendPerMonitorLayout();
  void SetDisplayRefresh(uint16_t rate, bool followDisplay);
  // The rate changed (the controller sent SET_FPS): the layout goes again at the size last
  // requested, logged as "refresh <rate>Hz"; the signature leaves the rate out, so it is sent only
  // when something else changed too.
  void AnnounceRefresh(uint16_t rate);
  void SendDpi();
  void SendDpiAllHeads(uint16_t value, const std::string& reason);
  void SetRetinaEnabled(bool on);
  bool RetinaEnabled() const { return state_.retinaEnabled; }
  std::vector<QuorvaneMonitorDesc> BuildMonitorDescriptors(uint16_t width, uint16_t height);
  bool AnyStreamWindowMiniaturised();

  // The screens, the one at the desktop's origin first.
  std::vector<Platform::Screen> OrderedScreens() const;
  // The session's timers started: the pending send is dropped.
  void CancelPendingSend();
  bool SendPending() const { return pending_.has_value(); }
  // The per-monitor windows were torn down.
  void ForgetPerMonitor();

  // Kiosk full-screen transitions park drawable sizes here (set by the window code).
  bool suppressDrawableResize = false;
  PixelSize pendingDrawableSize;
  const std::map<uint8_t, MonitorGeometry>& PerMonitorGeometry() const { return geometry_; }
  const std::string& LastPerMonitorSig() const { return lastPerMonitorSig_; }

private:
  struct PendingSend {
    uint16_t width, height;
    std::string reason;
  };
  MonitorLayout(Environment env, LayoutState state);
  void Log(const std::string& line) const;
  void DebounceMonitorLayout(uint16_t width, uint16_t height, const std::string& reason,
                             bool force);
  void ArmSend(uint16_t width, uint16_t height, const std::string& reason);
  void RunPendingMonitorSend();
  void SendClientMonitors(uint16_t width, uint16_t height, const std::string& reason);
  void ScheduleResizeLayout(double width, double height);
  PixelSize NativePixelSize() const;

  Environment env_;
  LayoutState state_;
  std::optional<PendingSend> pending_; // recorded until a send runs while connected
  Platform::TimerHandle sendTimer_, settleTimer_;
  std::string lastPerMonitorSig_;
  std::map<uint8_t, MonitorGeometry> geometry_;
};

} // namespace Quorvane::Windows
