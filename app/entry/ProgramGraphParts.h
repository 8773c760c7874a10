#pragma once
// The objects of the program's graph, in the order they are made; the graph's own files and the
// whole-program tests reach them here.

#include "app/account/ApiClient.h"
#include "app/account/StreamConnectSession.h"
#include "app/account/WebKitSignInPresenter.h"
#include "app/channels/DesktopTypingKeys.h"
#include "app/channels/KeyboardModule.h"
#include "app/channels/WebcamLinux.h"
#include "app/entry/LabServices.h"
#include "app/entry/LaunchConnect.h"
#include "app/entry/ProgramAccounts.h"
#include "app/entry/ProgramCaptures.h"
#include "app/entry/ProgramGraph.h"
#include "app/entry/ProgramHealth.h"
#include "app/entry/ProgramKiosk.h"
#include "app/entry/ProgramMedia.h"
#include "app/entry/ProgramOverlays.h"
#include "app/entry/ProgramServices.h"
#include "app/entry/ProgramWindows.h"
#include "app/entry/QuitPath.h"
#include "app/entry/QuitSessionEnd.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/kiosk/KioskMenuReveal.h"
#include "app/logging/AccountBearer.h"
#include "app/logging/CSLog.h"
#include "app/logging/RemoteLog.h"
#include "app/shell/AppShell.h"
#include "app/shell/DesktopServices.h"
#include "app/shell/FilePicker.h"
#include "app/shell/ProductWindow.h"
#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/media/FrameTrace.h"
#include "app/stream/session/HiddenKeyToggles.h"
#include "app/stream/session/SessionSleepHold.h"
#include "app/stream/session/StreamManager.h"
#include "app/support/DesktopAdapter.h"
#include "app/support/ShellSupport.h"
#include "app/ui/overlay/MenuHint.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/ui/session/ManagerSession.h"
#include "app/usb/UsbAppWiring.h"
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/StreamMenus.h"
#include "app/windows/StreamWindow.h"
#include "app/windows/WindowMinimums.h"
#include "platform/clipboard/GtkPasteboard.h"
#include "platform/core/Clock.h"
#include "platform/core/LocalInputHold.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/SecretCredentialStore.h"
#include "platform/http/HttpClient.h"
#include "platform/input/KeyboardState.h"
#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/notify/Notifier.h"
#include "platform/paths/Paths.h"
#include "platform/power/LogindSleepInhibitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"
#include "transport/api/quorvane_transport.h"
#ifdef QV_LAB_CONNECT
#include "app/shell/PanelCalls.h"
#endif

#include <chrono>
#include <optional>

namespace Quorvane::Entry {

struct ProgramGraph::Parts {
  Platform::GlibMainExecutor main;
  // This computer's cameras: the panel lists them and the webcam opens them (it outlives both).
  Channels::V4l2CameraSystem cameras;
  // The input's hidden key sequences, observed by the session controller.
  Platform::NotificationBus notifications;
  // Whether an overlay over the stream or the settings panel holds the user's input: those two
  // set it, the stream windows' input reads it (it outlives all three).
  Platform::LocalInputHold inputHold;
  // The tenant's menu tab: the account side sets it, the stream views' tabs draw it.
  std::unique_ptr<Overlay::TenantMenuTab> tenantTab;
  // The kiosk side: option sets, lockdown, black desktop, helper and terminal settings.
  std::unique_ptr<ProgramKiosk> kiosk;
  std::unique_ptr<QuitPath> quit;
  // The remote log's way to the signed-in user's token (it outlives the graph: shared).
  std::shared_ptr<Logging::AccountBearer> logBearer;
  std::unique_ptr<Platform::LogindSleepInhibitor> inhibitor;
  std::shared_ptr<StreamWindow> window;
  // Monitor 0's frame trace, which the controller's video pipeline writes from the ingest and
  // decode lanes (the pipeline shares it, so a lane still decoding never outlives it).
  std::shared_ptr<Stream::FrameTrace> frameTrace;
  std::shared_ptr<Stream::StreamManager> manager;
  // The input handler's hidden key sequences: the session's watermark and developer HUD.
  std::unique_ptr<Stream::HiddenKeyToggles> hiddenKeys;
  // The inhibitor held while a session is up, following the controller's state.
  std::unique_ptr<Stream::SessionSleepHold> sleepHold;
  // The session's feature parts (made before the controller, or by it), handed to the parts using
  // each.
  std::optional<Stream::SessionFeatures> features;
  // The session as the account side's connect flows see it.
  std::unique_ptr<Account::StreamConnectSession> connectSession;
  std::unique_ptr<Ui::ManagerSession> session;
  std::unique_ptr<QuitSessionEnd> quitEnd;
  std::shared_ptr<Shell::AppShell> shell;
  // The product window: sign-in, machines, settings and support, shown whenever no stream is.
  Shell::GtkKioskPresentation productPresentation;
  std::unique_ptr<Shell::WebUIWindowController> productWindow;
  // Where a lab build's account side goes, and the client that trusts the lab's authority.
  std::unique_ptr<Platform::SoupHttpClient> labHttp;
  std::unique_ptr<Account::WebKitSignInPresenter> labSignInWindow;
  // The account side's sign-in window and where it keeps the session (the Secret Service).
  std::unique_ptr<Account::WebKitSignInPresenter> signInWindow;
  std::unique_ptr<Platform::SecretCredentialStore> credentials;
  Platform::GdkScreenProvider screens;
  // The session's stream windows, input and HUD (after the screens: it reads them to the end).
  std::unique_ptr<ProgramWindows> programWindows;
  std::unique_ptr<Shell::StreamSettingsPanel> panel;
  // The web windows' file inputs pick through GTK's chooser (the desktop portal's where one runs).
  Shell::GtkFilePicker filePicker;
  std::unique_ptr<StreamMenuBar> menus;
  std::unique_ptr<DesktopLinkOpener> links;
  std::unique_ptr<Shell::DesktopFileRevealer> revealer; // the log folder, through the desktop
  // The desktop clipboard and the shell's text view of it.
  std::unique_ptr<Platform::GtkPasteboard> clipboard;
  std::unique_ptr<PasteboardText> pasteboard;
  // Type Clipboard's keys: that clipboard and the stream windows' key pipeline.
  // Shift as the X keyboard has it, for Type Clipboard's keys.
  Platform::GdkKeyboardState shiftState;
  std::unique_ptr<Channels::DesktopTypingKeys> typingKeys;
  // USB sharing, only when its helper is installed beside the app; the menu follows its state.
  std::optional<Usb::UsbAppParts> usb;
  Platform::Subscription usbWatch;
  // Network health, the app's one, with its probes' client.
  std::unique_ptr<Platform::SoupHttpClient> http;
  std::unique_ptr<ProgramHealth> health;
  std::unique_ptr<Platform::GioPathMonitor> healthMonitor; // its path changes
  Platform::Subscription menuWatch;
  std::unique_ptr<LaunchConnect> launchConnect;
#ifdef QV_LAB_CONNECT
  std::unique_ptr<Shell::PanelCalls> panelCalls;
#endif
  Platform::Subscription stateWatch;
  // The session's first picture: the connect's end, for the run report.
  Platform::Subscription videoWatch;
  // The connection state the watch saw last: leaving "connected" ends the session's picture.
  Stream::ConnectionState::Kind lastKind = Stream::ConnectionState::Kind::disconnected;
  Platform::TimerHandle connectTimer;
  std::unique_ptr<ShutdownWatch> shutdownWatch;
  std::chrono::steady_clock::time_point connectStarted;
  // The clipboard sync, the controller's clipboard role.
  std::unique_ptr<ProgramMediaServices> media;
  // Wired by ProgramServices: the controller's USB role (USB sharing's hooks), the Wi-Fi sample,
  // the support-reply notifier and the update controller.
  std::unique_ptr<ProgramSessionServices> services;
  std::unique_ptr<Platform::WifiDetail> wifi;
  std::unique_ptr<Platform::GioPathMonitor> linkMonitor; // the medium of the link line
  std::unique_ptr<Platform::GioNotifier> notifier;
  // The update controller's queues (before it: it posts to them until it goes).
  std::unique_ptr<Platform::ThreadSerialQueue> updateWorker, updateTimers;
  ProgramUpdates updates;
  std::unique_ptr<ControllerUpdateChecker> updateChecker;
  // The account side (after the helper channel it uses).
  std::unique_ptr<ProgramAccounts> accounts;
  // Minimum sizes again whenever the app becomes the active one.
  std::unique_ptr<AppActivationWatch> activation;
  // The support and diagnostics groups; they read the session through the account side.
  std::unique_ptr<Support::ShellSupportParts> support;
};

} // namespace Quorvane::Entry
