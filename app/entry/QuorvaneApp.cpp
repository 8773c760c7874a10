#include "app/entry/QuorvaneApp.h"

#include "app/entry/DesktopAdapter.h"
#include "app/entry/DisplayBackend.h"
#include "app/entry/HealthSource.h"
#include "app/entry/ManagerSession.h"
#include "app/entry/ProgramAccounts.h"
#include "app/entry/ProgramCaptures.h"
#include "app/entry/ProgramKiosk.h"
#include "app/entry/ProgramOverlays.h"
#include "app/entry/ProgramServices.h"
#include "app/entry/ProgramWindows.h"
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
#include "app/stream/BrokerSessionLink.h"
#include "app/stream/StallTimer.h"
#include "app/stream/StreamManager.h"
#include "app/support/ShellSupport.h"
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
#include "app/entry/LabConnectFlow.h"
#endif

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

namespace Quorvane::Entry {

void TransportLogSink(const char* tag, const char* message) {
  if (tag == nullptr || message == nullptr)
    return;
  CSLog::Shared().Write(std::string("[") + tag + "] " + message);
}

namespace {

std::string NewTraceId() {
  std::random_device random;
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i)
    id.push_back(digits[random() & 15]);
  return id;
}

// The web pages: installed beside the program, else the source tree's (a build tree).
std::filesystem::path ClientUiRoot() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "quorvane" / "client-ui";
    if (std::filesystem::exists(installed / "index.html", ec))
      return installed;
  }
  return QV_SOURCE_CLIENT_UI;
}

void ShowAbout(GtkWidget* parent) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", kAboutTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", kAboutVersion,
                                           "Made by Quorvane.");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// A modal question with "Continue" and "Cancel"; the answer comes when the user chooses.
void ConfirmTakeover(GtkWidget* parent, const std::string& message,
                     std::function<void(bool)> answer) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Continue",
                         GTK_RESPONSE_ACCEPT, nullptr);
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        const bool yes = response == GTK_RESPONSE_ACCEPT;
        auto call = std::exchange(*f, nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (call)
          call(yes);
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

} // namespace

struct QuorvaneApp::Parts {
  Platform::GlibMainExecutor main;
  // The kiosk side: option sets, lockdown, black desktop, helper and terminal settings.
  std::unique_ptr<ProgramKiosk> kiosk;
  std::unique_ptr<QuitPath> quit;
  std::unique_ptr<Platform::LogindSleepInhibitor> inhibitor;
  std::shared_ptr<StreamWindow> window;
  std::shared_ptr<Stream::StreamManager> manager;
  std::unique_ptr<ManagerSession> session;
  std::shared_ptr<Shell::AppShell> shell;
  Platform::GdkScreenProvider screens;
  // The session's stream windows, input and HUD (after the screens: it reads them to the end).
  std::unique_ptr<ProgramWindows> programWindows;
  std::unique_ptr<Shell::StreamSettingsPanel> panel;
  std::unique_ptr<StreamMenuBar> menus;
  std::unique_ptr<DesktopLinkOpener> links;
  // The desktop clipboard and the shell's text view of it.
  std::unique_ptr<Platform::GtkPasteboard> clipboard;
  std::unique_ptr<PasteboardText> pasteboard;
  // USB sharing, only when its helper is installed beside the app; the menu follows its state.
  std::optional<Usb::UsbAppParts> usb;
  Platform::Subscription usbWatch;
  // Network health: the tracker, its probes' client and queues, and the shell's view of it.
  std::unique_ptr<Platform::SoupHttpClient> http;
  std::unique_ptr<Platform::GioPathMonitor> pathMonitor;
  std::unique_ptr<Platform::ThreadSerialQueue> healthWorker, healthTimers;
  std::unique_ptr<Support::NetworkHealth> health;
  std::unique_ptr<SupportHealthSource> healthSource;
  Platform::Subscription menuWatch;
  std::unique_ptr<LaunchConnect> launchConnect;
  Platform::Subscription stateWatch;
  Platform::TimerHandle connectTimer;
  unsigned prepareForShutdown = 0;
  GDBusConnection* systemBus = nullptr;
  std::chrono::steady_clock::time_point connectStarted;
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
  quitEnv.processId = static_cast<int>(getpid());
  p.quit = std::make_unique<QuitPath>(std::move(quitEnv));
  WatchSessionEnd();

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
  // USB sharing answers its session hooks; the stream windows hand it every hook they do not
  // answer themselves.
  p.services = std::make_unique<ProgramSessionServices>(
      nullptr, p.usb ? p.usb->redirection.get() : nullptr,
      [this] { return parts_->manager ? UsbLinkOf(parts_->manager->currentLink()) : nullptr; });
  MakeProgramWindows();
  p.clipboard = std::make_unique<Platform::GtkPasteboard>();
  p.pasteboard = std::make_unique<PasteboardText>(*p.clipboard);

  MakeNetworkHealth();
  p.inhibitor = std::make_unique<Platform::LogindSleepInhibitor>(
      nullptr, [this](std::string_view line) { Log(line); });
  Stream::BrokerEnvironment broker;
  broker.main = &p.main;
  broker.settings = &Platform::JsonFileSettings::Shared();
  broker.clock = &Platform::SystemClock::Shared();
  if (p.usb)
    broker.usbSharingEnabled =
        UsbSharingFlag(Usb::HelperBesideApp(), Platform::JsonFileSettings::Shared());
  Stream::StreamManagerEnvironment env;
  env.main = &p.main;
  env.clock = &Platform::SystemClock::Shared();
  env.settings = &Platform::JsonFileSettings::Shared();
  env.links = Stream::MakeBrokerLinkFactory(std::move(broker));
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
  WireSessionExtras(env);
  env.inhibitor = p.inhibitor.get();
  env.setNetworkUrgent = [this](bool on, const std::string& reason) {
    parts_->health->SetUrgent(on, reason);
  };
  p.manager = Stream::StreamManager::Create(std::move(env));
  p.window->SetManager(p.manager);
  AttachProgramOverlays(
      *p.programWindows, p.manager, p.main, p.usb ? p.usb->redirection.get() : nullptr,
      p.health.get(), [this](std::string_view line) { Log(line); },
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
  p.session = std::make_unique<ManagerSession>(p.main, p.manager);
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
  // The plain window stands for the product interface until that exists: it comes back.
  env.restoreProductUi = [this] { parts_->window->MakeKeyAndOrderFront(); };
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
  actions.about = [this] { ShowAbout(parts_->window->widget()); };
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
    RebuildMenus();
  };
  actions.sendCtrlAltDel = [this] { parts_->manager->sendCtrlAltDel(); };
  actions.typeClipboard = [this] { parts_->manager->typeClipboard(); };
  actions.toggleStreamSettings = [this] {
    if (parts_->shell && parts_->panel)
      parts_->panel->Toggle();
  };
  actions.quit = [this] { parts_->quit->RequestQuit(); };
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

void QuorvaneApp::WatchSessionEnd() {
  // logind says the machine is about to shut down or restart: a quit then is never refused.
  auto& p = *parts_;
  p.systemBus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!p.systemBus)
    return;
  p.prepareForShutdown = g_dbus_connection_signal_subscribe(
      p.systemBus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer self) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
          g_variant_get(parameters, "(b)", &starting);
        auto* app = static_cast<QuorvaneApp*>(self);
        if (starting && app->parts_ && app->parts_->quit)
          app->parts_->quit->SessionEnding();
      },
      this, nullptr);
}

void QuorvaneApp::Activate() {
  auto& p = *parts_;
  if (p.usb)
    p.usb->redirection->appActivated();
  if (activatedOnce_) {
    p.kiosk->RefreshHelperStatus(nullptr);
    // A second launch: the running instance brings its window back.
    const bool visible = p.window->widget() && gtk_widget_get_visible(p.window->widget());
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
  p.window->Show();
  ApplyMinimumSizes();
  // The shell comes once the window has been shown, exactly once per run.
  p.main.Post([this] { CreateShell(); });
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
  env.newTraceId = &NewTraceId;
  env.setRemoteSession = [](const std::string& machine, const std::string& site) {
    Logging::RemoteLog::Shared().SetSession(machine, site);
  };
  env.clearRemoteSession = [] { Logging::RemoteLog::Shared().ClearSession(); };
  p.accounts->Fill(env);
#ifdef QV_LAB_CONNECT
  if (!options_.labConfig.empty()) {
    env.makeConnectFlow = [this]() -> std::shared_ptr<Shell::ConnectFlow> {
      std::string error;
      auto config = ReadLabClientConfig(options_.labConfig, &error);
      if (!config) {
        Log("[LabConnect] " + error);
        return nullptr;
      }
      return std::make_shared<LabConnectFlow>(parts_->manager, std::move(*config), NewTraceId());
    };
  }
#endif
  p.links = std::make_unique<DesktopLinkOpener>(
      [this](const std::string& action) { return parts_->kiosk && parts_->kiosk->Refuses(action); },
      [](const std::string& uri) { Shell::OpenWithDefaultHandler(uri); });
  env.links = p.links.get();
  env.pasteboard = p.pasteboard.get();
  env.resetMicPermission = [this] { ShowMicrophoneResetInfo(parts_->window->widget()); };
  const auto pages = ClientUiRoot();
  env.clientUIBundled = std::filesystem::exists(pages / "index.html");
  env.screens = &p.screens;
  env.networkHealth = p.healthSource.get();
  env.updates = p.updateChecker.get();
  env.supportCodeSource = [] { return PlatformUuid().value_or(""); };
  env.truncateLog = [] { return CSLog::Shared().Truncate(); };
  p.support = Support::MakeProgramSupport(p.main, *p.notifier, *p.http, kClientBuildVersion, pages);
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
  p.shell = Shell::AppShell::Create(std::move(env));
  p.panel->SetShell(p.shell);
  p.support->Attach(p.shell, accounts);
  p.kiosk->RegisterTerminal(p.shell->Registry());
  p.shell->Start();
  RebuildMenus();
}

void QuorvaneApp::MakeNetworkHealth() {
  auto& p = *parts_;
  p.http = std::make_unique<Platform::SoupHttpClient>();
  p.pathMonitor = std::make_unique<Platform::GioPathMonitor>();
  p.healthWorker = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.health");
  p.healthTimers =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.health-timers");
  Support::NetworkHealth::Environment env;
  env.main = &p.main;
  env.worker = p.healthWorker.get();
  env.timers = p.healthTimers.get();
  env.clock = &Platform::SystemClock::Shared();
  env.pathMonitor = p.pathMonitor.get();
  env.settings = &Platform::JsonFileSettings::Shared();
  env.probes =
      Support::NetworkHealth::DefaultProbes(*p.http, Support::NetworkHealth::BuiltInStunHost());
  env.builtInRendezvousHost = Support::NetworkHealth::BuiltInRendezvousHost();
  env.log = [this](std::string_view line) { Log(line); };
  p.health = std::make_unique<Support::NetworkHealth>(std::move(env));
  p.healthSource = std::make_unique<SupportHealthSource>(*p.health);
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
  if (p.systemBus) {
    if (p.prepareForShutdown)
      g_dbus_connection_signal_unsubscribe(p.systemBus, p.prepareForShutdown);
    g_object_unref(p.systemBus);
  }
  p.launchConnect.reset();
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
  ShutdownServices();
  p.accounts.reset();
  if (p.services)
    p.services->Detach();
  p.usb.reset();
  p.pasteboard.reset();
  p.clipboard.reset();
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
  // The tracker goes before its queues, its probes' client and its path monitor.
  p.healthSource.reset();
  p.health.reset();
  p.healthTimers.reset();
  p.healthWorker.reset();
  p.pathMonitor.reset();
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
  env.setNetworkUrgent = [this](bool on, const std::string& reason) {
    parts_->health->SetUrgent(on, reason);
  };
  const auto paths = Platform::Paths::FromEnvironment();
  env.appSupportRoot = paths.appSupportRoot;
  env.helper = &p.kiosk->Helper();
  env.helperInstalled = [this] { return parts_->kiosk->HelperInstalled(); };
  env.isKioskUser = [] { return Kiosk::IsKioskUserName(Kiosk::CurrentUserName()); };
  env.isKioskShell = [kioskShell = options_.kioskShell] { return kioskShell; };
  env.setLockdown = [this](bool on) { parts_->kiosk->SetLockdown(on); };
  env.terminalReport = p.kiosk->Runtime().terminalReport;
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
  env.makeWebcam = ProgramWebcamFactory(captures);
  env.makeMic = ProgramMicFactory(captures);
  env.shiftHeld = [] {
    GdkDisplay* display = gdk_display_get_default();
    GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
    return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
  };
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
