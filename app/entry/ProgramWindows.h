#pragma once
// The program's stream windows: the session's surfaces as app/windows runs them (the main stream
// window's full screen, the per-monitor windows, the layout announcer), the input channel on the
// main stream view, and the heads-up display fed by the session controller's once-a-second push.
//
// Made before the session controller (which takes the roles it answers and HudSampler()), bound
// to it once it exists (Bind), shut down before it goes (Shutdown).
// It answers the controller's input, windows, HUD and application roles: the input handler and
// keyboard, the stream windows and their layout, the HUD's views, the first-run walkthrough and
// the terminate request.
//
// Threads: main thread only.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/SessionFeatures.h"
#include "app/windows/HudBridge.h"
#include "app/windows/StreamWindow.h"
#include "app/windows/StreamWindows.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/NotificationBus.h"
#include "platform/core/Required.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Channels {
class InputHost;
class KeyboardModule;
} // namespace Quorvane::Channels

namespace Quorvane::Windows {
class GtkWindowSystem;
}

namespace Quorvane::Kiosk {
class KioskLockdown;
class PresentationOptions;
} // namespace Quorvane::Kiosk

namespace Quorvane::Stream {
struct StreamSessionEnvironment;
}
namespace Quorvane::Overlay {
class StreamOverlays;
}

namespace Quorvane::Entry {

class ProgramWindows final : public MainViewHooks {
public:
  struct Environment {
    // Every member is required (a neighbour left out would fail only when it is first reached: a
    // per-monitor window closed with nothing to quit, a diagnostics copy with no clipboard, a
    // hidden key sequence posted nowhere); designated initialisers in this order.
    Platform::MainExecutor& main;
    Platform::Clock& clock;
    Platform::Settings& settings;
    Platform::ScreenProvider& screens;
    // Held while an overlay over the stream or the settings panel has the user's input: the
    // input then sends nothing to the machine. The program's one, shared with those two.
    const Platform::LocalInputHold& inputHold;
    Platform::Required<std::shared_ptr<StreamWindow>> surface; // the main stream window
    Platform::Required<Kiosk::PresentationOptions*> presentation;
    Platform::Required<const Kiosk::KioskLockdown*> lockdown;
    // The application's terminate request: a per-monitor window closed by the user, the
    // machine's terminate command.
    Platform::RequiredFn<void()> terminate;
    Platform::RequiredFn<void()> restoreProductUi;  // the session is over
    Platform::RequiredFn<void()> fullScreenChanged; // a window entered or left full screen
    // The same, with the window and whether it entered (the kiosk menu reveal follows it).
    Platform::RequiredFn<void(Windows::WindowRef, bool entered)> kioskWindowChanged;
    // The diagnostics copy's text for the clipboard.
    Platform::RequiredFn<void(const std::string&)> copyToPasteboard;
    Platform::RequiredFn<void(std::string_view)> log;
    // The shell and its in-stream settings panel, as the input's shortcuts see them.
    Platform::RequiredFn<bool()> appShellExists;
    Platform::RequiredFn<bool()> settingsPanelVisible;
    Platform::RequiredFn<void()> openSettingsPanel;
    Platform::RequiredFn<void()> closeSettingsPanel;
    // Runs a stream menu command by name, for the menu's accelerators typed into the stream.
    Platform::RequiredFn<void(const std::string&)> menuCommand;
    // Where the input's hidden key sequences are posted (the session controller observes them).
    Platform::Required<Platform::NotificationBus*> notifications;
  };
  explicit ProgramWindows(Environment env);
  ~ProgramWindows() override;
  ProgramWindows(const ProgramWindows&) = delete;
  ProgramWindows& operator=(const ProgramWindows&) = delete;

  // What the session controller is made with: its input, windows and application roles
  // (FillSessionRoles sets the three).
  Stream::SessionInput& SessionInput();
  Stream::SessionWindows& SessionWindows();
  Stream::SessionApp& SessionApp();
  void FillSessionRoles(Stream::StreamSessionEnvironment& env);
  Stream::HudSampler* HudSampler() { return &hud_; }
  // The drawing views' renderers by monitor: the main view's as monitor 0 unless every screen
  // has its own window.
  std::map<uint8_t, Stream::RendererCounters> RendererCounters();
  // Each drawing renderer's presenting since it was last asked (the frame ledger's, alone).
  std::map<uint8_t, Stream::PresentStats> TakePresentStats();
  // The picture totals of this run's stream views, per-monitor views that went included: where
  // every picture decoded for them went.
  Stream::PresentStats PictureTotals() const;

  // The controller exists: the stream windows are made over its layout values and link.
  void Bind(std::shared_ptr<Stream::StreamManager> manager,
            const Stream::SessionFeatures& features);
  // Before the controller goes: the windows, the input and the head views are let go.
  void Shutdown();

  // The menu's commands: the user's all-screens switch (stored, windows rebuilt, layout resent)
  // and full screen of the stream window, which sessions use too.
  void SetUseAllScreens(bool on);
  void ToggleFullScreen();
  bool AnyFullScreen() const;
  bool IsFullScreen(Windows::WindowRef window) const;
  // The kiosk calls: every stream window out of full screen; every one minimised (true when any
  // was).
  void ExitAllFullScreen();
  bool MinimiseAllFullScreen();
  // The stream windows in kiosk full screen (what the settings panel's scrims cover).
  std::vector<GtkWidget*> KioskFullscreenWidgets() const;
  Windows::GtkWindowSystem& WindowSystem();
  // Whether this window of the app is in kiosk full screen (it keeps its own minimum size).
  bool IsKioskFullScreen(GtkWindow* window) const;
  // For the shell, which shows the stream: the per-monitor windows there are, and bringing them
  // to the front (in place of the main window) while they exist.
  size_t PerMonitorWindowCount() const;
  // A session that starts now shows in the per-monitor windows, not in the main window.
  bool PerMonitorWindowsPresent() const;
  void BringStreamWindowsToFront();
  // A per-monitor view drew its first picture (its renderer's callback, on the main thread).
  void HeadFirstFrame(uint8_t monitorId);
  // The session's picture is gone (it ended, or its link dropped and a reconnect runs): what
  // outlives it here starts the next one as new. Each view's renderer reports its next first
  // picture again and shows black until then; the input forgets the machine's cursor shape and
  // text focus; the HUD's text goes.
  void SessionEnded();
  // A connect begins (the state went from disconnected to connecting): the stream windows
  // present its session as they did the run's first.
  void NewConnect();
  // The user's copy command (Super+F3 with the HUD shown): the stream window's HUD as plain text
  // with the newest 200 events; nothing while the HUD is off.
  void CopyDiagnostics();

  // The overlay views over the windows (pills, banners, join cards, the HUD panels, the menu
  // tab, the watermark, the connecting card): set before Bind, kept until Shutdown. With them the
  // HUD is drawn by the views instead of the text labels.
  void SetOverlays(std::unique_ptr<Overlay::StreamOverlays> overlays);
  Overlay::StreamOverlays* Overlays() const;
  // An overlay or the settings panel holds the user's input here.
  bool LocalInputHeld() const { return env_.inputHold.Held(); }

  Windows::StreamWindows* GetWindows() const { return windows_.get(); }
  Channels::InputHandler* Input() const;
  Channels::KeyboardModule* Keyboard() const;
  // The input's view of the windows (which is in kiosk full screen, which is which).
  Channels::InputHost* InputHost() const;
  // The HUD text last shown on the main window and on each per-monitor window.
  const std::string& MainHudText() const { return mainHudText_; }
  const std::map<uint8_t, std::string>& HeadHudTexts() const { return headHudTexts_; }

  // MainViewHooks.
  bool UseAllScreens() const override;
  void MainSinkChanged(std::shared_ptr<Stream::FrameSink> sink) override;
  void MainDrawableChanged(int width, int height) override;
  void MainViewMade(Stream::StreamView& view) override;
  bool HudVisible() const override;

  struct Parts;
  class Services;
  class Host;

private:
  void RefreshDecoders();
  // A per-monitor window's pointer, keys and focus go to the input handler.
  void AttachHeadInput(uint8_t monitorId);
  // ...and go, letting go of the keyboard first if its window holds it.
  void DropHeadInput(uint8_t monitorId);
  std::optional<Windows::WindowRef> WindowOfXid(uint64_t xid) const;
  void ShowHud();
  // Opens the in-stream settings panel on the first run: while "quorvane.ui.walkthroughSeen" is
  // not set and the panel is not showing; the setting is then stored.
  void ConsiderWalkthrough();
  void Log(const std::string& line) const;

  Environment env_;
  Windows::HudSamplerBridge hud_;
  std::unique_ptr<Parts> parts_;
  std::weak_ptr<Stream::StreamManager> manager_;
  // The bound session's feature parts (they live as long as its controller).
  std::optional<Stream::SessionFeatures> features_;
  std::shared_ptr<Windows::StreamWindows> windows_;
  std::shared_ptr<Stream::FrameSink> mainSink_;
  std::string mainHudText_;
  std::map<uint8_t, std::string> headHudTexts_;
};

} // namespace Quorvane::Entry
