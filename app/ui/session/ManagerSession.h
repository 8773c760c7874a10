#pragma once
// The session controller as the shell sees it: its connection state and the figures of the state
// report mirrored into the shell's own types, and the controls the shell's stream methods call.
// Every control reaches the controller (which stores it and tells the machine); one that cannot
// act here says why instead.
//
// Threads: main thread only.

#include "app/channels/WebcamSeams.h"
#include "app/shell/MethodServices.h"
#include "app/shell/ShellServices.h"
#include "app/stream/session/StreamManager.h"
#include "platform/core/Required.h"

#include <functional>
#include <memory>

namespace Quorvane::Ui {

class ManagerSession final : public Shell::StreamSession, public Shell::StreamControls {
public:
  // `features` are the session's feature controllers the shell's controls, settings and figures
  // act on (the controller's own; they live as long as it); `cameras` lists this computer's
  // cameras; `setUseAllScreens` builds or removes the
  // per-monitor windows (the stream windows' switch, which stores the setting).
  // The stream windows' answers.
  struct Windows {
    Platform::RequiredFn<size_t()> perMonitorWindowCount;
    Platform::RequiredFn<void()> bringStreamWindowsToFront;
  };

  ManagerSession(Platform::MainExecutor& main, std::shared_ptr<Stream::StreamManager> manager,
                 Stream::SessionFeatures features, Channels::CameraSystem& cameras,
                 std::function<void(bool)> setUseAllScreens, Windows windows);

  // The first picture reached the screen (the stream view says so).
  void SetVideoVisible(bool visible);
  // The all-screens switch changed elsewhere (the menu): the pages hear of it.
  void UseAllScreensChanged();
  std::vector<Shell::Camera> Cameras();

  // Shell::StreamSession.
  Platform::Observable<Shell::ConnectionState>& Connection() override { return connection_; }
  Platform::Observable<bool>& VideoVisible() override { return videoVisible_; }
  Platform::Observable<bool>& JoinChoicePresent() override { return joinChoice_; }
  Platform::Observable<bool>& JoinWaitPresent() override { return joinWait_; }
  Platform::Observable<bool>& Hdr10Enabled() override { return hdr10_; }
  Platform::Observable<bool>& Colour444Enabled() override { return colour444_; }
  Platform::Observable<bool>& UseAllScreens() override { return useAllScreens_; }
  Shell::StreamSettings Settings() override;
  Shell::PathHealth Health() override;
  std::optional<std::string> TakeSessionEndCode() override;
  size_t PerMonitorWindowCount() override { return windows_.perMonitorWindowCount(); }
  void BringStreamWindowsToFront() override { windows_.bringStreamWindowsToFront(); }
  void AnnounceChange() override {}

  // Shell::StreamControls.
  void Disconnect() override { manager_->Disconnect(); }
  Shell::StreamStats Stats() override;
  Shell::ControlOutcome SetTestPage(bool on) override;
  Shell::ControlOutcome ApplyQualityPreset(const std::string& name) override;
  Shell::ControlOutcome SetStreamingMode(const std::string& mode) override;
  Shell::ControlOutcome SetStreamQuality(int quality) override;
  Shell::ControlOutcome SetDisplayRefresh(int fps, bool followDisplay) override;
  Shell::ControlOutcome SetHostTunable(int id, bool on) override;
  Shell::ControlOutcome SetHostTunableValue(int id, int value) override;
  Shell::ControlOutcome ToggleMic() override;
  Shell::ControlOutcome ToggleWebcam() override;
  Shell::ControlOutcome SetClientOption(const std::string& key, bool value) override;
  Shell::ControlOutcome SetMenuHintPosition(const std::string& position) override;
  Shell::ControlOutcome SetSelectedCamera(std::optional<std::string> id) override;
  Shell::ControlOutcome SetWebcamResolution(const std::string& value) override;
  Shell::ControlOutcome SetWebcamBitrate(const std::string& value) override;

private:
  Shell::ControlOutcome Tunable(int id, const std::function<void(Stream::HostTunable)>& apply);

  std::shared_ptr<Stream::StreamManager> manager_;
  Stream::SessionFeatures features_;
  Channels::CameraSystem& cameras_;
  std::function<void(bool)> setUseAllScreens_;
  Platform::Observable<Shell::ConnectionState> connection_;
  Platform::Observable<bool> videoVisible_, joinChoice_, joinWait_, useAllScreens_;
  Platform::Observable<bool>&hdr10_, &colour444_;
  Platform::Subscription mirror_, joinChoiceWatch_, joinWaitWatch_;
  Windows windows_;
};

} // namespace Quorvane::Ui
