#include "app/entry/ProgramKiosk.h"

#include "app/entry/ProgramServices.h"
#include "app/entry/ProgramWindows.h"
#include "app/logging/CSLog.h"
#include "platform/dbus/SystemBus.h"

#include "app/account/ApiClient.h"
#include "app/kiosk/GtkLabelPanels.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/kiosk/LogindSession.h"
#include "app/kiosk/PulseAudioSystem.h"
#include "app/kiosk/TerminalDiagnostics.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/X11Keyboard.h"
#include "app/support/NetworkHealthProbes.h"
#include "app/support/UpdateController.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/WindowMenuBar.h"
#include "platform/core/BackgroundWork.h"
#include "platform/core/Clock.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Quorvane::Entry {

namespace {

constexpr const char* kRevealStrip = "qv-reveal-strip";

// In full screen the menus come over the stream as a strip on the window's overlay: the window's
// own menu bar would take its height from the stream view, and every reveal would resize the
// machine's desktop to the smaller view and back. Made on first use; none without an overlay or
// an application menu.
GtkWidget* RevealStrip(GtkWindow* window, bool create) {
  auto* strip = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kRevealStrip));
  if (!create)
    return strip;
  GtkApplication* app = gtk_window_get_application(window);
  GMenuModel* model = app ? gtk_application_get_menubar(app) : nullptr;
  // The menus are rebuilt as the session changes (a new model each time): a strip made from an
  // older model is made again.
  if (strip && g_object_get_data(G_OBJECT(strip), "qv-model") == model)
    return strip;
  if (strip) {
    gtk_widget_destroy(strip);
    g_object_set_data(G_OBJECT(window), kRevealStrip, nullptr);
  }
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (!child || !GTK_IS_OVERLAY(child) || !model)
    return nullptr;
  strip = gtk_menu_bar_new_from_model(model);
  g_object_set_data(G_OBJECT(strip), "qv-model", model);
  gtk_widget_set_halign(strip, GTK_ALIGN_FILL);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(child), strip); // the overlay owns it
  g_object_set_data(G_OBJECT(window), kRevealStrip, strip);
  return strip;
}

// The menu strip a person sees in the window: the full-screen strip while it is up, else the
// window's own.
GtkWidget* VisibleMenuBar(GtkWindow* window) {
  GtkWidget* strip = RevealStrip(window, false);
  return strip && gtk_widget_get_visible(strip) ? strip : FindMenuBar(GTK_WIDGET(window));
}

class StreamRevealWindows final : public Kiosk::RevealWindows {
public:
  StreamRevealWindows(Windows::GtkWindowSystem& windows,
                      std::function<bool(Windows::WindowRef)> isKiosk)
      : windows_(windows), isKiosk_(std::move(isKiosk)) {}

  bool Exists(Kiosk::RevealWindow window) override {
    auto all = windows_.Windows();
    return window != 0 && std::find(all.begin(), all.end(), window) != all.end();
  }
  bool IsKioskFullscreen(Kiosk::RevealWindow window) override {
    return isKiosk_ && isKiosk_(window);
  }
  std::optional<Kiosk::RevealRect> ScreenFrame(Kiosk::RevealWindow window) override {
    auto screen = windows_.ScreenOf(window);
    if (!screen)
      return std::nullopt;
    return Kiosk::RevealRect{screen->frame.x, screen->frame.y, screen->frame.width,
                             screen->frame.height};
  }
  double MenuBand(Kiosk::RevealWindow window) override {
    GtkWindow* w = windows_.GetGtkWindow(window);
    GtkWidget* bar = w ? VisibleMenuBar(w) : nullptr;
    if (!bar)
      return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(bar, &minimum, &natural);
    return natural;
  }
  std::pair<double, double> Pointer() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer)
      gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x, y};
  }
  void SetAbove(Kiosk::RevealWindow window, bool above) override {
    if (GtkWindow* w = windows_.GetGtkWindow(window))
      gtk_window_set_keep_above(w, above);
  }
  bool MenuTracking() override {
    // An open menu keeps its title highlighted in the strip.
    for (Windows::WindowRef ref : windows_.Windows()) {
      GtkWindow* w = windows_.GetGtkWindow(ref);
      GtkWidget* bar = w ? VisibleMenuBar(w) : nullptr;
      if (bar && gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(bar)))
        return true;
    }
    return false;
  }

private:
  Windows::GtkWindowSystem& windows_;
  std::function<bool(Windows::WindowRef)> isKiosk_;
};

} // namespace

std::unique_ptr<Kiosk::RevealWindows>
MakeStreamRevealWindows(Windows::GtkWindowSystem& windows,
                        std::function<bool(Windows::WindowRef)> isKiosk) {
  return std::make_unique<StreamRevealWindows>(windows, std::move(isKiosk));
}

// A plain window shows its own menu bar; one in full screen never does, and shows the overlay
// strip while the menus are revealed.
void ShowMenuStrip(Windows::GtkWindowSystem& windows, Windows::WindowRef window, bool shown,
                   bool fullScreen) {
  GtkWindow* w = windows.GetGtkWindow(window);
  if (!w || !GTK_IS_APPLICATION_WINDOW(w))
    return;
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w), shown && !fullScreen);
  if (GtkWidget* strip = RevealStrip(w, shown && fullScreen))
    gtk_widget_set_visible(strip, shown && fullScreen);
}

// Power requests block on logind for up to 10 s, off the main thread.
struct ProgramKiosk::Worker {
  Platform::ThreadSerialQueue queue{"com.quorvane.stream.kiosk-power"};
  Platform::BackgroundWork work;
  std::map<uint64_t, Platform::WorkHandle> pending;
  uint64_t next = 1;
  explicit Worker(Platform::MainExecutor& main) : work(queue, main) {}
};

ProgramKiosk::ProgramKiosk(Environment env) : env_(std::move(env)) {
  env_.startup.registry = nullptr; // the shell's registry comes later (RegisterTerminal)
  runtime_ = Kiosk::StartKiosk(env_.startup);
  worker_ = std::make_unique<Worker>(*env_.startup.main);
  // Until a status is read, the launch decides: the kiosk account's shell starts locked.
  runtime_->FollowHelperStatus(std::nullopt);
  // Terminal settings exist in the kiosk session as the helper last reported it (a later launch
  // of the kiosk account counts; a maintenance session does not).
  std::weak_ptr<bool> alive = alive_;
  runtime_->settings->SetKioskGate([this, alive] { return !alive.expired() && IsKioskMode(); });
}

ProgramKiosk::Environment ProgramKioskEnvironment(const std::vector<std::string>& arguments,
                                                  Platform::MainExecutor& main,
                                                  const std::optional<LabServices>& lab) {
  const Kiosk::LogFn log = [](std::string_view line, std::optional<CSLevel> level) {
    CSLog::Shared().Write(line, level);
  };
  const Platform::BusSource bus = Platform::SystemBus();
  Kiosk::KioskHelperClient::Options helper;
  if (lab && !lab->kioskHelperSocket.empty()) {
    helper.socketPath = lab->kioskHelperSocket;
    helper.unitPaths = {lab->kioskHelperUnit};
  }
  helper.log = log;
  const std::string display; // the display of $DISPLAY
  return {.startup = {.arguments = arguments,
                      .main = &main,
                      .clock = &Platform::SystemClock::Shared(),
                      .log = log,
                      .userName = Kiosk::CurrentUserName(),
                      .display = display,
                      .helper = std::move(helper),
                      .audio = std::make_shared<Kiosk::PulseAudioSystem>(),
                      .keyboard = std::make_shared<Kiosk::X11Keyboard>(display),
                      .settings = &Platform::JsonFileSettings::Shared(),
                      .systemBus = bus,
                      .appVersion = kClientBuildVersion,
                      .screens = std::make_shared<Platform::GdkScreenProvider>(),
                      .labelPanels = std::make_shared<Kiosk::GtkLabelPanels>()},
          .requestPower = [bus](bool restart) { return Kiosk::RequestLogindPower(restart, bus); }};
}

std::unique_ptr<ProgramKiosk> MakeProgramKiosk(const std::vector<std::string>& arguments,
                                               Platform::MainExecutor& main,
                                               const std::optional<LabServices>& lab) {
  return std::make_unique<ProgramKiosk>(ProgramKioskEnvironment(arguments, main, lab));
}

ProgramKiosk::~ProgramKiosk() {
  DetachWindows();
  worker_.reset(); // joins a running power request; its answer is dropped
}

void ProgramKiosk::Log(const std::string& line) const {
  env_.startup.log(line, std::nullopt);
}

bool ProgramKiosk::HelperInstalled() const {
  return Kiosk::KioskHelperClient(env_.startup.helper).Installed();
}

void ProgramKiosk::RegisterTerminal(Shell::MethodRegistry& registry, AppTerminalParts parts) {
  ServeTerminal(std::move(parts));
  Kiosk::RegisterTerminalMethods(registry, runtime_->settings);
}

void ProgramKiosk::Handle(const std::string& op, const Shell::Json& args,
                          std::function<void(std::optional<Shell::Json>)> done) {
  runtime_->settings->Handle(op, args, std::move(done));
}

void ProgramKiosk::ServeTerminal(AppTerminalParts parts) {
  auto& settings = *runtime_->settings;
  using Reply = Kiosk::TerminalSettings::Reply;
  Support::UpdateController* updates = &parts.updates;
  settings.Serve("updates",
                 [updates](const Kiosk::Json&, Reply reply) { reply(updates->TerminalStatus()); });
  settings.Serve("checkUpdate", [updates](const Kiosk::Json&, Reply reply) {
    updates->CheckFromTerminal(std::move(reply));
  });
  settings.Serve("installUpdate", [updates](const Kiosk::Json&, Reply reply) {
    reply(updates->InstallFromTerminal());
  });
  Platform::Settings* stored = env_.startup.settings;
  auto log = env_.startup.log;
  Kiosk::ServeDiagnostics(
      settings, *env_.startup.main, [stored] { return TerminalDiagnosticsTargets(*stored); },
      HttpsProbeOver(Platform::SoupHttpClient::Shared()), std::move(parts.supportCode),
      [log](const std::string& line) { log(line, std::nullopt); });
}

std::vector<Kiosk::DiagnosticsTarget> TerminalDiagnosticsTargets(const Platform::Settings& stored) {
  auto origins = Account::ApiClient::Origins::Compiled();
  std::vector<Kiosk::DiagnosticsTarget> targets;
  for (const std::string& base : {origins.auth, origins.portal}) {
    // The address parser of the rendezvous target, without its fallback host.
    auto parsed = Kiosk::RendezvousTarget(base, "");
    if (!parsed.host.empty())
      targets.push_back({parsed.host, 443, true});
  }
  targets.push_back(
      Kiosk::RendezvousTarget(stored.GetString("quorvane.lastRendezvousUrl").value_or(""),
                              Support::BuiltInProbeTargets().rendezvousHost));
  return targets;
}

Kiosk::HttpsProbe HttpsProbeOver(Platform::HttpClient& http) {
  return [&http](const std::string& host) {
    Kiosk::CheckOutcome outcome;
    if (host.empty() || host.find_first_of("/?#@ \t\r\n\\") != std::string::npos) {
      outcome.detail = "bad host";
      return outcome;
    }
    Platform::HttpRequest request;
    request.url = "https://" + host + "/";
    request.idleTimeoutSeconds = 10;
    request.totalTimeoutSeconds = 10;
    request.maxBodyBytes = 4u << 20; // the body is not read; a larger one still answered
    auto start = std::chrono::steady_clock::now();
    auto response = http.Send(request);
    outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    if (response.answered && response.status > 0) {
      outcome.ok = true;
      outcome.detail = "HTTP " + std::to_string(response.status);
    } else {
      outcome.detail = response.timedOut        ? "timed out"
                       : response.error.empty() ? "no answer"
                                                : response.error;
    }
    return outcome;
  };
}

bool ProgramKiosk::IsKioskMode() {
  return runtime_->kioskUser && Kiosk::KioskSessionOn(status_, runtime_->kioskShell);
}

void ProgramKiosk::RefreshHelperStatus(std::function<void()> done) {
  if (!HelperInstalled()) {
    ++statusGeneration_; // a read still out is older than this verdict
    status_.reset();
    runtime_->FollowHelperStatus(status_);
    if (done)
      done();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Each read has its own connection, so answers may come back out of order: only the newest
  // read's answer counts.
  const uint64_t generation = ++statusGeneration_;
  Kiosk::FetchKioskHelperStatus(
      *runtime_->helperChannel,
      [this, alive, done, generation](std::optional<Kiosk::KioskHelperStatus> status) {
        if (alive.expired())
          return;
        if (generation != statusGeneration_) {
          if (done)
            done();
          return;
        }
        if (status) // a silent helper keeps the last known status
          status_ = std::move(status);
        runtime_->FollowHelperStatus(status_);
        if (done)
          done();
      });
}

void ProgramKiosk::RestartNow(std::function<void(bool)> done) {
  if (!HelperInstalled())
    return done(false);
  runtime_->helperChannel->Send(Kiosk::Json{{"cmd", "restart.now"}}, Kiosk::kShortHelperTimeout,
                                [done](std::optional<Kiosk::Json> reply) {
                                  // Only a JSON true is a yes; any other shape is a no.
                                  bool ok = false;
                                  if (reply && reply->is_object())
                                    if (auto it = reply->find("ok"); it != reply->end())
                                      ok = it->is_boolean() && it->get<bool>();
                                  done(ok);
                                });
}

void ProgramKiosk::SendPowerEvent(bool restart,
                                  std::function<void(std::optional<std::string>)> done) {
  const uint64_t id = worker_->next++;
  auto request = env_.requestPower;
  worker_->pending[id] = worker_->work.Run<std::optional<std::string>>(
      [request, restart](const Platform::CancelFlag&) { return request(restart); },
      [this, id, done](std::optional<std::string> error) {
        worker_->pending.erase(id);
        done(std::move(error));
      });
}

void ProgramKiosk::AttachWindows(Windows::GtkWindowSystem& windows,
                                 std::function<bool(Windows::WindowRef)> isKiosk,
                                 StreamWindowHooks hooks) {
  DetachWindows();
  hooks_ = std::move(hooks);
  windowSystem_ = &windows;
  revealWindows_ = MakeStreamRevealWindows(windows, std::move(isKiosk));
  auto revealChanged = [this](bool revealed) {
    env_.startup.log(revealed ? "[KioskMenuReveal] menus shown" : "[KioskMenuReveal] menus hidden",
                     std::nullopt);
    for (Windows::WindowRef w : registered_)
      ShowMenuStrip(*windowSystem_, w, revealed, true);
    if (revealListener_)
      revealListener_(revealed);
  };
  reveal_ = std::make_unique<Kiosk::KioskMenuReveal>(Kiosk::KioskMenuReveal::Environment{
      .windows = revealWindows_.get(),
      .main = env_.startup.main,
      .clock = env_.startup.clock,
      .presentation = runtime_->presentation.get(),
      .lockdown = runtime_->lockdown.get(),
      .optionalOverlayActive = hooks_.overlayActiveIfAny,
      .optionalClearOverlayActive = hooks_.clearOverlayActiveIfAny,
      .revealChanged = std::move(revealChanged),
      .log = env_.startup.log});
}

void ProgramKiosk::AttachProgramWindows(ProgramWindows& windows) {
  StreamWindowHooks hooks;
  hooks.minimiseAll = [&windows] { return windows.MinimiseAllFullScreen(); };
  hooks.anyFullScreen = [&windows] { return windows.AnyFullScreen(); };
  hooks.exitFullScreen = [&windows] { windows.ExitAllFullScreen(); };
  // The strip stays while the menu tab, another overlay or the settings panel holds the input:
  // hiding it then would pull the window back over the menu in use.
  hooks.overlayActiveIfAny = [&windows] { return windows.LocalInputHeld(); };
  // The revealed strip takes the pointer: the overlays let go of their hover, as no leave event
  // reaches them once the window drops below the strip. The panel's focus hold stays: its keys
  // must not reach the machine while it is open.
  hooks.clearOverlayActiveIfAny = [&windows] {
    if (auto* overlays = windows.Overlays())
      overlays->Hover().Clear();
  };
  AttachWindows(
      windows.WindowSystem(), [&windows](Windows::WindowRef w) { return windows.IsFullScreen(w); },
      std::move(hooks));
}

void ProgramKiosk::DetachWindows() {
  reveal_.reset();
  revealWindows_.reset();
  registered_.clear();
  windowSystem_ = nullptr;
  hooks_ = {};
}

void ProgramKiosk::KioskFullScreenChanged(Windows::WindowRef window, bool entered) {
  if (!reveal_)
    return;
  if (entered) {
    if (std::find(registered_.begin(), registered_.end(), window) == registered_.end())
      registered_.push_back(window);
    reveal_->Register(window); // hides the strip: the window covers its screen
    return;
  }
  std::erase(registered_, window);
  reveal_->Unregister(window);
  ShowMenuStrip(*windowSystem_, window, true, false); // a plain window has its menus again
}

void ProgramKiosk::RevealMenu() {
  if (reveal_)
    reveal_->RevealUnderPointer();
}

void ProgramKiosk::AppActiveChanged(bool active) {
  if (!reveal_)
    return;
  if (active)
    reveal_->AppDidBecomeActive();
  else
    reveal_->AppDidResignActive();
}

bool ProgramKiosk::MinimiseAllStreamWindows() {
  return hooks_.minimiseAll && hooks_.minimiseAll();
}

bool ProgramKiosk::StreamWindowInKioskFullscreen() {
  return hooks_.anyFullScreen && hooks_.anyFullScreen();
}

void ProgramKiosk::ExitStreamKioskFullscreen() {
  if (hooks_.exitFullScreen)
    hooks_.exitFullScreen();
}

void ProgramKiosk::ReapDeadWindows() {
  if (!reveal_)
    return;
  // Windows that went away leave the reveal (their ids are never reused).
  std::vector<Windows::WindowRef> gone;
  for (Windows::WindowRef w : registered_)
    if (!revealWindows_->Exists(w))
      gone.push_back(w);
  for (Windows::WindowRef w : gone) {
    std::erase(registered_, w);
    reveal_->Unregister(w);
  }
}

} // namespace Quorvane::Entry
