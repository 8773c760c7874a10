// The graph's neighbours of the session controller: the stream windows, USB sharing, the menus,
// network health, the account side, updates, the clipboard and media services.
#include "app/entry/ProgramGraphParts.h"
#include "app/logging/PeerLog.h"

#include "app/usb/UsbLog.h"
#include "platform/audio/PulseAudioInput.h"
#include "platform/dbus/SystemBus.h"

#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <utility>

namespace Quorvane::Entry {

void ProgramGraph::MakeProgramWindows() {
  auto& p = *parts_;
  p.programWindows = std::make_unique<ProgramWindows>(ProgramWindows::Environment{
      .main = p.main,
      .clock = Platform::SystemClock::Shared(),
      .settings = Platform::JsonFileSettings::Shared(),
      .screens = p.screens,
      .inputHold = p.inputHold,
      .surface = p.window,
      .presentation = &p.kiosk->Presentation(),
      .lockdown = &p.kiosk->Lockdown(),
      .terminate = [this] { parts_->quit->RequestQuit(); },
      .restoreProductUi =
          [this] {
            if (parts_->shell)
              parts_->shell->RestoreProductUI();
          },
      .fullScreenChanged = [this] { RebuildMenus(); },
      .kioskWindowChanged =
          [this](Windows::WindowRef window, bool entered) {
            parts_->kiosk->KioskFullScreenChanged(window, entered);
          },
      // Copy Diagnostics (Super+F3) writes the HUD's text to the program's one clipboard.
      .copyToPasteboard = [this](const std::string& text) { parts_->clipboard->WriteText(text); },
      .log = [this](std::string_view line) { Log(line); },
      .appShellExists = [this] { return parts_->shell != nullptr; },
      .settingsPanelVisible = [this] { return parts_->panel && parts_->panel->Visible(); },
      .openSettingsPanel =
          [this] {
            if (parts_->shell && parts_->panel)
              parts_->panel->Open();
          },
      .closeSettingsPanel =
          [this] {
            if (parts_->panel)
              parts_->panel->Close();
          },
      .menuCommand =
          [this](const std::string& action) {
            if (parts_->menus)
              parts_->menus->Activate(action);
          },
      .notifications = &p.notifications});
  p.window->SetHooks(p.programWindows.get());
  p.kiosk->AttachProgramWindows(*p.programWindows);
}

void ProgramGraph::MakeUsb() {
  auto& p = *parts_;
  // The USB client's lines include the helper's output and the machine's device traffic: the
  // rate limit of peer-made lines.
  const Usb::UsbLogFn log = [](std::string_view line, std::optional<CSLevel> level) {
    PeerLog(line, level);
  };
  Usb::UsbAppOptions options{.helperExecutable = Usb::HelperBesideApp(),
                             .makeHotplug =
                                 [this, log](std::function<void(Usb::UsbPlugEvent, bool)> on) {
                                   return std::make_unique<Usb::UdevHotplugMonitor>(
                                       parts_->main, log, std::move(on));
                                 },
                             .log = log,
                             .clock = &Platform::SystemClock::Shared()};
  std::function<void(const std::string&, std::function<void(bool)>)> confirm =
      [this](const std::string& message, std::function<void(bool)> answer) {
        ConfirmTakeover(parts_->window->Widget(), message, std::move(answer));
      };
  if (options.helperExecutable.empty())
    return;
  p.usb = Usb::MakeAppUsb(p.main, Platform::JsonFileSettings::Shared(), std::move(confirm),
                          std::move(options));
  p.usbWatch =
      p.usb->redirection->State().Subscribe([this](const Usb::UsbState&) { RebuildMenus(); });
}

void ProgramGraph::MakeMenus() {
  auto& p = *parts_;
  StreamMenuBar::Actions actions;
  actions.about = [this] { ShowAbout(parts_->window->Widget(), kAboutTitle, kAboutVersion); };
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
    GtkWindow* w = GTK_WINDOW(parts_->window->Widget());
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
  actions.sendCtrlAltDel = [this] { parts_->manager->SendCtrlAltDel(); };
  actions.typeClipboard = [this] { parts_->features->typing.TypeClipboard(); };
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
    actions.setUsbEnabled = [usb](bool on) { usb->SetEnabled(on); };
    actions.setUsbDevice = [usb](const std::string& id, bool selected) {
      usb->SetDevice(id, selected);
    };
    actions.refreshUsbDevices = [usb] { usb->RefreshDevices(); };
    actions.allowUsbAccess = [usb] { usb->OpenDaemonApproval(); };
  }
  p.menus = std::make_unique<StreamMenuBar>(app_, std::move(actions));
  p.menuWatch = p.manager->ConnectionStateValue().Subscribe(
      [this](const Stream::ConnectionState&) { RebuildMenus(); });
  RebuildMenus();
}

void ProgramGraph::RebuildMenus() {
  auto& p = *parts_;
  if (!p.menus)
    return;
  MenuState state;
  state.connected =
      p.manager->GetConnectionState().kind == Stream::ConnectionState::Kind::connected;
  state.anyKioskFullscreen = p.programWindows && p.programWindows->AnyFullScreen();
  state.useAllScreens = p.features->options.UseAllScreens();
  state.screenCount = static_cast<int>(p.screens.All().size());
  state.shellExists = p.shell != nullptr;
  state.usbHelperInstalled = p.usb.has_value();
  if (p.usb)
    state.usb = p.usb->redirection->Current();
  p.menus->Rebuild(state);
}

void ProgramGraph::MakeNetworkHealth() {
  auto& p = *parts_;
  p.http = std::make_unique<Platform::SoupHttpClient>();
  p.healthMonitor = std::make_unique<Platform::GioPathMonitor>();
  auto targets = Support::BuiltInProbeTargets();
#ifdef QV_LAB_CONNECT
  // A lab run probes the lab's STUN server and rendezvous service, not this build's hosts. The
  // config was read before the main loop began.
  if (lab_) {
    std::string error;
    if (auto lab = LabProbeTargets(lab_->text, &error))
      targets = *lab;
    else
      Log("[NetHealth] " + error + "; probing the built-in hosts");
  }
#endif
  p.health = std::make_unique<ProgramHealth>(
      ProgramHealth::Environment{.main = &p.main,
                                 .http = p.http.get(),
                                 .clock = &Platform::SystemClock::Shared(),
                                 .settings = &Platform::JsonFileSettings::Shared(),
                                 .pathMonitor = p.healthMonitor.get(),
                                 .targets = std::move(targets),
                                 .log = [this](std::string_view line) { Log(line); }});
}

// ---- Services wired through ProgramServices ----

void ProgramGraph::MakeSupportNotifier() {
  // Clicking a support reply's notification opens that report in the shell (none yet: nothing).
  auto& p = *parts_;
  p.notifier = std::make_unique<Platform::GioNotifier>(
      G_APPLICATION(app_), [this](const std::string& reference) {
        if (parts_ && parts_->shell)
          parts_->shell->OpenSupportReport(reference);
      });
}

void ProgramGraph::MakeUpdates() {
  auto& p = *parts_;
  Platform::HttpClient* http = p.http.get();
  auto service = Support::BuiltInUpdateConfig(kClientBuildVersion);
  // A lab run checks with the lab's update service and witnesses, over the client that trusts
  // the lab's authority; a config naming none leaves the check nowhere to go.
  if (lab_ && p.labHttp) {
    http = p.labHttp.get();
    service.serviceBase = lab_->updateBase;
    service.witnessBases = lab_->witnessBases;
    if (lab_->updateBase.empty())
      Log("[Update] the lab config names no update service; checks will fail");
  }
  // The install this program runs from, found by its own path: one started without the
  // XDG_DATA_HOME it was installed under still updates itself where it lives.
  std::error_code ec;
  auto installRoot = Support::UpdateInstaller::RootFor(
      std::filesystem::read_symlink("/proc/self/exe", ec), Platform::Paths::FromEnvironment());
  // Each message goes to the page (the About tab's answer) as well as into the alert.
  auto listener = std::make_shared<std::function<void(const std::string&)>>();
  p.updateWorker = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.update");
  p.updateTimers = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.update-timers");
  UpdateWiring wiring{
      .main = &p.main,
      .clock = &Platform::SystemClock::Shared(),
      .settings = &Platform::JsonFileSettings::Shared(),
      .http = http,
      .service = std::move(service),
      .installRoot = std::move(installRoot),
      .osBuild = Support::OsBuild(),
      .optionalVideoVisible = &p.session->VideoVisible(),
      .optionalAccessToken = [accounts = p.accounts.get()] { return accounts->AccessToken(); },
      .showMessage =
          [listener, alert = UpdateMessageAlert(DesktopAlert())](const std::string& text) {
            if (*listener)
              (*listener)(text);
            alert(text);
          },
      .relaunch = UpdateRelaunch(
          std::vector<std::string>(args_.empty() ? args_.end() : args_.begin() + 1, args_.end()),
          [this](std::string_view line) { Log(line); }, [] { CSLog::Shared().Flush(); }),
      .optionalLocalMinuteOfDay = &LocalMinuteOfDay,
      .log = [this](std::string_view line) { Log(line); },
      .optionalWorker = p.updateWorker.get(),
      .optionalTimers = p.updateTimers.get()};
  p.updates = MakeProgramUpdates(std::move(wiring));
  p.updateChecker = std::make_unique<ControllerUpdateChecker>(p.updates.controller.get(), listener);
  p.updates.controller->Start();
}

void ProgramGraph::MakeAccounts() {
  // The kiosk side's helper channel exists before the shell: the client view asks the helper at
  // start.
  auto& p = *parts_;
  auto log = [this](std::string_view line) { Log(line); };
  p.credentials = std::make_unique<Platform::SecretCredentialStore>(log);
  Platform::HttpClient* http = &Platform::SoupHttpClient::Shared();
  Account::SignInPresenter* presenter = nullptr;
  std::optional<Account::SignInEndpoints> signInEndpoints = Account::SignInEndpoints::Compiled();
  std::optional<Account::ApiClient::Origins> origins;
  if (lab_) {
    p.labHttp =
        std::make_unique<Platform::SoupHttpClient>(Platform::SoupHttpClient::Options{lab_->caFile});
    http = p.labHttp.get();
    origins = Account::ApiClient::Origins{lab_->origin, lab_->origin, lab_->origin};
    if (!lab_->identityOrigin.empty()) {
      Account::SignInEndpoints idp;
      idp.loginOrigin = idp.graphOrigin = lab_->identityOrigin;
      idp.clientId = lab_->identityClientId;
      idp.fixedHosts = {"127.0.0.1"};
      signInEndpoints = idp;
      Account::WebKitSignInPresenter::Options window;
      window.trustedAuthorityFile = lab_->caFile;
      p.labSignInWindow = std::make_unique<Account::WebKitSignInPresenter>(window);
      presenter = p.labSignInWindow.get();
    }
  }
  if (!presenter) {
    p.signInWindow = std::make_unique<Account::WebKitSignInPresenter>();
    presenter = p.signInWindow.get();
  }
  const auto paths = Platform::Paths::FromEnvironment();
  p.accounts = std::make_unique<ProgramAccounts>(ProgramAccounts::Environment{
      .main = p.main,
      .clock = Platform::SystemClock::Shared(),
      .settings = Platform::JsonFileSettings::Shared(),
      .http = *http,
      .credentials = *p.credentials,
      .presenter = *presenter,
      .health = p.health->Get(),
      .tenantTab = *p.tenantTab,
      .session = *p.connectSession,
      .origins = origins ? *origins : Account::ApiClient::Origins::Compiled(),
      .signInEndpoints = std::move(signInEndpoints),
      .appSupportRoot = paths.appSupportRoot,
      .helper = &p.kiosk->Helper(),
      .helperInstalled = [this] { return parts_->kiosk->HelperInstalled(); },
      // Who this program runs as is decided once, by the kiosk side at start: read again from the
      // account files at every look, the client view and the lockdown could part ways whenever
      // those files are rewritten under a running program (any account added or removed on the
      // computer).
      .isKioskUser = [this] { return parts_->kiosk->IsKioskUser(); },
      .isKioskShell = [kioskShell = options_.kioskShell] { return kioskShell; },
      .setLockdown = [this](bool on) { parts_->kiosk->SetLockdown(on); },
      .terminalReport = p.kiosk->Runtime().terminalReport,
      .log = log});
}

std::shared_ptr<Stream::LinkMedium> ProgramGraph::MakeLinkMedium() {
  auto& p = *parts_;
  // The system bus, reached here as the program is built (blocking, as every start did); the Wi-Fi
  // sample keeps its own reference.
  GDBusConnection* systemBus = Platform::SystemBus().connect();
  p.wifi = std::make_unique<Platform::WifiDetail>(
      std::make_unique<Platform::NetworkManagerWifi>(systemBus));
  if (systemBus)
    g_object_unref(systemBus);
  p.linkMonitor = std::make_unique<Platform::GioPathMonitor>();
  return std::make_shared<Stream::LinkMedium>(p.main, *p.linkMonitor, *p.wifi,
                                              [](std::string_view line) { PeerLog(line); });
}

std::shared_ptr<Stream::SessionMediaSide> ProgramGraph::MakeSessionMedia() {
  auto& p = *parts_;
  const CaptureEnvironment captures{.main = p.main,
                                    .clock = Platform::SystemClock::Shared(),
                                    .cameras = p.cameras,
                                    .makeEncoder = Channels::X264EncoderFactory(),
                                    .makeInput =
                                        [] {
                                          return std::unique_ptr<Platform::AudioInput>(
                                              std::make_unique<Platform::PulseAudioInput>());
                                        },
                                    .log = [this](std::string_view line) { Log(line); }};
  // The stream windows' renderers and per-monitor windows, asked on every use (none while the
  // windows are gone).
  auto* windows = &parts_->programWindows;
  return std::make_shared<Stream::SessionMediaSide>(Stream::SessionMediaSide::Parts{
      .pool = &Stream::WorkerPool::Shared(),
      .decoders = Stream::RealDecoderFactory([](std::string_view line, bool debug) {
        PeerLog(line, debug ? std::optional<CSLevel>(CSLevel::debug) : std::nullopt, debug);
      }),
      // The process's one player, which MakeMedia installed.
      .audio = &Stream::SharedAudioPlayer::Shared(),
      .frameTrace = p.frameTrace,
      .hudSampler = p.programWindows->HudSampler(),
      .screens = &p.screens,
      .renderers =
          [windows] {
            return *windows ? (*windows)->RendererCounters()
                            : std::map<uint8_t, Stream::RendererCounters>{};
          },
      .takePresentStats =
          [windows] {
            return *windows ? (*windows)->TakePresentStats()
                            : std::map<uint8_t, Stream::PresentStats>{};
          },
      .makeWebcam = ProgramWebcamFactory(captures),
      .makeMic = ProgramMicFactory(captures)});
}

void ProgramGraph::MakeMedia() {
  auto& p = *parts_;
  // The player outlives the application object (it is the process's, ended at exit).
  InstallProgramAudio([](std::string_view line) { PeerLog(line); });
  p.media = std::make_unique<ProgramMediaServices>(ProgramMediaServices::Environment{
      .main = p.main,
      .pasteboard = *p.clipboard,
      .link = [this]() -> std::shared_ptr<Stream::StreamTransport> {
        return parts_->manager ? parts_->manager->CurrentLink() : nullptr;
      },
      .log = [](std::string_view line) { PeerLog(line); },
      .receiveRoot = ClipboardReceiveRoot()});
}

void ProgramGraph::ShutdownServices() {
  auto& p = *parts_;
  // A release staged while the run went on goes in now; the next start runs it.
  if (p.updates.controller)
    p.updates.controller->InstallStagedAtQuit();
  p.updateChecker.reset();
  p.updates.controller.reset(); // before the subscription and the queues it posts to
  p.updates.videoWatch.reset();
  p.updates.ownedTimers.reset();
  p.updates.ownedWorker.reset();
  p.updateTimers.reset();
  p.updateWorker.reset();
  p.notifier.reset();
}
} // namespace Quorvane::Entry
