#pragma once
// The session controller's windows role, answered by the stream windows and the screens they
// are on. The app entry gives one to the controller.
//
// Threads: main thread only.

#include "app/stream/link/SessionSeams.h"
#include "app/windows/MonitorPlacement.h"
#include "app/windows/StreamWindows.h"
#include "platform/screen/ScreenProvider.h"

namespace Quorvane::Windows {

class WindowSessionServices final : public Stream::SessionWindows {
public:
  // None is owned. The windows are bound with setWindows once made (they need the controller,
  // which needs this role); until then the window hooks do nothing. The screens answer at once,
  // windows or not.
  explicit WindowSessionServices(Platform::ScreenProvider& screens,
                                 StreamWindows* windows = nullptr)
      : screens_(screens), windows_(windows) {}
  void SetWindows(StreamWindows* windows) { windows_ = windows; }

  // In the windows' order: the controller asks while it is being made (its retina default),
  // before any stream window is bound to it.
  std::vector<double> ScreenBackingScales() const override {
    std::vector<double> scales;
    for (const auto& screen : OrderScreens(screens_.All()))
      scales.push_back(screen.scale);
    return scales;
  }

  void PresentSession(bool keepWindowed) override {
    if (windows_)
      windows_->PresentSession(keepWindowed);
  }
  void AnnounceSession(bool deferLayout) override {
    if (windows_)
      windows_->AnnounceSession(deferLayout);
  }
  void ResendLayout(const std::string& reason) override {
    if (windows_)
      windows_->ResendLayout(reason);
  }
  void AnnounceRefresh(uint16_t rate) override {
    if (windows_)
      windows_->AnnounceRefresh(rate);
  }
  void TeardownPerMonitorWindows(bool restoreInput) override {
    if (windows_)
      windows_->TeardownPerMonitorWindows(restoreInput);
  }
  bool StreamWindowShownWindowed() const override {
    return windows_ && windows_->StreamWindowShownWindowed();
  }
  bool StreamWindowWantsFullScreen() const override {
    return windows_ && windows_->StreamWindowWantsFullScreen();
  }
  // The X screens report no extended dynamic range headroom: the machine is asked for SDR.
  bool AnyScreenSupportsEdr() const override { return false; }

private:
  Platform::ScreenProvider& screens_;
  StreamWindows* windows_;
};

} // namespace Quorvane::Windows
