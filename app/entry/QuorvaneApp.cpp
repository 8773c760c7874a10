#include "app/entry/QuorvaneApp.h"

#include "app/account/ApiClient.h"
#include "app/account/WebKitSignInPresenter.h"
#include "app/channels/KeyboardModule.h"
#include "app/channels/WebcamLinux.h"
#include "app/entry/DesktopAdapter.h"
#include "app/entry/DisplayBackend.h"
#include "app/entry/LabServices.h"
#include "app/entry/ManagerSession.h"
#include "app/entry/ProductWindow.h"
#include "app/entry/ProgramAccounts.h"
#include "app/entry/ProgramCaptures.h"
#include "app/entry/ProgramHealth.h"
#include "app/entry/ProgramKiosk.h"
#include "app/entry/ProgramMedia.h"
#include "app/entry/ProgramOverlays.h"
#include "app/entry/ProgramServices.h"
#include "app/entry/ProgramWindows.h"
#include "app/entry/QuitSessionEnd.h"
#include "app/entry/StreamMenus.h"
#include "app/entry/StreamWindow.h"
#include "app/entry/WindowMinimums.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/kiosk/KioskMenuReveal.h"
#include "app/logging/CSLog.h"
#include "app/logging/RemoteLog.h"
#include "app/shell/AppShell.h"
#include "app/shell/DesktopServices.h"
#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/stream/BrokerSessionLink.h"
#include "app/stream/FrameTrace.h"
#include "app/stream/StallTimer.h"
#include "app/stream/StreamManager.h"
#include "app/support/ShellSupport.h"
#include "app/ui/overlay/MenuHint.h"
#include "app/usb/UsbAppWiring.h"
#include "app/windows/GtkWindowSystem.h"
#include "platform/clipboard/GtkPasteboard.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/notify/Notifier.h"
#include "platform/paths/Paths.h"
#include "platform/power/LogindSleepInhibitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"
#include "transport/api/quorvane_transport.h"
#ifdef QV_LAB_CONNECT
#include "app/entry/PanelCalls.h"
#endif

#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace Quorvane::Entry {

void TransportLogSink(const char* tag, const char* message) {
  if (tag == nullptr || message == nullptr)
    return;
  CSLog::Shared().Write(std::string("[") + tag + "] " + message);
}

struct QuorvaneApp::Parts {
  Platform::GlibMainExecutor main;
  // This computer's cameras: the panel lists them and the webcam opens them (it outlives both).
  Channels::V4l2CameraSystem cameras;
  // The input's hidden key sequences, observed by the session controller.
  Platform::NotificationBus notifications;
  // The tenant's menu tab: the account side sets it, the stream views' tabs draw it.
  std::unique_ptr<Overlay::TenantMenuTab> tenantTab;
  // The kiosk side: option sets, lockdown, black desktop, helper and terminal settings.
  std::unique_ptr<ProgramKiosk> kiosk;
  std::unique_ptr<QuitPath> quit;
  std::unique_ptr<Platform::LogindSleepInhibitor> inhibitor;
  std::shared_ptr<StreamWindow> window;
  std::shared_ptr<Stream::StreamManager> manager;
  std::unique_ptr<ManagerSession> session;
  std::unique_ptr<QuitSessionEnd> quitEnd;
  std::shared_ptr<Shell::AppShell> shell;
  // The product window: sign-in, machines, settings and support, shown whenever no stream is.
  Shell::GtkKioskPresentation productPresentation;
  std::unique_ptr<Shell::WebUIWindowController> productWindow;
  // Where a lab build's account side goes, and the client that trusts the lab's authority.
  std::unique_ptr<Platform::SoupHttpClient> labHttp;
  std::unique_ptr<Account::WebKitSignInPresenter> labSignInWindow;
  Platform::GdkScreenProvider screens;
  // The session's stream windows, input and HUD (after the screens: it reads them to the end).
  std::unique_ptr<ProgramWindows> programWindows;
  std::unique_ptr<Shell::StreamSettingsPanel> panel;
  std::unique_ptr<StreamMenuBar> menus;
  std::unique_ptr<DesktopLinkOpener> links;
  std::unique_ptr<Shell::DesktopFileRevealer> revealer; // the log folder, through the desktop
  // The desktop clipboard and the shell's text view of it.
  std::unique_ptr<Platform::GtkPasteboard> clipboard;
  std::unique_ptr<PasteboardText> pasteboard;
  // USB sharing, only when its helper is installed beside the app; the menu follows its state.
  std::optional<Usb::UsbAppParts> usb;
  Platform::Subscription usbWatch;
  // Network health, the app's one, with its probes' client.
  std::unique_ptr<Platform::SoupHttpClient> http;
  std::unique_ptr<ProgramHealth> health;
  Platform::Subscription menuWatch;
  std::unique_ptr<LaunchConnect> launchConnect;
#ifdef QV_LAB_CONNECT
  std::unique_ptr<PanelCalls> panelCalls;
#endif
  Platform::Subscription stateWatch;
  Platform::TimerHandle connectTimer;
  std::unique_ptr<ShutdownWatch> shutdownWatch;
  std::chrono::steady_clock::time_point connectStarted;
  // The clipboard sync and the terminate request, behind USB sharing's hooks.
  std::unique_ptr<ProgramMediaServices> media;
  // Wired by ProgramServices: the controller's neighbours with USB sharing's hooks, the Wi-Fi
  // sample, the support-reply notifier and the update controller.
  std::unique_ptr<ProgramSessionServices> services;
  std::unique_ptr<Platform::WifiDetail> wifi;
  std::unique_ptr<Platform::GioPathMonitor> linkMonitor; // the medium of the link line
  std::unique_ptr<Platform::GioNotifier> notifier;
  ProgramUpdates updates;
  std::unique_ptr<ControllerUpdateChecker> updateChecker;
  // The account side (after the helper channel it uses).
  std::unique_ptr<ProgramAccounts> accounts;
  // Minimum sizes again whenever the app becomes the active one.
  std::unique_ptr<AppActivationWatch> activation;
  // The support and diagnostics groups; they read the session through the account side.
  std::unique_ptr<Support::ShellSupportParts> support;
};

QuorvaneApp::QuorvaneApp(std::vector<std::string> args)
    : args_(std::move(args)), options_(ParseLaunchOptions(args_)) {}

QuorvaneApp::~QuorvaneApp() {
  if (app_)
    g_object_unref(app_);
}

void QuorvaneApp::Log(std::string_view line) {
  CSLog::Shared().Write(line);
}

int QuorvaneApp::Run() {
  // The kiosk shell belongs to the kiosk account alone: anyone else's launch ends here, before
  // any window, log line or service exists.
  if (options_.kioskShell && !Kiosk::IsKioskUserName(Kiosk::CurrentUserName()))
    return 0;
  // Answered from the command line alone: no display, no service, no log file.
  if (options_.help || options_.version) {
    if (options_.help)
      std::fputs(UsageText(args_.empty() ? "quorvane" : args_[0], kLabBuild).c_str(), stdout);
    else
      std::printf("Quorvane Stream %s (%s)\n", kClientBuildVersion, kAppBuildTag);
    return 0;
  }
  if (!ReadLabConfig())
    return 2;
  if (std::string why; !UseX11Display(why)) {
    std::fprintf(stderr, "quorvane: %s\n", why.c_str());
    return 1;
  }
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Startup();
                   }),
                   this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Activate();
                   }),
                   this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<QuorvaneApp*>(self)->Shutdown();
                   }),
                   this);
  g_object_set(app_, "register-session", TRUE, nullptr);
  g_signal_connect(app_, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                     auto* app = static_cast<QuorvaneApp*>(self);
                     if (app->parts_ && app->parts_->quit)
                       app->parts_->quit->SessionEnding();
                   }),
                   this);
  // Our options are read from args_; GApplication sees the program name only, so it neither
  // takes nor refuses them.
  char* argv0[] = {args_.empty() ? const_cast<char*>("quorvane") : args_[0].data(), nullptr};
  return g_application_run(G_APPLICATION(app_), 1, argv0);
}

bool QuorvaneApp::ReadLabConfig() {
  if (options_.labConfig.empty())
    return true;
  if (!kLabBuild) {
    std::fprintf(stderr, "quorvane: --lab-config is understood by lab builds only\n");
    return false;
  }
  std::string error;
  lab_ = ReadLabServices(options_.labConfig, &error);
  if (!lab_) {
    std::fprintf(stderr, "quorvane: %s\n", error.c_str());
    return false;
  }
  // The rendezvous' TLS trusts the system store, for which the lab's authority stands in.
  ::setenv("SSL_CERT_FILE", lab_->caFile.c_str(), 1);
  return true;
}

void QuorvaneApp::Startup() {
  parts_ = std::make_unique<Parts>();
  auto& p = *parts_;
  Log(kSeparatorLine);
  for (const auto& line :
       LaunchBannerLines(kAppBuildTag, static_cast<int>(getpid()), CSLog::Shared().LogFilePath()))
    if (line != kSeparatorLine)
      Log(line);
  // The black desktop acts only for the kiosk account's shell.
  p.kiosk = MakeProgramKiosk(args_, p.main);
  ct_log_set_sink(&TransportLogSink);
  Log(kSeparatorLine);
  auto& remote = Logging::RemoteLog::Shared();
  remote.Start(remote.ConfiguredEndpoint());
  MakeSupportNotifier();
  Log(Kiosk::NotchSurveyLine(p.screens.All().size()));
  p.kiosk->RefreshHelperStatus(nullptr);

  QuitPath::Environment quitEnv;
  quitEnv.refuses = [this](const std::string& action) {
    return parts_->kiosk && parts_->kiosk->Refuses(action);
  };
  quitEnv.log = [this](std::string_view line) { Log(line); };
  quitEnv.flush = [] { Logging::RemoteLog::Shared().FlushOnQuit(); };
  quitEnv.terminate = [this] {
    WriteReport();
    g_application_quit(G_APPLICATION(app_));
  };
  quitEnv.endSession = [this](std::function<void()> then) {
    if (!parts_->quitEnd)
      return then();
    parts_->quitEnd->End(parts_->shell.get(), std::move(then));
  };
  quitEnv.processId = static_cast<int>(getpid());
  p.quit = std::make_unique<QuitPath>(std::move(quitEnv));
  // A quit while the machine shuts down or restarts is never refused; a termination request (the
  // session's, a script's) quits through the same path.
  p.shutdownWatch = std::make_unique<ShutdownWatch>([this] {
    if (parts_ && parts_->quit)
      parts_->quit->SessionEnding();
  });
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<QuorvaneApp*>(self);
        if (app->parts_ && app->parts_->quit) {
          app->parts_->quit->SessionEnding();
          app->parts_->quit->RequestQuit();
        }
        return G_SOURCE_CONTINUE;
      },
      this);

  StreamWindow::Environment windowEnv;
  windowEnv.application = app_;
  windowEnv.main = &p.main;
  windowEnv.clock = &Platform::SystemClock::Shared();
  windowEnv.settings = &Platform::JsonFileSettings::Shared();
  windowEnv.log = [this](std::string_view line) { Log(line); };
  windowEnv.closeRequested = [this] { return parts_->quit->RequestQuit(); };
  windowEnv.firstFrame = [this] {
    if (parts_->session)
      parts_->session->SetVideoVisible(true);
  };
  p.window = StreamWindow::Create(std::move(windowEnv));
  MakeUsb();
  p.clipboard = std::make_unique<Platform::GtkPasteboard>();
  p.pasteboard = std::make_unique<PasteboardText>(*p.clipboard);
  MakeMedia();
  // USB sharing answers its session hooks; the stream windows hand it every hook they do not
  // answer themselves.
  p.services = std::make_unique<ProgramSessionServices>(
      p.media.get(), p.usb ? p.usb->redirection.get() : nullptr,
      [this] { return parts_->manager ? UsbLinkOf(parts_->manager->currentLink()) : nullptr; });
  p.tenantTab = std::make_unique<Overlay::TenantMenuTab>(
      Platform::JsonFileSettings::Shared(), [this](std::string_view line) { Log(line); });
  MakeProgramWindows();

  MakeNetworkHealth();
  p.inhibitor = std::make_unique<Platform::LogindSleepInhibitor>(
      nullptr, [this](std::string_view line) { Log(line); });
  Stream::BrokerEnvironment broker;
  broker.main = &p.main;
  broker.settings = &Platform::JsonFileSettings::Shared();
  broker.clock = &Platform::SystemClock::Shared();
  WireBrokerMedia(broker);
  if (p.usb)
    broker.usbSharingEnabled =
        UsbSharingFlag(Usb::HelperBesideApp(), Platform::JsonFileSettings::Shared());
  Stream::StreamManagerEnvironment env;
  env.main = &p.main;
  env.clock = &Platform::SystemClock::Shared();
  env.settings = &Platform::JsonFileSettings::Shared();
  env.links = Stream::MakeBrokerLinkFactory(std::move(broker));
  env.clientInstanceId = StoredClientInstanceId(Platform::JsonFileSettings::Shared());
  env.frameTrace = &Stream::FrameTrace::Shared();
  // The stream windows answer the window, layout, input and HUD hooks.
  env.services = p.programWindows->services();
  env.hudSampler = p.programWindows->hudSampler();
  env.perMonitorWindows = [this] {
    auto* windows = parts_->programWindows.get();
    return windows ? windows->perMonitorWindowFacts()
                   : std::map<uint8_t, Stream::PerMonitorWindowFacts>{};
  };
  env.renderers = [this] {
    auto* windows = parts_->programWindows.get();
    return windows ? windows->rendererCounters() : std::map<uint8_t, Stream::RendererCounters>{};
  };
  env.takePresentStats = [this] {
    auto* windows = parts_->programWindows.get();
    return windows ? windows->takePresentStats() : std::map<uint8_t, Stream::PresentStats>{};
  };
  env.screens = &p.screens;
  env.notifications = &p.notifications;
  WireSessionExtras(env);
  env.inhibitor = p.inhibitor.get();
  p.health->Fill(env);
  p.manager = Stream::StreamManager::Create(std::move(env));
  p.window->SetManager(p.manager);
  AttachProgramOverlays(
      *p.programWindows, p.manager, p.main, p.usb ? p.usb->redirection.get() : nullptr,
      &p.health->Get(), [this](std::string_view line) { Log(line); }, *p.tenantTab,
      [this] {
        // The kiosk's menu reveal takes the tab's click once it runs over the
        // stream windows.
        auto* kiosk = parts_->kiosk.get();
        if (!kiosk || !kiosk->Reveal())
          return false;
        kiosk->RevealMenu();
        return true;
      });
  p.kiosk->SetRevealListener([this](bool revealed) {
    if (auto* overlays = parts_->programWindows ? parts_->programWindows->overlays() : nullptr)
      overlays->menuRevealChanged(revealed);
  });
  p.programWindows->Bind(p.manager);
  p.session = std::make_unique<ManagerSession>(p.main, p.manager, p.cameras, [this](bool on) {
    parts_->programWindows->SetUseAllScreens(on);
    RebuildMenus();
  });
  p.quitEnd = std::make_unique<QuitSessionEnd>(p.main, *p.session);
  p.session->perMonitorWindowCount = [this] {
    return parts_->programWindows ? parts_->programWindows->PerMonitorWindowCount() : 0;
  };
  p.session->bringStreamWindowsToFront = [this] {
    if (parts_->programWindows)
      parts_->programWindows->BringStreamWindowsToFront();
  };
  p.stateWatch =
      p.manager->connectionStateValue().Subscribe([this](const Stream::ConnectionState& state) {
        using K = Stream::ConnectionState::Kind;
        // The stream window comes up with the session: its view draws the first picture.
        if (state.kind == K::connected)
          parts_->window->MakeKeyAndOrderFront();
        if (state.kind == K::connecting && outcome_.outcome != "connected") {
          outcome_.outcome = "connecting";
          parts_->connectStarted = std::chrono::steady_clock::now();
        } else if (state.kind == K::connected && !outcome_.connectMs) {
          outcome_.outcome = "connected";
          outcome_.connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - parts_->connectStarted)
                                   .count();
          outcome_.transport = parts_->manager->metrics().transport;
        } else if (state.kind == K::disconnected && outcome_.outcome == "connecting") {
          outcome_.outcome = "failed";
          outcome_.failureCode = parts_->manager->brokerFailureCode;
        }
      });

  MakeAccounts();
  MakeUpdates();
  // Becoming the active app again restores the minimum sizes and the kiosk windows' levels;
  // another app taking over lowers the kiosk full-screen windows so its windows can show.
  p.activation = std::make_unique<AppActivationWatch>(
      app_,
      [this] {
        ApplyMinimumSizes();
        parts_->kiosk->AppActiveChanged(true);
      },
      [this] { parts_->kiosk->AppActiveChanged(false); });
  MakeMenus();

  LaunchConnect::Environment launchEnv;
  launchEnv.main = &p.main;
  launchEnv.shell = [this]() -> Shell::BridgeHandler* { return parts_->shell.get(); };
  launchEnv.log = [this](std::string_view line) { Log(line); };
  launchEnv.requestQuit = [this] { parts_->quit->RequestQuit(); };
  p.launchConnect = std::make_unique<LaunchConnect>(std::move(launchEnv));
  p.launchConnect->Start(options_);
#ifdef QV_LAB_CONNECT
  if (!options_.panelCalls.empty()) {
    PanelCalls::Environment calls;
    calls.main = &p.main;
    calls.panel = [this] { return parts_->panel.get(); };
    calls.streaming = [this] { return parts_->session->VideoVisible().Get(); };
    calls.log = [this](std::string_view line) { Log(line); };
    calls.finished = [this] { parts_->quit->RequestQuit(); };
    p.panelCalls = std::make_unique<PanelCalls>(std::move(calls));
    p.panelCalls->Start(options_.panelCalls);
  }
#endif

  if (!options_.screenshot.empty()) {
    outcome_.screenshot = options_.screenshot;
    outcome_.screenshotError = "no picture was shown";
    p.window->CaptureWhenSettled(
        options_.screenshot, 1.0, [this](std::optional<std::string> error) {
          outcome_.screenshotError = error.value_or("");
          Log(error ? "[Run] screenshot failed: " + *error
                    : "[Run] screenshot written to " + options_.screenshot);
        });
  }
}

void QuorvaneApp::MakeProgramWindows() {
  auto& p = *parts_;
  ProgramWindows::Environment env;
  env.main = &p.main;
  env.clock = &Platform::SystemClock::Shared();
  env.settings = &Platform::JsonFileSettings::Shared();
  env.screens = &p.screens;
  env.surface = p.window;
  env.presentation = &p.kiosk->Presentation();
  env.lockdown = &p.kiosk->Lockdown();
  env.kioskWindowChanged = [this](Windows::WindowRef window, bool entered) {
    parts_->kiosk->KioskFullScreenChanged(window, entered);
  };
  env.terminate = [this] { parts_->quit->RequestQuit(); };
  env.restoreProductUi = [this] {
    if (parts_->shell)
      parts_->shell->RestoreProductUI();
  };
  env.fullScreenChanged = [this] { RebuildMenus(); };
  env.log = [this](std::string_view line) { Log(line); };
  env.others = p.services.get();
  env.appShellExists = [this] { return parts_->shell != nullptr; };
  env.settingsPanelVisible = [this] { return parts_->panel && parts_->panel->Visible(); };
  env.openSettingsPanel = [this] {
    if (parts_->shell && parts_->panel)
      parts_->panel->Open();
  };
  env.closeSettingsPanel = [this] {
    if (parts_->panel)
      parts_->panel->Close();
  };
  env.notifications = &p.notifications;
  p.programWindows = std::make_unique<ProgramWindows>(std::move(env));
  p.window->SetHooks(p.programWindows.get());
  p.kiosk->AttachProgramWindows(*p.programWindows);
}

void QuorvaneApp::MakeUsb() {
  auto& p = *parts_;
  if (Usb::HelperBesideApp().empty())
    return;
  p.usb = Usb::MakeAppUsb(p.main, Platform::JsonFileSettings::Shared(),
                          [this](const std::string& message, std::function<void(bool)> answer) {
                            ConfirmTakeover(parts_->window->widget(), message, std::move(answer));
                          });
  p.usbWatch =
      p.usb->redirection->state().Subscribe([this](const Usb::UsbState&) { RebuildMenus(); });
}

void QuorvaneApp::MakeMenus() {
  auto& p = *parts_;
  StreamMenuBar::Actions actions;
  actions.about = [this] { ShowAbout(parts_->window->widget(), kAboutTitle, kAboutVersion); };
  actions.checkForUpdates = [this] {
    if (parts_->updates.controller)
      parts_->updates.controller->CheckNow(true);
  };
  // The kiosk's full-screen stream windows go down together; otherwise the plain window does.
  actions.minimise = [this] {
    auto* windows = parts_->programWindows.get();
    if (!windows || !windows->MinimiseAllFullScreen())
      parts_->window->Miniaturise();
  };
  actions.zoom = [this] {
    GtkWindow* w = GTK_WINDOW(parts_->window->widget());
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  };
  actions.toggleFullscreen = [this] {
    parts_->programWindows->ToggleFullScreen();
    RebuildMenus();
  };
  actions.setUseAllScreens = [this](bool on) {
    parts_->programWindows->SetUseAllScreens(on);
    parts_->session->UseAllScreensChanged();
    RebuildMenus();
  };
  actions.sendCtrlAltDel = [this] { parts_->manager->sendCtrlAltDel(); };
  actions.typeClipboard = [this] { parts_->manager->typeClipboard(); };
  actions.toggleStreamSettings = [this] {
    if (parts_->shell && parts_->panel)
      parts_->panel->Toggle();
  };
  actions.quit = [this] { parts_->quit->RequestQuit(); };
  actions.disconnect = [this] {
    if (parts_->shell)
      parts_->shell->Handle("session.disconnect", Shell::Json::array(), [](Shell::BridgeResult) {});
  };
  actions.showProductWindow = [this] {
    if (parts_->productWindow)
      parts_->productWindow->Show();
  };
  if (p.usb) {
    auto* usb = p.usb->redirection.get();
    actions.setUsbEnabled = [usb](bool on) { usb->setEnabled(on); };
    actions.setUsbDevice = [usb](const std::string& id, bool selected) {
      usb->setDevice(id, selected);
    };
    actions.refreshUsbDevices = [usb] { usb->refreshDevices(); };
    actions.allowUsbAccess = [usb] { usb->openDaemonApproval(); };
  }
  p.menus = std::make_unique<StreamMenuBar>(app_, std::move(actions));
  p.menuWatch = p.manager->connectionStateValue().Subscribe(
      [this](const Stream::ConnectionState&) { RebuildMenus(); });
  RebuildMenus();
}

void QuorvaneApp::RebuildMenus() {
  auto& p = *parts_;
  if (!p.menus)
    return;
  MenuState state;
  state.connected = p.manager->connectionState().kind == Stream::ConnectionState::Kind::connected;
  state.anyKioskFullscreen = p.programWindows && p.programWindows->AnyFullScreen();
  state.useAllScreens = p.manager->useAllScreens;
  state.screenCount = static_cast<int>(p.screens.All().size());
  state.shellExists = p.shell != nullptr;
  state.usbHelperInstalled = p.usb.has_value();
  if (p.usb)
    state.usb = p.usb->redirection->current();
  p.menus->Rebuild(state);
}

void QuorvaneApp::Activate() {
  auto& p = *parts_;
  if (p.usb)
    p.usb->redirection->appActivated();
  if (activatedOnce_) {
    p.kiosk->RefreshHelperStatus(nullptr);
    // A second launch: the running instance brings its window back.
    const bool visible = (p.window->widget() && gtk_widget_get_visible(p.window->widget())) ||
                         (p.productWindow && p.productWindow->Visible());
    Log(std::string("[Shell] reopen requested \u2014 hasVisibleWindows=") +
        (visible ? "true" : "false"));
    p.main.Post([this] {
      if (parts_->shell)
        parts_->shell->RestoreFromDock();
    });
    ApplyMinimumSizes();
    return;
  }
  activatedOnce_ = true;
  // The stream window appears when a stream shows; until the shell has made the product window
  // the application has none, so it holds itself open. The shell comes once the stored session
  // has been read off the main thread (its sign-in state is the first thing it answers).
  g_application_hold(G_APPLICATION(app_));
  p.accounts->WhenSessionKnown([this] {
    CreateShell();
    ApplyMinimumSizes();
    g_application_release(G_APPLICATION(app_));
  });
}

void QuorvaneApp::CreateShell() {
  auto& p = *parts_;
  if (p.shell)
    return;
  Shell::AppShell::Environment env;
  env.main = &p.main;
  env.clock = &Platform::SystemClock::Shared();
  env.stream = p.session.get();
  env.surface = p.window.get();
  env.controls = p.session.get();
  env.quit = p.quit.get();
  env.settings = &Platform::JsonFileSettings::Shared();
  env.log = [](std::string_view line, std::optional<CSLevel> level) {
    CSLog::Shared().Write(line, level);
  };
  env.logFilePath = [] { return CSLog::Shared().LogFilePath(); };
  env.newTraceId = &Account::ApiClient::NewTraceId;
  env.setRemoteSession = [](const std::string& machine, const std::string& site) {
    Logging::RemoteLog::Shared().SetSession(machine, site);
  };
  env.clearRemoteSession = [] { Logging::RemoteLog::Shared().ClearSession(); };
  p.accounts->Fill(env);
  p.links = std::make_unique<DesktopLinkOpener>(
      [this](const std::string& action) { return parts_->kiosk && parts_->kiosk->Refuses(action); },
      [](const std::string& uri) { Shell::OpenWithDefaultHandler(uri); });
  env.links = p.links.get();
  env.pasteboard = p.pasteboard.get();
  env.resetMicPermission = [this] { ShowMicrophoneResetInfo(parts_->window->widget()); };
  const auto pages = ClientUiRoot();
  env.clientUIBundled = std::filesystem::exists(pages / "index.html");
  env.screens = &p.screens;
  env.cameras = [this] { return parts_->session->Cameras(); };
  env.updates = p.updateChecker.get();
  env.supportCodeSource = [] { return SupportCodeSource(); };
  p.revealer = std::make_unique<Shell::DesktopFileRevealer>();
  env.revealer = p.revealer.get();
  env.truncateLog = [] { return CSLog::Shared().Truncate(); };
  // A lab run's reports and replies go to the lab's portal, over the client that trusts it.
  if (lab_ && p.labHttp)
    p.support = Support::MakeProgramSupport(p.main, *p.notifier, *p.labHttp, kClientBuildVersion,
                                            pages, {lab_->origin, lab_->origin, lab_->origin});
  else
    p.support =
        Support::MakeProgramSupport(p.main, *p.notifier, *p.http, kClientBuildVersion, pages);
  p.support->Fill(env);
  auto* accounts = env.accounts; // the account side's, filled above
  env.kiosk = p.kiosk.get();
  Shell::StreamSettingsPanel::Environment panelEnv;
  panelEnv.main = &p.main;
  panelEnv.screens = &p.screens;
  panelEnv.pagesRoot = pages;
  panelEnv.streamWindow = [this]() -> GtkWidget* {
    GtkWidget* w = parts_->window ? parts_->window->widget() : nullptr;
    return w && gtk_widget_get_visible(w) ? w : nullptr;
  };
  panelEnv.log = env.log;
  panelEnv.kiosk = env.kiosk;
  panelEnv.kioskFullscreenWindows = [this] {
    auto* windows = parts_->programWindows.get();
    return windows ? windows->KioskFullscreenWidgets() : std::vector<GtkWidget*>{};
  };
  panelEnv.openLink = [this](const std::string& uri) { parts_->links->Open(uri); };
  panelEnv.onOpened = [this] { parts_->support->PollReplies("panel opened"); };
  p.panel = std::make_unique<Shell::StreamSettingsPanel>(std::move(panelEnv));
  env.panel = p.panel.get();
  env.presentation = &p.productPresentation;
  Shell::WebUIWindowController::Environment windowEnv;
  windowEnv.main = &p.main;
  windowEnv.screens = &p.screens;
  windowEnv.kiosk = env.kiosk;
  windowEnv.presentation = &p.productPresentation;
  windowEnv.photos = p.accounts->Parts().Photos();
  windowEnv.pagesRoot = pages;
  windowEnv.openLink = panelEnv.openLink;
  windowEnv.log = env.log;
  p.shell = Shell::AppShell::Create(std::move(env));
  p.productWindow = MakeProductWindow(app_, std::move(windowEnv), p.shell);
  p.panel->SetShell(p.shell);
  p.support->Attach(p.shell, accounts);
  p.kiosk->RegisterTerminal(p.shell->Registry(), {*p.updates.controller,
                                                  [this] { return parts_->shell->SupportCode(); }});
  p.shell->Start();
  RebuildMenus();
}

void QuorvaneApp::MakeNetworkHealth() {
  auto& p = *parts_;
  p.http = std::make_unique<Platform::SoupHttpClient>();
  ProgramHealth::Environment env;
  env.main = &p.main;
  env.http = p.http.get();
  env.log = [this](std::string_view line) { Log(line); };
#ifdef QV_LAB_CONNECT
  // A lab run probes the lab's STUN server and rendezvous service, not this build's hosts.
  if (!options_.labConfig.empty()) {
    std::ifstream in(options_.labConfig, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (auto targets = LabProbeTargets(text, &error))
      env.targets = *targets;
    else
      Log("[NetHealth] " + error + "; probing the built-in hosts");
  }
#endif
  p.health = std::make_unique<ProgramHealth>(std::move(env));
}

void QuorvaneApp::ApplyMinimumSizes() {
  // Every window of the app gets 640 x 360, except one in kiosk full screen.
  ApplyMinimumWindowSizes(ApplicationWindows(app_), [this](GtkWindow* w) {
    return parts_->programWindows && parts_->programWindows->IsKioskFullScreen(w);
  });
}

void QuorvaneApp::WriteReport() {
  if (options_.runReport.empty() || !parts_ || !parts_->window)
    return;
  if (outcome_.transport.empty() && parts_->manager)
    outcome_.transport = parts_->manager->metrics().transport;
  auto figures = parts_->window->Figures();
  // Every stream view's pictures, the per-monitor windows' included.
  if (parts_->programWindows)
    figures.presented = parts_->programWindows->PresentedFrames();
  auto report = MakeRunReport(outcome_, figures);
  if (!WriteRunReport(options_.runReport, report))
    Log("[Run] cannot write the run report to " + options_.runReport);
}

void QuorvaneApp::Shutdown() {
  if (!parts_)
    return;
  auto& p = *parts_;
  WriteReport();
  if (p.manager)
    p.manager->disconnect();
  // Whatever ended the main loop, the farewell lines are written once.
  p.quit->Farewell();
  p.shutdownWatch.reset();
  p.launchConnect.reset();
#ifdef QV_LAB_CONNECT
  p.panelCalls.reset();
#endif
  // The overlay views watch USB sharing's state: they go before it.
  if (p.programWindows)
    p.programWindows->SetOverlays(nullptr);
  p.activation.reset();
  if (p.usb) {
    p.usb->redirection->appTerminating();
    p.usbWatch.Cancel();
  }
  p.menuWatch.Cancel();
  p.menus.reset();
  // The reply loop ends, a portal request in flight is cancelled and the support queues join
  // while the shell, the account side, the client and the notifier remain.
  p.support.reset();
  p.panel.reset();
  p.shell.reset();
  p.productWindow.reset();
  ShutdownServices();
  p.accounts.reset();
  p.labSignInWindow.reset();
  p.labHttp.reset();
  if (p.services)
    p.services->Detach();
  p.usb.reset();
  if (p.media)
    p.media->Detach();
  p.media.reset(); // before the desktop clipboard it syncs
  p.pasteboard.reset();
  p.clipboard.reset();
  p.quitEnd.reset();
  p.session.reset();
  p.kiosk->DetachWindows();
  if (p.programWindows)
    p.programWindows->Shutdown();
  if (p.window)
    p.window->SetHooks(nullptr);
  p.programWindows.reset();
  p.window.reset();
  p.manager.reset();
  p.services.reset();
  p.wifi.reset();
  if (p.linkMonitor)
    p.linkMonitor->Stop();
  p.linkMonitor.reset();
  // Network health goes before its probes' client.
  p.health.reset();
  p.http.reset();
  p.kiosk.reset();
  CSLog::Shared().Flush();
}

// ---- Services wired through ProgramServices ----

void QuorvaneApp::MakeSupportNotifier() {
  // Clicking a support reply's notification opens that report in the shell (none yet: nothing).
  auto& p = *parts_;
  p.notifier = std::make_unique<Platform::GioNotifier>(G_APPLICATION(app_));
  p.notifier->SetClickHandler([this](const std::string& reference) {
    if (parts_ && parts_->shell)
      parts_->shell->OpenSupportReport(reference);
  });
}

void QuorvaneApp::MakeUpdates() {
  auto& p = *parts_;
  UpdateWiring wiring;
  wiring.main = &p.main;
  wiring.clock = &Platform::SystemClock::Shared();
  wiring.settings = &Platform::JsonFileSettings::Shared();
  wiring.http = p.http.get();
  wiring.service = Support::BuiltInUpdateConfig(kClientBuildVersion);
  wiring.installRoot = Support::UpdateInstaller::DefaultRoot(Platform::Paths::FromEnvironment());
  wiring.osBuild = Support::OsBuild();
  wiring.accessToken = [accounts = p.accounts.get()] { return accounts->AccessToken(); };
  wiring.videoVisible = &p.session->VideoVisible();
  wiring.showMessage = UpdateMessageAlert(DesktopAlert());
  wiring.relaunch = UpdateRelaunch(
      std::vector<std::string>(args_.empty() ? args_.end() : args_.begin() + 1, args_.end()),
      [this](std::string_view line) { Log(line); }, [] { CSLog::Shared().Flush(); });
  wiring.log = [this](std::string_view line) { Log(line); };
  p.updates = MakeProgramUpdates(std::move(wiring));
  p.updateChecker = std::make_unique<ControllerUpdateChecker>(p.updates.controller.get());
  p.updates.controller->Start();
}

void QuorvaneApp::MakeAccounts() {
  // The kiosk side's helper channel exists before the shell: the client view asks the helper at
  // start.
  auto& p = *parts_;
  ProgramAccounts::Environment env;
  env.main = &p.main;
  env.manager = p.manager;
  p.health->Fill(env);
  const auto paths = Platform::Paths::FromEnvironment();
  env.appSupportRoot = paths.appSupportRoot;
  env.helper = &p.kiosk->Helper();
  env.helperInstalled = [this] { return parts_->kiosk->HelperInstalled(); };
  env.isKioskUser = [] { return Kiosk::IsKioskUserName(Kiosk::CurrentUserName()); };
  env.isKioskShell = [kioskShell = options_.kioskShell] { return kioskShell; };
  env.setLockdown = [this](bool on) { parts_->kiosk->SetLockdown(on); };
  env.terminalReport = p.kiosk->Runtime().terminalReport;
  env.tenantTab = p.tenantTab.get();
  if (lab_) {
    p.labHttp =
        std::make_unique<Platform::SoupHttpClient>(Platform::SoupHttpClient::Options{lab_->caFile});
    env.http = p.labHttp.get();
    env.origins = {lab_->origin, lab_->origin, lab_->origin};
    if (!lab_->identityOrigin.empty()) {
      Account::SignInEndpoints idp;
      idp.loginOrigin = idp.graphOrigin = lab_->identityOrigin;
      idp.clientId = lab_->identityClientId;
      idp.fixedHosts = {"127.0.0.1"};
      env.signInEndpoints = idp;
      Account::WebKitSignInPresenter::Options window;
      window.trustedAuthorityFile = lab_->caFile;
      p.labSignInWindow = std::make_unique<Account::WebKitSignInPresenter>(window);
      env.presenter = p.labSignInWindow.get();
    }
  }
  p.accounts = std::make_unique<ProgramAccounts>(std::move(env));
}

void QuorvaneApp::WireSessionExtras(Stream::StreamManagerEnvironment& env) {
  auto& p = *parts_;
  p.wifi = std::make_unique<Platform::WifiDetail>(std::make_unique<Platform::NetworkManagerWifi>());
  env.wifi = p.wifi.get();
  p.linkMonitor = std::make_unique<Platform::GioPathMonitor>();
  env.linkMonitor = p.linkMonitor.get();
  env.clipboardText = [this]() -> std::optional<std::string> {
    return parts_->clipboard ? parts_->clipboard->ReadText() : std::nullopt;
  };
  // The stall check runs ahead of ordinary main-thread work, so a busy loop cannot hide a stall.
  env.stallTimer = [](std::chrono::milliseconds interval, std::function<void()> task) {
    return Stream::StartHighPriorityRepeating(nullptr, interval, std::move(task));
  };
  CaptureEnvironment captures;
  captures.main = &p.main;
  captures.log = [this](const std::string& line) { Log(line); };
  captures.cameras = &p.cameras;
  env.makeWebcam = ProgramWebcamFactory(captures);
  env.makeMic = ProgramMicFactory(captures);
  // Type Clipboard presses the keys of the machine's layout through the input's key pipeline;
  // without one (no X keyboard layout) no character has a key.
  env.typeCharacter = [this](char32_t scalar, bool shift) {
    auto* keyboard = parts_->programWindows ? parts_->programWindows->keyboard() : nullptr;
    return keyboard && keyboard->pipeline().typeCharacter(scalar, shift);
  };
  env.shiftHeld = [] {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
    return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
  };
}

void QuorvaneApp::MakeMedia() {
  auto& p = *parts_;
  // The player outlives the application object (it is the process's, ended at exit).
  InstallProgramAudio([](const std::string& line) { CSLog::Shared().Write(line); });
  ProgramMediaServices::Environment env{p.main,
                                        *p.clipboard,
                                        [this]() -> std::shared_ptr<Stream::StreamTransport> {
                                          return parts_->manager ? parts_->manager->currentLink()
                                                                 : nullptr;
                                        },
                                        [this] { parts_->quit->RequestQuit(); },
                                        [this](const std::string& line) { Log(line); },
                                        ClipboardReceiveRoot()};
  p.media = std::make_unique<ProgramMediaServices>(nullptr, std::move(env));
}

void QuorvaneApp::ShutdownServices() {
  auto& p = *parts_;
  // A release staged while the run went on goes in now; the next start runs it.
  if (p.updates.controller)
    p.updates.controller->InstallStagedAtQuit();
  p.updateChecker.reset();
  p.updates.controller.reset(); // before the subscription and the queues it posts to
  p.updates.videoWatch.reset();
  p.updates.ownedTimers.reset();
  p.updates.ownedWorker.reset();
  p.notifier.reset();
}

} // namespace Quorvane::Entry
