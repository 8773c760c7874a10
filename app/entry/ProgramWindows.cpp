/*
 * Joins the main stream view, the per-monitor windows, kiosk full screen, the HUD and keyboard and
 * pointer input to one stream session. The constructor builds what needs no session, Bind ties in
 * the manager and the window layout, and MainViewMade builds the input chain once there is a view
 * to listen on. Frame sinks collect in mainSink_ and the parts' headSinks, and RefreshDecoders
 * hands the current set to the decoder. The manager is held weakly, so code locks it first and
 * reads features_ only when that succeeds. Shutdown takes the pieces down in dependency order.
 */
#include "app/entry/ProgramWindows.h"

#include "app/entry/ProgramWindowsHost.h"
#include "app/entry/ProgramWindowsParts.h"

#include "app/channels/GtkInputHost.h"
#include "app/channels/KeyboardModule.h"
#include "app/channels/LinuxInputBridge.h"
#include "app/channels/ShortcutPermissions.h"
#include "app/channels/StreamKeyCapture.h"
#include "app/entry/ProgramWindowsServices.h"
#include "app/kiosk/KioskLockdown.h"
#include "app/logging/CSLog.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/view/StreamView.h"
#include "app/ui/hud/HudFont.h"
#include "app/ui/hud/HudViewport.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/MonitorPlacement.h"
#include "app/windows/StreamManagerBinding.h"
#include "app/windows/WindowHudFrames.h"
#include "app/windows/WindowSessionServices.h"
#include "platform/input/GdkStreamInput.h"
#include "platform/input/GtkWindows.h"
#include "platform/input/X11KeyboardLayout.h"
#include "platform/settings/TypedDefaults.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Entry {

using Stream::StreamManager;

namespace {
// The events a diagnostics copy carries (the HUD on screen shows fewer).
constexpr size_t kCopiedEventLines = 200;
// Set once the first-run walkthrough has opened the settings panel.
constexpr const char* kWalkthroughSeen = "quorvane.ui.walkthroughSeen";
} // namespace

// The HUD's two callbacks look up parts_ when they are called, not when they are made, and answer
// 0 while parts_ or the part they need is missing.
ProgramWindows::ProgramWindows(Environment env)
    : env_(std::move(env)),
      hud_(Hud::HudServices{[this](const std::string& text, uint8_t style, double tracking) {
                              return parts_ && parts_->font
                                         ? parts_->font->TextWidth(text, style, tracking)
                                         : 0.0;
                            },
                            [this]() -> double {
                              if (!parts_ || !parts_->viewport)
                                return 0;
                              // Measuring begins with the HUD's first question about its height.
                              // This runs at each question, so Start has to bear repeated calls.
                              parts_->viewport->Start();
                              return parts_->viewport->ContentH();
                            }}),
      parts_(std::make_unique<Parts>(env_.main, env_.screens)) {
  auto& p = *parts_;
  p.font = std::make_unique<Hud::HudFont>();
  p.viewport = std::make_unique<Hud::HudViewport>(
      Hud::HudViewport::Environment{[this]() -> std::optional<double> {
                                      GtkWidget* w = env_.surface->Widget();
                                      if (!w)
                                        return std::nullopt;
                                      return gtk_widget_get_allocated_height(w);
                                    },
                                    [this](std::string_view line) { Log(std::string(line)); }});
  // Seconds until the HUD closes, on the monotonic clock: a deadline of 130.0 read at 127.5 gives
  // 2.5. The result is not clamped, so a deadline already past gives a negative number; no manager
  // or no deadline gives no value.
  hud_.closesIn = [this]() -> std::optional<double> {
    auto m = manager_.lock();
    const auto deadline = m ? m->HudDeadline() : std::nullopt;
    if (!deadline)
      return std::nullopt;
    const double now =
        std::chrono::duration<double>(env_.clock.MonotonicNow().time_since_epoch()).count();
    return *deadline - now;
  };
  p.services = std::make_unique<Services>(*this);
  p.windowRole = std::make_unique<Windows::WindowSessionServices>(env_.screens);
  p.host = std::make_unique<Host>(*this);
  // Keeps a pointer to the window system inside parts_, so it can be used only as long as parts_
  // stands.
  p.kiosk = std::make_unique<Windows::KioskFullscreen>(
      Windows::KioskFullscreen::Environment{&p.windowSystem, &env_.screens, env_.presentation,
                                            env_.lockdown, env_.closeSettingsPanel, env_.log});
  p.fullScreenWatch =
      p.kiosk->Subscribe([this](Windows::KioskEvent event, Windows::WindowRef window) {
        const bool entered = event == Windows::KioskEvent::didEnter;
        // Other kiosk events are dropped here, so what follows runs only once a window has
        // finished entering or leaving full screen.
        if (!entered && event != Windows::KioskEvent::didExit)
          return;
        env_.kioskWindowChanged(window, entered);
        auto& parts = *parts_;
        // Per-monitor windows skip this block; for them just the two environment callbacks are
        // told.
        if (parts.windowSystem.Tag(window) == Windows::kStreamSurfaceTag) {
          // Monitor 0's renderer places its picture by the window's full-screen state.
          if (parts.mainView && parts.mainView->Renderer())
            parts.mainView->Renderer()->SetFullscreen(entered);
          if (parts.overlays)
            parts.overlays->MainFullScreen(entered);
        }
        env_.fullScreenChanged();
      });
  // A per-monitor window's view gets a renderer of its own; its first picture takes the
  // placeholder away and its drawable size reaches the layout.
  p.windowSystem.factories.streamView = [this](uint8_t monitorId) -> GtkWidget* {
    Stream::RendererEnvironment renderEnv{
        env_.clock, env_.main, env_.settings,
        [this](std::string_view line) { Log(std::string(line)); }};
    auto renderer = Stream::StreamRenderer::Create(std::move(renderEnv));
    // Both callbacks post to the main executor instead of acting inside the renderer's own call.
    // By the time the task runs, Shutdown may have let the windows go, which is why windows_ is
    // checked there and not here.
    renderer->onFirstFrameRendered = [this, monitorId] {
      env_.main.Post([this, monitorId] { HeadFirstFrame(monitorId); });
    };
    renderer->onDrawableSizeChanged = [this](int, int) {
      env_.main.Post([this] {
        if (windows_)
          windows_->HeadDrawableChanged();
      });
    };
    // Its presses and scrolls reach the input handler through its own events (attachHeadInput),
    // not through the view.
    auto view = std::make_unique<Stream::StreamView>(std::move(renderer));
    GtkWidget* widget = view->Widget();
    // headViews owns the view and the window system receives its widget only. Storing a second
    // view for the same monitor destroys the first.
    parts_->headViews[monitorId] = std::move(view);
    return widget;
  };
}

ProgramWindows::~ProgramWindows() {
  // Shutdown may already have been called; a second run finds the parts reset. It still asks the
  // surface for its widget, so the surface must outlive this object.
  Shutdown();
}

Stream::SessionInput& ProgramWindows::SessionInput() {
  return *parts_->services;
}

Stream::SessionWindows& ProgramWindows::SessionWindows() {
  return *parts_->windowRole;
}

Stream::SessionApp& ProgramWindows::SessionApp() {
  return *parts_->services;
}

// Input and app are two roles of one Services object, windows is a separate one. The pointers lead
// into parts_, so the session must not use them after this object is gone.
void ProgramWindows::FillSessionRoles(Stream::StreamSessionEnvironment& env) {
  env.neighbours.input = &SessionInput();
  env.neighbours.windows = &SessionWindows();
  env.neighbours.app = &SessionApp();
}

void ProgramWindows::ConsiderWalkthrough() {
  if (Platform::PlainBool(env_.settings, kWalkthroughSeen)) {
    Log("[Shell] first-run walkthrough: seen in an earlier run, not opened");
    return;
  }
  // Leaves the flag unset, so a later call can still open the walkthrough once the shell exists
  // and the panel is closed.
  if (!env_.appShellExists() || env_.settingsPanelVisible())
    return;
  Log("[Shell] first-run walkthrough: opening the stream settings panel");
  env_.openSettingsPanel();
  env_.settings.Set(kWalkthroughSeen, true);
}

// Null until MainViewMade has built the input chain, for as long as no keyboard layout is found,
// and again after Shutdown.
Channels::InputHandler* ProgramWindows::Input() const {
  return parts_ ? parts_->input.get() : nullptr;
}

Channels::KeyboardModule* ProgramWindows::Keyboard() const {
  return parts_ ? parts_->keyboard.get() : nullptr;
}

void ProgramWindows::Log(const std::string& line) const {
  env_.log(line);
}

void ProgramWindows::Bind(std::shared_ptr<StreamManager> manager,
                          const Stream::SessionFeatures& features) {
  auto& p = *parts_;
  manager_ = manager;
  // Read elsewhere here only behind a successful lock of manager_, which also covers the time
  // before Bind, when it is empty.
  features_.emplace(features);
  // The HUD's views follow the statistics: each snapshot (a session's second, its start, a change
  // of the HUD's mode) is drawn.
  features.statistics.OnPublished([this] { ShowHud(); });
  // Has to exist before the environment below is filled, which copies the raw pointer; made later,
  // the layout would be handed null.
  p.link = std::make_unique<Windows::StreamManagerLayoutLink>(manager);
  Windows::StreamWindows::Environment env{&env_.main,   &env_.screens, &p.windowSystem,
                                          p.host.get(), p.link.get(),  p.kiosk.get(),
                                          env_.log};
  windows_ = Windows::StreamWindows::Create(
      std::move(env), Windows::BindLayoutState(features.layout, features.options));
  // The session's window role keeps a plain pointer, so Shutdown sets it back to null before the
  // windows are destroyed.
  p.windowRole->SetWindows(windows_.get());
  p.screenWatch = Windows::WatchScreenChanges(env_.main, [this] {
    if (windows_)
      windows_->ScreenParametersChanged();
  });
}

void ProgramWindows::SetOverlays(std::unique_ptr<Overlay::StreamOverlays> overlays) {
  auto& p = *parts_;
  p.overlays = std::move(overlays);
  // The overlays and the main view can arrive in either order. A view that is already there is
  // announced here; one that comes later is announced by MainViewMade.
  if (p.overlays) {
    p.overlays->Install(p.windowSystem);
    if (p.mainView)
      p.overlays->MainViewMade(p.mainView->Widget());
  }
  // The sinks are wrapped for the menu tab only while overlays exist, so the decoder needs a new
  // set whenever overlays are added or removed.
  RefreshDecoders();
}

Overlay::StreamOverlays* ProgramWindows::Overlays() const {
  return parts_ ? parts_->overlays.get() : nullptr;
}

void ProgramWindows::Shutdown() {
  if (!parts_)
    return;
  auto& p = *parts_;
  // The handler was connected with a plain pointer to the viewport as its data. Left connected, a
  // later resize of the surface would call into a viewport that may be gone.
  if (GtkWidget* top = env_.surface->Widget(); top && p.viewportWatch)
    g_signal_handler_disconnect(top, p.viewportWatch);
  p.viewportWatch = 0;
  // The views read the controller and the windows: they go first.
  p.overlays.reset();
  p.screenWatch.Cancel();
  // DropHeadInput erases the entry it is given, so the loop ends. It has to run while keyCapture
  // still exists, because each head's event source is taken out of the capture first.
  while (!p.headInputs.empty())
    DropHeadInput(p.headInputs.begin()->first);
  if (windows_) {
    // The per-monitor windows go before windows_ itself, and the role's pointer is cleared in
    // between, so nothing is left pointing at a destroyed layout.
    windows_->TeardownPerMonitorWindows(false);
    p.windowRole->SetWindows(nullptr);
    windows_.reset();
  }
  // Undoes the input chain from its far end: the bridge refers to the handler and the event
  // source, the handler to the capture, host and keyboard, and the keyboard to its layout. Another
  // order would destroy something that a later piece still refers to.
  p.bridge.reset();
  p.input.reset();
  p.keyCapture.reset();
  p.inputHost.reset();
  p.keyboard.reset();
  p.keyboardLayout.reset();
  p.gdkInput.reset();
  // Not owned here; the view came in by reference, so the pointer is only forgotten.
  p.mainView = nullptr;
  p.headLabels.clear();
  p.headSinks.clear();
  p.headViews.clear();
}

std::map<uint8_t, Stream::RendererCounters> ProgramWindows::RendererCounters() {
  auto read = [this](Stream::StreamRenderer& renderer) {
    // Presented and skipped are the session's totals; reading them takes nothing from other
    // readers.
    const auto stats = renderer.SessionPictureTotals();
    return Stream::RendererCounters{renderer.CurrentFPS(), stats.presentedFrames,
                                    stats.skippedNoDrawable, env_.surface->GlRendererName()};
  };
  std::map<uint8_t, Stream::RendererCounters> out;
  auto& p = *parts_;
  // Without head sinks the picture is on the main view, which is reported as monitor 0. Otherwise
  // the main view is left out, and so is a head view without a sink: with views 1 and 2 and a sink
  // for 2, only 2 is reported.
  if (p.headSinks.empty()) {
    if (auto* view = env_.surface->View())
      out[0] = read(*view->Renderer());
    return out;
  }
  for (const auto& [monitor, view] : p.headViews)
    if (p.headSinks.count(monitor))
      out[monitor] = read(*view->Renderer());
  return out;
}

// Chooses its views by the same rule as RendererCounters, so for the same set of sinks and views
// both maps have the same monitor numbers.
std::map<uint8_t, Stream::PresentStats> ProgramWindows::TakePresentStats() {
  std::map<uint8_t, Stream::PresentStats> out;
  auto& p = *parts_;
  if (p.headSinks.empty()) {
    if (auto* view = env_.surface->View())
      out[0] = view->Renderer()->TakePresentStats();
    return out;
  }
  for (const auto& [monitor, view] : p.headViews)
    if (p.headSinks.count(monitor))
      out[monitor] = view->Renderer()->TakePresentStats();
  return out;
}

// Sums over every view, with or without a sink, unlike the two maps above, and starts from the
// retired totals. With 100 retired, 40 on the main view and 300 and 250 on two heads, a count
// comes to 690.
Stream::PresentStats ProgramWindows::PictureTotals() const {
  auto& p = *parts_;
  Stream::PresentStats total = p.retiredPictures;
  if (auto* view = env_.surface->View())
    Stream::AddPictureTotals(total, view->Renderer()->PresentTotals());
  for (const auto& [monitor, view] : p.headViews)
    Stream::AddPictureTotals(total, view->Renderer()->PresentTotals());
  return total;
}

void ProgramWindows::HeadFirstFrame(uint8_t monitorId) {
  if (!windows_)
    return;
  // With every screen in a window of its own the main view draws nothing: a head's picture is
  // the session's first, which shows the stream (and so brings these windows to the front).
  // That comes first: the placeholder's going is what says the pointer over this screen now
  // reaches the machine, and a window still to be brought forward and set over its screen
  // would take a move made on that word out from under the pointer.
  env_.surface->FirstFrameRendered();
  windows_->MarkMonitorFrameSeen(monitorId);
}

// Clears what belonged to the session from the views, the input handler and the HUD texts, while
// the windows, views and input chain stay for the next one.
void ProgramWindows::SessionEnded() {
  auto& p = *parts_;
  if (auto* view = env_.surface->View())
    view->ResetSession();
  for (auto& [monitor, view] : p.headViews)
    view->ResetSession();
  if (p.input) {
    p.input->hostTextFocus = false;
    p.input->SetHostCursor(Stream::HostCursorShape::arrow);
  }
  mainHudText_.clear();
  headHudTexts_.clear();
  env_.surface->SetHudText({});
  // The labels are hidden, not removed; ShowHud finds them in the map and shows them again when
  // there is text.
  for (auto& [monitor, label] : p.headLabels)
    if (label)
      gtk_widget_set_visible(label, FALSE);
}

void ProgramWindows::NewConnect() {
  if (windows_)
    windows_->NewConnect();
}

size_t ProgramWindows::PerMonitorWindowCount() const {
  return windows_ ? windows_->PerMonitorWindows().size() : 0;
}

bool ProgramWindows::PerMonitorWindowsPresent() const {
  return windows_ && windows_->PerMonitorWindowsPresent();
}

void ProgramWindows::BringStreamWindowsToFront() {
  if (windows_)
    windows_->BringStreamWindowsToFront();
}

void ProgramWindows::SetUseAllScreens(bool on) {
  if (windows_)
    windows_->SetUseAllScreens(on);
}

// Acts on the main stream window alone and does nothing while no window carries its tag.
// Per-monitor windows keep their state.
void ProgramWindows::ToggleFullScreen() {
  auto& p = *parts_;
  const auto surface = p.windowSystem.FindTagged(Windows::kStreamSurfaceTag);
  if (!surface)
    return;
  if (p.kiosk->IsFullscreen(*surface))
    p.kiosk->Exit(*surface);
  else
    p.kiosk->Enter(*surface);
}

bool ProgramWindows::AnyFullScreen() const {
  auto& p = *parts_;
  for (Windows::WindowRef w : p.windowSystem.Windows())
    if (p.kiosk->IsFullscreen(w))
      return true;
  return false;
}

bool ProgramWindows::IsFullScreen(Windows::WindowRef window) const {
  return parts_->kiosk->IsFullscreen(window);
}

void ProgramWindows::ExitAllFullScreen() {
  auto& p = *parts_;
  for (Windows::WindowRef w : p.windowSystem.Windows())
    if (p.kiosk->IsFullscreen(w))
      p.kiosk->Exit(w);
}

bool ProgramWindows::MinimiseAllFullScreen() {
  return parts_->kiosk->MinimiseAll();
}

// A window the system lists without a GtkWindow behind it is skipped, so the result can be shorter
// than the number of full-screen windows.
std::vector<GtkWidget*> ProgramWindows::KioskFullscreenWidgets() const {
  auto& p = *parts_;
  std::vector<GtkWidget*> out;
  for (Windows::WindowRef w : p.windowSystem.Windows())
    if (p.kiosk->IsFullscreen(w))
      if (GtkWindow* gtk = p.windowSystem.GetGtkWindow(w))
        out.push_back(GTK_WIDGET(gtk));
  return out;
}

Windows::GtkWindowSystem& ProgramWindows::WindowSystem() {
  return parts_->windowSystem;
}

// Looks for the GTK window among those the window system knows; a window from elsewhere in the
// program, or null with no match, is reported as not full screen.
bool ProgramWindows::IsKioskFullScreen(GtkWindow* window) const {
  auto& p = *parts_;
  for (Windows::WindowRef w : p.windowSystem.Windows())
    if (p.windowSystem.GetGtkWindow(w) == window)
      return p.kiosk->IsFullscreen(w);
  return false;
}

// Answers from the windows that exist, not from the last request: after SetUseAllScreens(true)
// this stays false until a per-monitor window is listed.
bool ProgramWindows::UseAllScreens() const {
  return windows_ && !windows_->PerMonitorWindows().empty();
}

void ProgramWindows::RefreshDecoders() {
  auto manager = manager_.lock();
  if (!manager)
    return;
  // A copy on purpose: the loop below wraps each sink in a tap, and wrapping the stored ones would
  // put another tap around the last with every refresh.
  std::map<uint8_t, std::shared_ptr<Stream::FrameSink>> sinks = parts_->headSinks;
  // Must be worked out before the main sink is added as number 0, since the map is no longer empty
  // after that. Head sinks take precedence, and the main sink is used only when there are none.
  const bool onMain = sinks.empty();
  if (onMain && mainSink_)
    sinks[0] = mainSink_;
  // The menu tabs look at the pictures on their way to the views they hang over.
  if (parts_->overlays)
    for (auto& [monitor, sink] : sinks) {
      // Stays null when the view for this sink has not been made yet; the tap is then made without
      // a renderer, and MainViewMade refreshes again for the main view.
      std::shared_ptr<Stream::StreamRenderer> renderer;
      if (onMain && parts_->mainView)
        renderer = parts_->mainView->Renderer();
      else if (auto it = parts_->headViews.find(monitor); !onMain && it != parts_->headViews.end())
        renderer = it->second->Renderer();
      // The main view's pictures go under kMainView and not under the 0 it has in the map, because
      // a per-monitor window can be monitor 0 as well.
      sink = Overlay::TapForMenuTab(std::move(sink), renderer, parts_->overlays->Pictures(),
                                    onMain ? Overlay::MenuTabPictures::kMainView : int(monitor));
    }
  features_->media.RefreshDecodeRenderers(std::move(sinks));
}

void ProgramWindows::MainSinkChanged(std::shared_ptr<Stream::FrameSink> sink) {
  // Kept even when it cannot be used yet, with no manager bound or while head sinks are in use, so
  // that a later refresh can hand it on.
  mainSink_ = std::move(sink);
  RefreshDecoders();
}

void ProgramWindows::MainDrawableChanged(int width, int height) {
  if (windows_)
    windows_->DrawableSizeChanged(width, height);
}

bool ProgramWindows::HudVisible() const {
  auto manager = manager_.lock();
  return manager && manager->CurrentStatus().hudMode != StreamManager::HudMode::off;
}

void ProgramWindows::MainViewMade(Stream::StreamView& view) {
  auto& p = *parts_;
  p.mainView = &view;
  if (p.overlays) {
    p.overlays->MainViewMade(view.Widget());
    // The menu tab reads the picture's place from this view's renderer.
    RefreshDecoders();
  }
  if (windows_)
    windows_->StreamViewAppeared();
  // Connected once, however often a main view is made. The viewport is measured again at a resize
  // only after the HUD has first asked for its height.
  if (GtkWidget* top = env_.surface->Widget(); top && !p.viewportWatch)
    p.viewportWatch =
        g_signal_connect_swapped(top, "size-allocate", G_CALLBACK(+[](Hud::HudViewport* viewport) {
                                   if (viewport->Started())
                                     viewport->Measure();
                                 }),
                                 p.viewport.get());
  // The input chain is built once. Everything above this point also runs for a main view made
  // later.
  if (p.input)
    return;
  p.keyboardLayout = Platform::X11KeyboardLayout::ForDefaultDisplay();
  // Returns with the handler still null, so the next main view tries again, and until then callers
  // of Input and Keyboard get null.
  if (!p.keyboardLayout) {
    Log("[InputHandler] no X keyboard layout: input to the machine stays off");
    return;
  }
  auto inputLog = [this](std::string_view line) { Log(std::string(line)); };
  p.gdkInput = std::make_unique<Platform::GdkStreamInput>(view.Widget());
  // The user's stored choices hold from the first key and scroll, not only once changed.
  auto bound = manager_.lock();
  // Without a bound manager there are no options to read, so positional keys here and inverted
  // scrolling below both start as false.
  p.keyboard = std::make_unique<Channels::KeyboardModule>(
      *p.keyboardLayout, bound && features_->options.PositionalKeys(), inputLog);
  // The hooks are asked at the time of each event and look up the manager afresh, so input follows
  // a session that connects, ends or goes away without the host being made again.
  p.inputHost = std::make_unique<Channels::GtkInputHost>(
      *p.gdkInput,
      Channels::GtkInputHost::Hooks{
          // A join card open on the session holds input back.
          .inputSuspendedForJoin =
              [this] {
                auto m = manager_.lock();
                return m && features_->join.AnyCardOpen();
              },
          .localOverlayActive = [&hold = env_.inputHold] { return hold.Held(); },
          .sessionConnected =
              [this] {
                auto m = manager_.lock();
                return m &&
                       m->GetConnectionState().kind == Stream::ConnectionState::Kind::connected;
              },
          .hasStreamManager = [this] { return !manager_.expired(); },
          .appShellExists = env_.appShellExists,
          .settingsPanelVisible = env_.settingsPanelVisible,
          .hudMode =
              [this] {
                auto m = manager_.lock();
                // The HUD mode is converted by its number between the enums of the stream manager,
                // the input channel and the HUD. The three must keep the same values in step, or a
                // key would set one mode and the screen show another.
                return m ? static_cast<Channels::HudMode>(m->CurrentStatus().hudMode)
                         : Channels::HudMode::off;
              },
          .setHudMode =
              [this](Channels::HudMode mode) {
                if (auto m = manager_.lock())
                  m->SetHudMode(static_cast<StreamManager::HudMode>(mode));
              },
          .copyDiagnostics = [this] { CopyDiagnostics(); },
          .openSettingsPanel = env_.openSettingsPanel,
          .closeSettingsPanel = env_.closeSettingsPanel,
          .minimiseAllKiosk = [this] { parts_->kiosk->MinimiseAll(); },
          .postNotification =
              [bus = env_.notifications](const std::string& name) { bus->Post(name); },
          .menuCommand = env_.menuCommand,
          // The window a key was typed in, the main one or a per-monitor one, by its X id.
          .kioskFullscreen =
              [this](Channels::WindowId xid) {
                // An X id that matches none of our windows counts as not full screen, and below it
                // gets an empty identifier.
                auto window = WindowOfXid(xid);
                return window && parts_->kiosk->IsFullscreen(*window);
              },
          .windowIdentifier =
              [this](Channels::WindowId xid) {
                auto window = WindowOfXid(xid);
                return window ? parts_->windowSystem.Tag(*window) : std::string();
              }});
  p.keyCapture = std::make_unique<Channels::StreamKeyCapture>(
      [this] {
        // The list is built anew each time the capture asks, so head windows that have come or
        // gone since are taken into account.
        auto& parts = *parts_;
        std::vector<Channels::StreamKeyCapture::Candidate> list;
        if (parts.gdkInput)
          list.push_back({parts.gdkInput.get(), parts.gdkInput->WindowId()});
        for (auto& [monitor, head] : parts.headInputs)
          if (head.events)
            list.push_back({head.events.get(), head.events->WindowId()});
        return list;
      },
      [] { return Platform::ActiveWindowXid(); });
  p.permissions =
      std::make_unique<Channels::PermissionCheck>(Channels::PermissionCheck::Environment{
          .service = &p.permissionService,
          .alerts = &p.alerts,
          .post = [main = &env_.main](std::function<void()> task) { main->Post(std::move(task)); },
          .kioskRefusesIfAny = [lockdown = env_.lockdown](
                                   const std::string& action) { return lockdown->Refuses(action); },
          .log = inputLog});
  // Holds plain pointers to the host, the capture and the permission check, so those are made
  // first and must outlive it. It starts with the link the services have attached at this moment.
  p.input = std::make_unique<Channels::InputHandler>(
      Channels::InputHandler::Environment{.view = &view,
                                          .linkIfAny = p.services->AttachedLink(),
                                          .host = p.inputHost.get(),
                                          .capture = p.keyCapture.get(),
                                          .permissions = p.permissions.get(),
                                          .clock = &env_.clock,
                                          .executor = &env_.main,
                                          .log = inputLog},
      *p.keyboard);
  // The bridge hands the view's presses and scrolls on itself; the view must not as well.
  view.SetInputDelegate(nullptr);
  p.bridge = std::make_unique<Channels::LinuxInputBridge>(*p.gdkInput, *p.input);
  // Sets the starting value by hand, since the HUD may have been switched on before the handler
  // existed.
  p.input->hudVisible = HudVisible();
  p.input->invertScroll = bound && features_->options.InvertScroll();
  // Head views made before this point could not be attached, because AttachHeadInput does nothing
  // without a handler; they are caught up here.
  for (const auto& [monitor, headView] : p.headViews)
    AttachHeadInput(monitor);
}

// Finds our window for the X id that a key event carries. A window not yet realized has no
// GdkWindow and cannot match, and neither can one on a display other than X11.
std::optional<Windows::WindowRef> ProgramWindows::WindowOfXid(uint64_t xid) const {
  auto& ws = parts_->windowSystem;
  for (Windows::WindowRef ref : ws.Windows()) {
    GtkWindow* w = ws.GetGtkWindow(ref);
    GdkWindow* gdk = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (gdk && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == xid)
      return ref;
  }
  return std::nullopt;
}

Channels::InputHost* ProgramWindows::InputHost() const {
  return parts_ ? parts_->inputHost.get() : nullptr;
}

void ProgramWindows::AttachHeadInput(uint8_t monitorId) {
  auto& p = *parts_;
  auto it = p.headViews.find(monitorId);
  // Makes the call harmless in any order: it waits for both the handler and the view, and a head
  // that is already attached is left as it is.
  if (!p.input || it == p.headViews.end() || p.headInputs.count(monitorId))
    return;
  // Creates the map entry, so it comes after the checks; an entry in headInputs means the head is
  // attached.
  auto& head = p.headInputs[monitorId];
  head.events = std::make_unique<Platform::GdkStreamInput>(it->second->Widget());
  // Each head has its own event source but feeds the one input handler it shares with the main
  // view.
  head.bridge = std::make_unique<Channels::LinuxInputBridge>(*head.events, *p.input);
}

void ProgramWindows::DropHeadInput(uint8_t monitorId) {
  auto& p = *parts_;
  auto it = p.headInputs.find(monitorId);
  if (it == p.headInputs.end())
    return;
  // The capture must let go of the event source before the erase below destroys it.
  if (p.keyCapture && it->second.events)
    p.keyCapture->Forget(it->second.events.get());
  p.headInputs.erase(it);
}

void ProgramWindows::CopyDiagnostics() {
  auto manager = manager_.lock();
  // Works only while the HUD is on. With it off, or when no main HUD frame can be built, the
  // clipboard is left as it was.
  if (!manager || !windows_ || manager->CurrentStatus().hudMode == StreamManager::HudMode::off)
    return;
  const auto mode = static_cast<Hud::HudMode>(manager->CurrentStatus().hudMode);
  const auto frames = Windows::BuildWindowHudFrames(hud_.Model(), mode, *windows_);
  if (!frames.hud)
    return;
  const std::string text = frames.hud->CopyText(hud_.Model().EventLogLines(kCopiedEventLines));
  env_.copyToPasteboard(text);
}

void ProgramWindows::ShowHud() {
  auto manager = manager_.lock();
  const auto mode =
      manager ? static_cast<Hud::HudMode>(manager->CurrentStatus().hudMode) : Hud::HudMode::off;
  std::string main;
  std::map<uint8_t, std::string> heads;
  Windows::WindowHudFrames frames;
  // When the HUD is off, or nothing is bound yet, the texts and frames stay empty, and passing
  // those empty values on is what clears a HUD drawn earlier.
  if (windows_ && mode != Hud::HudMode::off) {
    frames = Windows::BuildWindowHudFrames(hud_.Model(), mode, *windows_);
    const auto events = hud_.Model().EventLogLines(Windows::HudSamplerBridge::kEventLines);
    if (frames.hud)
      main = frames.hud->CopyText(events);
    for (const auto& [monitor, frame] : frames.byMonitor)
      heads[monitor] = frame.CopyText(events);
  }
  // Stored before the branch below, so the texts are kept whether the overlays or the labels do
  // the drawing.
  mainHudText_ = main;
  headHudTexts_ = heads;
  auto& p = *parts_;
  if (p.overlays) {
    // The overlay views draw the HUD's panels; the text labels stay hidden.
    p.overlays->ShowHud(std::move(frames));
    return;
  }
  env_.surface->SetHudText(main);
  if (!windows_)
    return;
  for (const auto& [monitor, window] : windows_->PerMonitorWindows()) {
    GtkWidget* slot = p.windowSystem.OverlaySlot(window);
    if (!slot)
      continue;
    // A reference into the map: a new monitor gets a null entry, which the next lines fill. Later
    // calls find the label there and do not add a second one to the window.
    GtkWidget*& label = p.headLabels[monitor];
    if (!label) {
      label = MakeHudLabel();
      gtk_container_add(GTK_CONTAINER(slot), label);
    }
    const auto it = heads.find(monitor);
    // The conditional yields a temporary string either way, and binding it to a const reference
    // keeps it alive to the end of this pass, past the use of c_str().
    const std::string& text = it == heads.end() ? std::string() : it->second;
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    // A monitor with no text has its label hidden, so no empty box stays over the picture.
    gtk_widget_set_visible(label, !text.empty());
  }
}

} // namespace Quorvane::Entry
