#pragma once
// What the shell needs of its neighbours: the session object, kiosk mode, the stream surface and
// the product window, network health, the settings panel and a few desktop services. Each is a
// small interface the real subsystem fills as it lands; the tests use fakes.
//
// Threads: main thread only, like the shell.

#include "app/connection/ConnectionState.h"
#include "app/logging/CSLevel.h"
#include "platform/core/Observable.h"
#include "platform/screen/ScreenProvider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Shell {

using Json = nlohmann::json;

// Dock, menu bar, process switching, force quit, session end and hiding held while kiosk
// lockdown is on.
inline constexpr int kLockedPresentationOptions = 506;

// The session's connection state, the same record the session controller publishes.
using ConnectionState = Stream::ConnectionState;
using ConnectionKind = ConnectionState::Kind;

// The figures of the stream state report, as the session object holds them.
struct StreamSettings {
  // What this client asks for, which the panel's controls set and show; and what the machine
  // last reported streaming with, which catches up a statistics message later.
  std::string streamingMode = "adaptive"; // adaptive, quality, responsive
  int streamQuality = 80;
  std::string serverMode = "adaptive";
  int serverQuality = 0;
  bool testPage = false;
  int targetFPS = 60;
  std::optional<int> displayRefreshOverride;
  std::optional<std::string> currentQualityPreset; // smooth, balanced, sharp
  std::map<int, bool> hostTunables;                // by tunable id
  std::map<int, int> hostTunableValues;
  bool hostAllowsTuning = false;
  std::string menuHintPosition = "center";
  bool webcamEnabled = false;
  std::optional<std::string> selectedCameraID;
  std::string webcamResolution = "hd720";
  std::string webcamBitrate = "auto";
  bool webcamAutoOnRequest = false;
  bool micEnabled = false;
  int64_t webcamCurrentBitrateBps = 0;
  bool retinaEnabled = false, fpsFeedback = false, displayLayerPath = false, invertScroll = false,
       positionalKeys = false, useAllScreens = false, colour444Enabled = false,
       hdr10Enabled = false, clockSync = false;
};

struct PathHealth {
  std::string verdict = "OK";
  int sessionSamples = 0;
  int sessionDegraded = 0;
};

// The session object as the shell watches it.
class StreamSession {
public:
  virtual ~StreamSession() = default;
  virtual Platform::Observable<ConnectionState>& Connection() = 0;
  virtual Platform::Observable<bool>& VideoVisible() = 0;
  virtual Platform::Observable<bool>& JoinChoicePresent() = 0;
  virtual Platform::Observable<bool>& JoinWaitPresent() = 0;
  virtual Platform::Observable<bool>& Hdr10Enabled() = 0;
  virtual Platform::Observable<bool>& Colour444Enabled() = 0;
  virtual Platform::Observable<bool>& UseAllScreens() = 0;
  virtual StreamSettings Settings() = 0;
  virtual PathHealth Health() = 0;
  // The end code the session knows, cleared as it is taken.
  virtual std::optional<std::string> TakeSessionEndCode() = 0;
  virtual size_t PerMonitorWindowCount() = 0;
  virtual void BringStreamWindowsToFront() = 0;
  virtual void AnnounceChange() = 0; // views that observe the session redraw
};

// Kiosk mode and its lockdown.
class KioskServices {
public:
  virtual ~KioskServices() = default;
  virtual bool LockdownOn() = 0;
  // Returns the lockdown flag; logs the refused action when it is on.
  virtual bool Refuses(const std::string& action) = 0;
  virtual bool IsKioskMode() = 0;
  virtual void RestartNow(std::function<void(bool accepted)> done) = 0;
  virtual void RefreshHelperStatus(std::function<void()> done) = 0;
  virtual bool HelperProvisioned() = 0; // status present and provisioned
  // Asks the system to shut down or restart; answers an error text, none on success.
  virtual void SendPowerEvent(bool restart,
                              std::function<void(std::optional<std::string>)> done) = 0;
  // Minimises the stream windows in kiosk full screen; false when there were none.
  virtual bool MinimiseAllStreamWindows() = 0;
  virtual bool StreamWindowInKioskFullscreen() = 0;
  virtual void ExitStreamKioskFullscreen() = 0;
  virtual void ReapDeadWindows() = 0;
};

// The stream surface window and the application's presentation.
class StreamSurface {
public:
  virtual ~StreamSurface() = default;
  virtual bool Exists() = 0;
  virtual void OrderOut() = 0;
  virtual void MakeKeyAndOrderFront() = 0;
  virtual bool Miniaturised() = 0;
  virtual void Deminiaturise() = 0;
  virtual void Miniaturise() = 0;
  virtual void ActivateApp() = 0;
};

// Kiosk full screen for a window, plain backdrops on the other screens, and the locked
// presentation (dock, panels, switching, force quit, session end and hiding held) as one call.
class KioskPresentation {
public:
  virtual ~KioskPresentation() = default;
  virtual void EnterFullscreen(GtkWidget* window) = 0;
  virtual void ExitFullscreen(GtkWidget* window) = 0;
  // One plain window covering each given screen frame; an empty list removes them.
  virtual void SetBackdrops(const std::vector<Platform::Rect>& frames) = 0;
  virtual void SetLocked(bool locked) = 0;
  // The presentation options as a number for the log lines: 506 while locked, else 0.
  virtual int Options() = 0;
};

// The product UI window as the shell reaches it.
class ProductUIHost {
public:
  virtual ~ProductUIHost() = default;
  virtual void Show() = 0;
  virtual void OrderOut() = 0;
  virtual void SetKiosk(bool on) = 0;
  // Page-driven resize: a missing side keeps the current size.
  virtual void Resize(std::optional<double> width, std::optional<double> height) = 0;
  virtual void Miniaturise() = 0;
  virtual bool HasPage() = 0;
  virtual bool Visible() = 0;
  // The window's frame size in points; zero without a window.
  virtual std::pair<double, double> FrameSize() = 0;
  virtual void Evaluate(const std::string& script,
                        std::function<void(std::optional<std::string> error)> done) = 0;
};

struct KioskPairingCheck {
  bool paired = false, provisioned = false;
  std::optional<std::string> error;
  std::optional<int> restartInSeconds;
};

// The tenant's chosen client view and the kiosk helper behind it.
class ClientViewSource {
public:
  virtual ~ClientViewSource() = default;
  virtual void SetOnChange(std::function<void()> onChange) = 0;
  virtual void Start() = 0;
  virtual bool CurrentIsKiosk() = 0;
  virtual std::string CurrentView() = 0; // compact, standard or kiosk
  virtual bool IsKioskMode() = 0;
  virtual Json KioskStatus() = 0;
  virtual void RefreshHelperStatus(std::function<void()> done) = 0;
  // The helper's terminal name after a refresh, empty without a status.
  virtual std::string TerminalName() = 0;
  // Pairing code and lifetime, or an error code (none when the store gave none).
  virtual void
  BeginPairing(std::function<void(std::optional<std::string> code, int expiresInSeconds,
                                  std::optional<std::string> error)>
                   done) = 0;
  virtual void CheckPairing(const std::string& code,
                            std::function<void(KioskPairingCheck)> done) = 0;
  virtual void EnterMaintenance(const std::string& password,
                                std::function<void(bool, std::optional<std::string>)> done) = 0;
  // Computed off the main thread; `done` runs on the main thread.
  virtual void TerminalReport(const std::string& terminalName, std::function<void(Json)> done) = 0;
};

// The in-stream settings panel's page; does nothing until the panel exists.
class PanelPort {
public:
  virtual ~PanelPort() = default;
  virtual void Emit(const std::string& event, const Json& payload) = 0;
  // Opens the panel over the stream unless it is already visible.
  virtual void OpenIfHidden() = 0;
  virtual void RestartIdleTimer() = 0;
  virtual void Close() = 0;
  // Large or normal; lays an open panel out again when the size changed.
  virtual void SetLarge(bool large) = 0;
};

// Shows a file selected in the desktop's file manager.
class FileRevealer {
public:
  virtual ~FileRevealer() = default;
  // Shows the file in the desktop's file manager, or opens its folder; `done` gets none when the
  // desktop took it, else a readable reason (on the main thread, once).
  virtual void Reveal(const std::string& path,
                      std::function<void(std::optional<std::string> error)> done) = 0;
};

struct HardwareDecodeProbes {
  bool can444 = true;
  bool can10Bit = true;
};

struct Camera {
  std::string id, name;
};

} // namespace Quorvane::Shell
