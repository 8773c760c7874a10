#include "app/entry/ProgramGraphParts.h"
#include "app/logging/PeerLog.h"
#include "platform/core/JsonText.h"
#include "platform/dbus/SystemBus.h"
#include "platform/video/VideoDecoder.h"
#include "wire/ClientIdentity.h"
#include "wire/StreamMessages.h"

#include <csignal>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

namespace Quorvane::Entry {

std::unique_ptr<ProgramGraph> BuildProgramGraph(GtkApplication* app, std::vector<std::string> args,
                                                std::optional<LabServices> lab) {
  auto graph = std::make_unique<ProgramGraph>(app, std::move(args), std::move(lab));
  graph->Startup();
  return graph;
}

ProgramGraph::ProgramGraph(GtkApplication* app, std::vector<std::string> args,
                           std::optional<LabServices> lab)
    : args_(std::move(args)), options_(ParseLaunchOptions(args_)), app_(app), lab_(std::move(lab)) {
}

ProgramGraph::~ProgramGraph() {
  Shutdown();
}

void ProgramGraph::Log(std::string_view line) {
  CSLog::Shared().Write(line);
}

namespace {

// How long the peer lines' limit holds repeats back after a machine dropped a session it had only
// just accepted again.
constexpr std::chrono::seconds kHoldRepeats{60};

// A lab run's services are vouched for by the lab's own authority, which the system's store does
// not hold. The remote log lives for the whole process, and so does its client.
Platform::HttpClient* LabLogHttp(const std::string& caFile) {
  static auto* client = new Platform::SoupHttpClient(Platform::SoupHttpClient::Options{caFile});
  return client;
}

} // namespace

void ProgramGraph::SessionEnding() {
  if (parts_ && parts_->quit)
    parts_->quit->SessionEnding();
}

void ProgramGraph::Startup() {
  parts_ = std::make_unique<Parts>();
  auto& p = *parts_;
  Log(kSeparatorLine);
  for (const auto& line :
       LaunchBannerLines(kAppBuildTag, static_cast<int>(getpid()), CSLog::Shared().LogFilePath()))
    if (line != kSeparatorLine)
      Log(line);
  // The black desktop acts only for the kiosk account's shell.
  p.kiosk = MakeProgramKiosk(args_, p.main, lab_);
  ct_log_set_sink(&TransportLogSink);
  Log(kSeparatorLine);
  // A settings file that could not be used was moved aside when it was first read; the person
  // finds where in the log.
  if (const auto& problem = Platform::JsonFileSettings::Shared().LoadProblem())
    CSLog::Shared().Write("[Settings] the settings file is unusable: " + *problem, CSLevel::error);
  // The remote log ships with the signed-in user's token; the account side, made below, answers
  // through the bearer from then on.
  // A lab run ships to the lab's ingest and asks the lab's update service for the log
  // configuration, as it asks it for updates; the person's own ingest setting still decides.
  auto& remote = Logging::RemoteLog::Shared();
  p.logBearer = std::make_shared<Logging::AccountBearer>();
  std::string ingest = Logging::RemoteLog::kBuiltInEndpoint;
  std::optional<std::string> logConfigBase;
  if (lab_ && !lab_->logIngest.empty())
    ingest = lab_->logIngest;
  if (lab_ && !lab_->updateBase.empty())
    logConfigBase = lab_->updateBase;
  remote.Start(
      remote.ConfiguredEndpoint(ingest), [bearer = p.logBearer] { return bearer->Token(); },
      lab_ ? LabLogHttp(lab_->caFile) : nullptr, logConfigBase);
  MakeSupportNotifier();
  Log(Kiosk::NotchSurveyLine(p.screens.All().size()));
  p.kiosk->RefreshHelperStatus(nullptr);

  InstallQuitPath();

  p.window = StreamWindow::Create(
      {.optionalApplication = app_,
       .main = &p.main,
       .clock = &Platform::SystemClock::Shared(),
       .settings = &Platform::JsonFileSettings::Shared(),
       .log = [this](std::string_view line) { Log(line); },
       .closeRequested = [this] { return parts_->quit->RequestQuit(); },
       // The controller decides whether the picture counts as the session's first (a picture
       // that reaches the screen after the session ended does not).
       .firstFrame =
           [this] {
             if (parts_->session && parts_->manager &&
                 parts_->manager->CurrentStatus().videoVisible)
               parts_->session->SetVideoVisible(true);
           }});
  MakeUsb();
  p.clipboard = std::make_unique<Platform::GtkPasteboard>();
  p.pasteboard = std::make_unique<PasteboardText>(*p.clipboard);
  MakeMedia();
  // USB sharing answers the controller's USB hooks.
  p.services =
      std::make_unique<ProgramSessionServices>(p.usb ? p.usb->redirection.get() : nullptr, [this] {
        return parts_->manager ? UsbLinkOf(parts_->manager->CurrentLink()) : nullptr;
      });
  p.tenantTab = std::make_unique<Overlay::TenantMenuTab>(
      Platform::JsonFileSettings::Shared(), [this](std::string_view line) { Log(line); });
  MakeProgramWindows();

  MakeNetworkHealth();
  MakeManager();
  WatchConnection();

  MakeAccounts();
  p.logBearer->Attach([accounts = p.accounts.get()] { return accounts->AccessToken(); });
  // A session's end (a sign-out, an expiry, another user's sign-in) cancels the remote log's
  // request that carries its token and keeps the rest of that batch at home.
  p.accounts->Sessions().WatchEnds([bearer = p.logBearer] { bearer->StretchEnded(); });
  // It also drops the kept-alive connections every HTTPS client of the program holds, so no
  // connection that carried that session's token carries a request of the next one.
  std::vector<Platform::HttpClient*> clients = {&Platform::SoupHttpClient::Shared(), p.http.get()};
  if (p.labHttp)
    clients.push_back(p.labHttp.get());
  if (lab_)
    clients.push_back(LabLogHttp(lab_->caFile));
  p.accounts->Sessions().WatchEnds([clients] {
    for (Platform::HttpClient* client : clients)
      client->ForgetConnections();
  });
  MakeUpdates();
  // Becoming the active app again restores the minimum sizes and the kiosk windows' levels, and
  // has the client view ask the helper and the tenant again; another app taking over lowers the
  // kiosk full-screen windows so its windows can show.
  p.activation = std::make_unique<AppActivationWatch>(
      app_,
      [this] {
        ApplyMinimumSizes();
        parts_->kiosk->AppActiveChanged(true);
        parts_->accounts->Parts().ShellView().Activated();
      },
      [this] { parts_->kiosk->AppActiveChanged(false); });
  MakeMenus();

  MakeLaunchConnect();
}

void ProgramGraph::InstallQuitPath() {
  auto& p = *parts_;
  p.quit = std::make_unique<QuitPath>(
      QuitPath::Environment{.refuses =
                                [this](const std::string& action) {
                                  return parts_->kiosk && parts_->kiosk->Refuses(action);
                                },
                            .log = [this](std::string_view line) { Log(line); },
                            .flush = [] { Logging::RemoteLog::Shared().FlushOnQuit(); },
                            .terminate =
                                [this] {
                                  WriteReport();
                                  g_application_quit(G_APPLICATION(app_));
                                },
                            .endSession =
                                [this](std::function<void()> then) {
                                  if (!parts_->quitEnd)
                                    return then();
                                  parts_->quitEnd->End(parts_->shell.get(), std::move(then));
                                },
                            .processId = static_cast<int>(getpid())});
  // A quit while the machine shuts down or restarts is never refused; a termination request (the
  // session's, a script's) quits through the same path.
  p.shutdownWatch = std::make_unique<ShutdownWatch>(Platform::SystemBus(), [this] {
    if (parts_ && parts_->quit)
      parts_->quit->SessionEnding();
  });
  sigtermSource_ = g_unix_signal_add(
      SIGTERM,
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<ProgramGraph*>(self);
        if (app->parts_ && app->parts_->quit) {
          app->parts_->quit->SessionEnding();
          app->parts_->quit->RequestQuit();
        }
        return G_SOURCE_CONTINUE;
      },
      this);
  // A long run's figures so far (a soak compares its start with its end), same file and format.
  // Not SIGUSR1: the page engine in this process uses it.
  reportSource_ = g_unix_signal_add(
      SIGUSR2,
      +[](gpointer self) -> gboolean {
        static_cast<ProgramGraph*>(self)->WriteReport();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void ProgramGraph::MakeManager() {
  auto& p = *parts_;
  p.inhibitor = std::make_unique<Platform::LogindSleepInhibitor>(
      Platform::SystemBus(), [this](std::string_view line) { Log(line); });
  Stream::BrokerEnvironment broker{.main = &p.main,
                                   .optionalSettings = &Platform::JsonFileSettings::Shared(),
                                   .clock = &Platform::SystemClock::Shared(),
                                   .pool = &Stream::WorkerPool::Shared(),
                                   .log = [](std::string_view line) { PeerLog(line); }};
  WireBrokerMedia(broker);
  // Without the USB helper beside the app there is nothing to share: the hello never offers it.
  broker.optionalUsbSharingEnabled =
      p.usb ? UsbSharingFlag(Usb::HelperBesideApp(), Platform::JsonFileSettings::Shared())
            : std::function<bool()>([] { return false; });
  // The trace's debug lines go to the app's log at debug, whatever the peer lines' limit.
  p.frameTrace = Stream::FrameTrace::FromSettings(
      Platform::JsonFileSettings::Shared(), Platform::SystemClock::Shared(),
      [](std::string_view line) { CSLog::Shared().Write(line, CSLevel::debug, true); });
  p.typingKeys = std::make_unique<Channels::DesktopTypingKeys>(
      *p.clipboard, p.shiftState,
      [windows = p.programWindows.get()] { return windows->Keyboard(); });
  auto& windows = *p.programWindows;
  auto& clock = Platform::SystemClock::Shared();
  auto& settings = Platform::JsonFileSettings::Shared();
  auto media = MakeSessionMedia();
  // The feature parts first, on the session's route; the controller is made with them. Each line
  // at the level it is written with; the decoders' debug lines at debug.
  auto parts = std::make_shared<Stream::SessionFeatureParts>(
      Stream::SessionFeatureParts::Environment{.main = &p.main,
                                               .clock = &clock,
                                               .settings = &settings,
                                               .log = [](std::string_view line) { PeerLog(line); },
                                               .windows = &windows.SessionWindows(),
                                               .input = &windows.SessionInput(),
                                               .media = std::move(media),
                                               .typingKeysIfEnabled = p.typingKeys.get()});
  auto session = Stream::StreamManager::Create(Stream::StreamManagerEnvironment{
      .features = std::move(parts),
      .links = std::make_shared<Stream::SessionLinkSide>(Stream::SessionLinkSide::Parts{
          .links = Stream::MakeBrokerLinkFactory(std::move(broker)),
          .medium = MakeLinkMedium(),
          .makeIdentityMessage =
              [id = StoredClientInstanceId(settings), name = Stream::LocalDeviceName()] {
                return Stream::MakeIdentityMessage(id, name);
              }}),
      // USB sharing and the clipboard sync answer their roles; the stream windows the input,
      // window, HUD and application ones.
      .neighbours = {.usb = p.services.get(),
                     .clipboard = p.media.get(),
                     .input = &windows.SessionInput(),
                     .windows = &windows.SessionWindows(),
                     .app = &windows.SessionApp()}});
  p.manager = std::move(session.manager);
  p.features.emplace(session.features);
  // A machine that keeps dropping the sessions it accepts: each reconnect's lines (the
  // transport's and the link's among them) are those of the last, held back for a minute past
  // the last drop.
  p.features->reconnect.OnSessionsUnsettled([] { PeerLogLimit().HoldRepeatsFor(kHoldRepeats); });
  p.health->FollowSession(p.manager->ConnectionStateValue());
  p.hiddenKeys = std::make_unique<Stream::HiddenKeyToggles>(p.notifications, p.main, p.manager);
  p.sleepHold =
      std::make_unique<Stream::SessionSleepHold>(*p.inhibitor, p.manager->ConnectionStateValue());
  p.connectSession = std::make_unique<Account::StreamConnectSession>(
      p.main, p.manager, p.features->join, p.features->reconnect);
  p.window->SetManager(p.manager, p.features->media);
  AttachProgramOverlays(
      *p.programWindows, p.manager, *p.features, p.main, p.inputHold,
      p.usb ? p.usb->redirection.get() : nullptr, &p.health->Get(),
      [this](std::string_view line) { Log(line); }, *p.tenantTab,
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
    if (auto* overlays = parts_->programWindows ? parts_->programWindows->Overlays() : nullptr)
      overlays->MenuRevealChanged(revealed);
  });
  p.programWindows->Bind(p.manager, *p.features);
  p.session = std::make_unique<Ui::ManagerSession>(
      p.main, p.manager, *p.features, p.cameras,
      [this](bool on) {
        parts_->programWindows->SetUseAllScreens(on);
        RebuildMenus();
      },
      Ui::ManagerSession::Windows{.perMonitorWindowCount =
                                      [this] {
                                        return parts_->programWindows
                                                   ? parts_->programWindows->PerMonitorWindowCount()
                                                   : size_t{0};
                                      },
                                  .bringStreamWindowsToFront =
                                      [this] {
                                        if (parts_->programWindows)
                                          parts_->programWindows->BringStreamWindowsToFront();
                                      }});
  p.quitEnd = std::make_unique<QuitSessionEnd>(p.main, *p.session);
}

void ProgramGraph::WatchConnection() {
  auto& p = *parts_;
  p.stateWatch =
      p.manager->ConnectionStateValue().Subscribe([this](const Stream::ConnectionState& state) {
        using K = Stream::ConnectionState::Kind;
        // The views, the window and the input outlive the session: whatever it left in them is
        // let go as its picture goes, so the next session's first picture is reported again. A
        // new attempt lets go once more of a late picture of the last session drawn meanwhile.
        const bool left = parts_->lastKind == K::connected && state.kind != K::connected;
        const bool fresh = parts_->lastKind == K::disconnected && state.kind == K::connecting;
        parts_->lastKind = state.kind;
        if ((left || fresh) && parts_->programWindows)
          parts_->programWindows->SessionEnded();
        // No sound stream stays open at the sound server without a session to play.
        if (left)
          Stream::SharedAudioPlayer::Shared().StopPlayback();
        if (fresh && parts_->programWindows)
          parts_->programWindows->NewConnect();
        // The stream window comes up with the session: its view draws the first picture. Where
        // every screen gets a window of its own, it is made but stays hidden: shown, it would
        // flash over a screen until those windows replace it.
        if (state.kind == K::connected) {
          if (parts_->programWindows && parts_->programWindows->PerMonitorWindowsPresent())
            parts_->window->Make();
          else
            parts_->window->MakeKeyAndOrderFront();
        }
        // The transport's connect is only the connect's first half: the run counts as connected
        // once the session's first picture shows (below), as the connect itself does.
        if (state.kind == K::connecting && outcome_.outcome != "connected") {
          outcome_.outcome = "connecting";
          outcome_.failureCode.clear();
          parts_->connectStarted = std::chrono::steady_clock::now();
        } else if (state.kind == K::connected && !outcome_.connectMs) {
          outcome_.connectMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - parts_->connectStarted)
                                   .count();
          outcome_.transport = parts_->features->statistics.Metrics().transport;
        } else if (state.kind == K::disconnected && outcome_.outcome == "connecting") {
          outcome_.outcome = "failed";
          outcome_.failureCode = parts_->manager->CurrentStatus().brokerFailureCode;
        }
      });
  p.videoWatch = p.session->VideoVisible().Subscribe([this](bool visible) {
    if (visible && outcome_.outcome == "connecting")
      outcome_.outcome = "connected";
  });
}

void ProgramGraph::MakeLaunchConnect() {
  auto& p = *parts_;
  // The connect's answer is its real end: a connect refused before the session started (no such
  // machine, no session token), and one whose session came up but never showed the desktop (the
  // transport had said connected), end the run as failed with the answer's code; one the person
  // called off ends it as cancelled. The transport's own figures (connectMs, the path) stay: they
  // tell how far it got.
  auto connectAnswered = [this](const Shell::BridgeResult& result) {
    const auto* answer = std::get_if<Shell::Json>(&result);
    const bool refused = !answer || (answer->is_object() && answer->value("ok", true) == false);
    // The page did not ask for this connect, so it has no answer to word unless it is told: a
    // machine given by a name or id that is not the person's would otherwise leave the plain list.
    if (refused && answer && answer->value("cancelled", false) != true && parts_->shell &&
        options_.connectTarget)
      parts_->shell->Emit("launchConnectFailed",
                          Shell::Json{{"machine", Platform::ValidUtf8(*options_.connectTarget)},
                                      {"reply", *answer}});
    if (!refused)
      return;
    const bool cancelled = answer && answer->is_object() && answer->value("cancelled", false);
    outcome_.outcome = cancelled ? "cancelled" : "failed";
    if (answer && answer->contains("code") && (*answer)["code"].is_string())
      outcome_.failureCode = (*answer)["code"].get<std::string>();
  };
  p.launchConnect = std::make_unique<LaunchConnect>(LaunchConnect::Environment{
      .main = p.main,
      .shell = [this]() -> Shell::BridgeHandler* { return parts_->shell.get(); },
      .signedIn = [this] { return parts_->accounts && parts_->accounts->SignedIn(); },
      .log = [this](std::string_view line) { Log(line); },
      .requestQuit = [this] { parts_->quit->RequestQuit(); },
      .connectAnswered = std::move(connectAnswered)});
  p.launchConnect->Start(options_);
#ifdef QV_LAB_CONNECT
  if (!options_.panelCalls.empty()) {
    p.panelCalls = std::make_unique<Shell::PanelCalls>(Shell::PanelCalls::Environment{
        .main = p.main,
        .panel = [this] { return parts_->panel.get(); },
        .streaming = [this] { return parts_->session->VideoVisible().Get(); },
        .log = [this](std::string_view line) { Log(line); },
        .optionalFinished = [this] { parts_->quit->RequestQuit(); }});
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

void ProgramGraph::Activate() {
  auto& p = *parts_;
  if (p.usb)
    p.usb->redirection->AppActivated();
  if (activatedOnce_) {
    p.kiosk->RefreshHelperStatus(nullptr);
    // A second launch: the running instance brings its window back.
    const bool visible = (p.window->Widget() && gtk_widget_get_visible(p.window->Widget())) ||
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

void ProgramGraph::CreateShell() {
  auto& p = *parts_;
  if (p.shell)
    return;
  const auto log = [](std::string_view line, std::optional<CSLevel> level) {
    CSLog::Shared().Write(line, level);
  };
  Shell::ShellAccountGroups accountGroups;
  p.accounts->Fill(accountGroups);
  p.links = std::make_unique<DesktopLinkOpener>(
      [this](const std::string& action) { return parts_->kiosk && parts_->kiosk->Refuses(action); },
      [](const std::string& uri) { Shell::OpenWithDefaultHandler(uri); });
  const auto pages = ClientUiRoot();
  p.revealer = std::make_unique<Shell::DesktopFileRevealer>();
  // A lab run's reports and replies go to the lab's portal, over the client that trusts it.
  auto& http = lab_ && p.labHttp ? *p.labHttp : *p.http;
  auto& clock = Platform::SystemClock::Shared();
  auto& settings = Platform::JsonFileSettings::Shared();
  if (lab_ && p.labHttp)
    p.support = Support::MakeProgramSupport(
        p.main, clock, settings, *p.notifier, http, CSLog::Shared(), kClientBuildVersion, pages,
        {lab_->origin, lab_->origin, lab_->origin}, lab_->diagnosticsList);
  else
    p.support = Support::MakeProgramSupport(p.main, clock, settings, *p.notifier, http,
                                            CSLog::Shared(), kClientBuildVersion, pages);
  Shell::ShellSupportGroups supportGroups;
  p.support->Fill(supportGroups);
  Shell::StreamSettingsPanel::Environment panelEnv{
      .main = &p.main,
      .timers = &p.main,
      .screens = &p.screens,
      .kiosk = p.kiosk.get(),
      .pagesRoot = pages,
      .photos = p.accounts->Parts().Photos(),
      .streamWindow = [this]() -> GtkWidget* {
        GtkWidget* w = parts_->window ? parts_->window->Widget() : nullptr;
        return w && gtk_widget_get_visible(w) ? w : nullptr;
      },
      .kioskFullscreenWindows =
          [this] {
            auto* windows = parts_->programWindows.get();
            return windows ? windows->KioskFullscreenWidgets() : std::vector<GtkWidget*>{};
          },
      .openLink = [this](const std::string& uri) { parts_->links->Open(uri); },
      .log = log,
      .onOpened = [this] { parts_->support->PollReplies("panel opened"); },
      .files = &p.filePicker,
      .composited = [] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; }};
  p.panel = std::make_unique<Shell::StreamSettingsPanel>(std::move(panelEnv), p.inputHold);
  Shell::WebUIWindowController::Environment windowEnv{
      .main = &p.main,
      .screens = &p.screens,
      .kiosk = p.kiosk.get(),
      .presentation = &p.productPresentation,
      .photos = p.accounts->Parts().Photos(),
      .pagesRoot = pages,
      // Its own: the panel's environment was handed over above.
      .openLink = [this](const std::string& uri) { parts_->links->Open(uri); },
      .log = log,
      .files = &p.filePicker,
      // Closing the last window showing quits; with the stream's window up it only hides.
      .closeRequested =
          [this] {
            auto* product =
                parts_->productWindow ? GTK_WINDOW(parts_->productWindow->Window()) : nullptr;
            if (OtherWindowShowing(app_, product))
              return true;
            parts_->quit->RequestQuit();
            return false;
          }};
  Shell::AppShell::Environment env{
      .main = &p.main,
      .clock = &Platform::SystemClock::Shared(),
      .stream = p.session.get(),
      .kiosk = p.kiosk.get(),
      .surface = p.window.get(),
      .presentation = &p.productPresentation,
      .networkHealth = accountGroups.networkHealth,
      .clientView = accountGroups.clientView,
      .panel = p.panel.get(),
      .revealer = p.revealer.get(),
      .screens = &p.screens,
      // The panel's hardware notices say what this computer's decoder answered to the same
      // probes the hello's 4:4:4 and 10-bit offers come from (each run once per process).
      .probes = {Video::VideoDecoder::SupportsHardware444(),
                 Video::VideoDecoder::SupportsHardware10Bit()},
      .cameras = [this] { return parts_->session->Cameras(); },
      .log = log,
      .clearRemoteSession = [] { Logging::RemoteLog::Shared().ClearSession(); },
      .logFilePath = [] { return CSLog::Shared().LogFilePath(); },
      .clearStoredSession = accountGroups.clearStoredSession,
      .clientUIBundled = std::filesystem::exists(pages / "index.html"),
      .accounts = accountGroups.accounts,
      .branding = accountGroups.branding,
      .machines = accountGroups.machines,
      .api = accountGroups.api,
      .makeConnectFlow = accountGroups.makeConnectFlow,
      .controls = p.session.get(),
      .support = supportGroups.support,
      .diagnostics = supportGroups.diagnostics,
      .updates = p.updateChecker.get(),
      .terminal = p.kiosk.get(),
      .quit = p.quit.get(),
      .links = p.links.get(),
      .pasteboard = p.pasteboard.get(),
      .settings = &Platform::JsonFileSettings::Shared(),
      .setRemoteSession =
          [](const std::string& machine, const std::string& site) {
            Logging::RemoteLog::Shared().SetSession(machine, site);
          },
      .truncateLog = [] { return CSLog::Shared().Truncate(); },
      .resetMicPermission = [this] { ShowMicrophoneResetInfo(parts_->window->Widget()); },
      .supportCodeSource = [] { return SupportCodeSource(); },
      .newTraceId = &Account::ApiClient::NewTraceId};
  auto* accounts = accountGroups.accounts; // the account side's
  p.shell = Shell::AppShell::Create(std::move(env));
  p.productWindow = MakeProductWindow(app_, std::move(windowEnv), p.shell);
  p.panel->SetShell(p.shell);
  p.support->Attach(p.shell, accounts);
  p.kiosk->ServeTerminal({*p.updates.controller, [this] { return parts_->shell->SupportCode(); }});
  p.shell->Start();
  RebuildMenus();
}

void ProgramGraph::ApplyMinimumSizes() {
  // Every window of the app gets 640 x 360, except one in kiosk full screen.
  ApplyMinimumWindowSizes(ApplicationWindows(app_), [this](GtkWindow* w) {
    return parts_->programWindows && parts_->programWindows->IsKioskFullScreen(w);
  });
}

void ProgramGraph::WriteReport() {
  if (options_.runReport.empty() || !parts_ || !parts_->window)
    return;
  if (outcome_.transport.empty() && parts_->manager)
    outcome_.transport = parts_->features->statistics.Metrics().transport;
  auto figures = parts_->window->Figures();
  // Every stream view's pictures, the per-monitor windows' included.
  if (parts_->programWindows)
    figures.SetPictures(parts_->programWindows->PictureTotals());
  if (parts_->manager) {
    figures.decodeFailures = parts_->features->statistics.Metrics().framesDropped;
    figures.skippedUnseen = parts_->features->media.UnseenSkippedTotal();
  }
  auto report = MakeRunReport(outcome_, figures);
  if (!WriteRunReport(options_.runReport, report))
    Log("[Run] cannot write the run report to " + options_.runReport);
}

void ProgramGraph::Shutdown() {
  if (!parts_ || shutDown_)
    return;
  shutDown_ = true;
  if (sigtermSource_ != 0)
    g_source_remove(sigtermSource_);
  sigtermSource_ = 0;
  if (reportSource_ != 0)
    g_source_remove(reportSource_);
  reportSource_ = 0;
  auto& p = *parts_;
  WriteReport();
  if (p.manager)
    p.manager->Disconnect();
  // What a peer's flood held back is counted in the log before the farewell.
  FlushPeerLog();
  // Whatever ended the main loop, the farewell lines are written once.
  p.quit->Farewell();
  // A keyring that asks the person, or never answers, holds none of the queues joined below.
  if (p.credentials)
    p.credentials->Shutdown();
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
    p.usb->redirection->AppTerminating();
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
  // The remote log outlives the graph: it asks the account side no more once that goes.
  if (p.logBearer)
    p.logBearer->Detach();
  p.accounts.reset();
  p.signInWindow.reset();
  p.credentials.reset();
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
  // The account side's view of the session held the controller too: it goes here, with it.
  p.connectSession.reset();
  p.features.reset();
  p.hiddenKeys.reset();
  p.sleepHold.reset(); // a session still up lets go of the inhibitor here
  p.manager.reset();
  p.services.reset();
  p.wifi.reset();
  if (p.linkMonitor)
    p.linkMonitor->Stop();
  p.linkMonitor.reset();
  // Network health goes before its probes' client.
  p.health.reset();
  p.healthMonitor.reset();
  p.http.reset();
  p.kiosk.reset();
  CSLog::Shared().Flush();
}
} // namespace Quorvane::Entry
