#pragma once
// The session controller as the shell sees it: its connection state and the figures of the state
// report mirrored into the shell's own types, and the controls the shell's stream methods call.
// Only what the controller publishes today is wired; the rest answers its defaults until the
// stream windows and the clipboard land.
//
// Threads: main thread only.

#include "app/shell/MethodServices.h"
#include "app/shell/ShellServices.h"
#include "app/stream/StreamManager.h"

#include <functional>
#include <memory>

namespace Quorvane::Entry {

class ManagerSession final : public Shell::StreamSession, public Shell::StreamControls {
public:
  ManagerSession(Platform::MainExecutor& main, std::shared_ptr<Stream::StreamManager> manager);

  static Shell::ConnectionState Mirror(const Stream::ConnectionState& state);
  // The first picture reached the screen (the stream view says so).
  void SetVideoVisible(bool visible);

  // Shell::StreamSession.
  Platform::Observable<Shell::ConnectionState>& Connection() override { return connection_; }
  Platform::Observable<bool>& VideoVisible() override { return videoVisible_; }
  Platform::Observable<bool>& JoinChoicePresent() override { return joinChoice_; }
  Platform::Observable<bool>& JoinWaitPresent() override { return joinWait_; }
  Platform::Observable<bool>& Hdr10Enabled() override { return hdr10_; }
  Platform::Observable<bool>& Colour444Enabled() override { return colour444_; }
  Platform::Observable<bool>& UseAllScreens() override { return useAllScreens_; }
  Shell::StreamSettings Settings() override;
  Shell::PathHealth Health() override { return {}; }
  std::optional<std::string> TakeSessionEndCode() override;
  size_t PerMonitorWindowCount() override {
    return perMonitorWindowCount ? perMonitorWindowCount() : 0;
  }
  void BringStreamWindowsToFront() override {
    if (bringStreamWindowsToFront)
      bringStreamWindowsToFront();
  }
  // The stream windows' answers (none: no per-monitor windows).
  std::function<size_t()> perMonitorWindowCount;
  std::function<void()> bringStreamWindowsToFront;
  void AnnounceChange() override {}

  // Shell::StreamControls.
  void Disconnect() override { manager_->disconnect(); }
  Shell::StreamStats Stats() override;
  void SetTestPage(bool) override {}
  void ApplyQualityPreset(const std::string&) override {}
  void SetStreamingMode(const std::string&) override {}
  void SetStreamQuality(int) override {}
  void SetDisplayRefresh(int, bool) override {}
  void SetHostTunable(int, bool) override {}
  void SetHostTunableValue(int, int) override {}
  void ToggleMic() override {}
  void ToggleWebcam() override {}
  void SetClientOption(const std::string&, bool) override {}
  void SetMenuHintPosition(const std::string&) override {}
  void SetSelectedCamera(std::optional<std::string>) override {}
  void SetWebcamResolution(const std::string&) override {}
  void SetWebcamBitrate(const std::string&) override {}

private:
  std::shared_ptr<Stream::StreamManager> manager_;
  Platform::Observable<Shell::ConnectionState> connection_;
  Platform::Observable<bool> videoVisible_, joinChoice_, joinWait_, hdr10_, colour444_,
      useAllScreens_;
  Platform::Subscription mirror_;
};

} // namespace Quorvane::Entry
