/*
 * Builds the overlay areas for the main window, the per-monitor windows and the connecting
 * placeholders, and keeps them in step with the session. Published values only trigger Refresh;
 * the areas get their data through the `inputs` callback, which gathers it anew in Read. Button
 * presses go the other way, through the actions set in MakeArea, and reach the session only while
 * its controller lives. Each area with a menu tab has a backdrop that samples the picture and
 * sends back whether it is dark. Install gives the window system its factories, and MainViewMade
 * adds the main area once its view has a parent.
 */
#include "app/ui/overlay/StreamOverlays.h"

#include "app/health/NetworkHealth.h"
#include "app/stream/media/StreamRenderer.h"
#include "app/stream/session/StreamManager.h"
#include "app/ui/overlay/MenuHintVideo.h"
#include "app/ui/overlay/OverlaySource.h"
#include "app/usb/UsbRedirection.h"
#include "app/windows/GtkWindowSystem.h"

#include <gtk/gtk.h>

#include <cassert>

#include <chrono>
#include <tuple>

namespace Quorvane::Overlay {

using Stream::StreamManager;

namespace {

// The value itself is dropped, since the callback reads everything again. The subscription lives
// as long as its entry in `out`, so clearing that list ends the watching.
template <class T, class F>
void Watch(std::vector<Platform::Subscription>& out, const Stream::Published<T>& field,
           Platform::MainExecutor& main, F changed) {
  out.push_back(field.Observe(main).Subscribe([changed](const T&) { changed(); }));
}

// What a destroyed widget's handler needs to find its area again, after the signal.
struct DropRecord {
  // Weak, so a signal that comes after the views are gone can tell without touching `owner` or
  // `areas`, which would then dangle.
  std::weak_ptr<bool> alive;
  Platform::MainExecutor* main;
  StreamOverlays* owner;
  std::map<uint8_t, std::unique_ptr<OverlayArea>>* areas;
  uint8_t monitorId;
  GtkWidget* widget;
};

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// The renderer hook is left null, so full-screen changes from here only ask for key frames and
// update the main area.
StreamOverlays::StreamOverlays(Environment env, Platform::LocalInputHold& inputHold)
    : env_(std::move(env)), hover_(inputHold),
      content_(StreamContentState::Hooks{nullptr,
                                         [this] {
                                           if (auto m = env_.manager.lock())
                                             m->RequestKeyframe();
                                         },
                                         [this] {
                                           // Full screen can change before the main area exists;
                                           // MainViewMade copies both flags when it makes it.
                                           if (main_)
                                             main_->Update([this](WindowFacts& f) {
                                               f.isFullscreen = content_.IsFullscreen();
                                               f.menuRevealed = content_.MenuRevealed();
                                             });
                                         }}) {
  reveal_ = std::make_unique<KioskMenuRevealStandIn>(
      &bus_, hover_, [this](const std::any& object) { content_.MenuRevealChanged(object); },
      env_.main);
  WatchPublished();
  // Covers the areas that exist at the time of a change; later ones take the current spec in
  // MakeArea. The callback holds `this`, so the destructor must clear it.
  env_.tenantTab->onChange = [this](const MenuTabSpec& spec) {
    for (auto* area : AllAreas())
      area->Update([&spec](WindowFacts& f) { f.tabStyle.tenant = spec; });
  };
}

// The order matters. The alive flag falls first, so that posted work and the widgets' destroy
// handlers do nothing while the maps are being cleared. Then come the sources of new calls, namely
// the link, the subscriptions and the factories, and only after them the areas and their
// backdrops.
StreamOverlays::~StreamOverlays() {
  *alive_ = false;
  env_.tenantTab->onChange = nullptr;
  {
    // Taking the lock waits for a post in progress on another thread; any later one finds null and
    // drops its work.
    std::lock_guard lock(mainLink_->mutex);
    mainLink_->main = nullptr;
  }
  watches_.clear();
  if (windowSystem_) {
    windowSystem_->factories.overlay = nullptr;
    windowSystem_->factories.placeholder = nullptr;
  }
  main_.reset();
  heads_.clear();
  connecting_.clear();
  // The pictures are held elsewhere too and may outlive this object, so each backdrop is taken out
  // of them before the map lets go.
  for (auto& [view, backdrop] : backdrops_)
    pictures_->SetBackdrop(view, {});
  backdrops_.clear();
}

void StreamOverlays::WatchPublished() {
  // With the controller already gone nothing is watched, and the areas show what empty inputs
  // give.
  auto m = env_.manager.lock();
  if (!m)
    return;
  auto& main = *env_.main;
  auto changed = [this] { Refresh(); };
  watches_.push_back(m->ConnectionStateValue().Subscribe(
      [changed](const Stream::ConnectionState&) { changed(); }));
  // The join cards first: a card should be on screen the moment the controller opens it.
  Watch(watches_, env_.features.join.Prompt(), main, changed);
  Watch(watches_, env_.features.join.Wait(), main, changed);
  Watch(watches_, env_.features.join.Choice(), main, changed);
  // The session's status: the fields the overlays draw from, each change once.
  watches_.push_back(m->StatusValue()
                         .Values()
                         .Map([](const Stream::SessionStatus& s) {
                           // Only these fields cause a refresh, and RemoveDuplicates compares them
                           // as a whole. A status field that an overlay newly draws from must be
                           // added here, or its changes will not refresh the views by themselves.
                           return std::make_tuple(
                               s.showReconnectOverlay, s.clipboardStatus,
                               s.connectionStalledSeconds, s.hostRebooting, s.pictureStale,
                               s.pictureStaleSeconds, s.networkDelayed, s.desktopReconfiguring,
                               s.reconfigureReason, s.awaitingPicture, s.restartReturning,
                               s.signingIn, s.showWatermark, s.missingHostAudioDevices,
                               s.showNoGpuNotice, s.deviceGpuNotice);
                         })
                         .RemoveDuplicates()
                         .Subscribe([changed](const auto&) { changed(); }));
  Watch(watches_, env_.features.join.ConnectedDevices(), main, changed);
  watches_.push_back(env_.features.audioNotice.ObserveNoticeMask(main).Subscribe(
      [changed](const std::optional<uint16_t>&) { changed(); }));
  if (env_.usbIfEnabled)
    watches_.push_back(
        env_.usbIfEnabled->State().Subscribe([changed](const Usb::UsbState&) { changed(); }));
}

// Called by the areas whenever they need data, so nothing is kept between calls. Without a
// controller the result is default inputs. The HUD frames and the USB prompt are added last,
// because ReadOverlayInputs does not fill them.
OverlayInputs StreamOverlays::Read() const {
  auto m = env_.manager.lock();
  if (!m)
    return {};
  const int windows = static_cast<int>(env_.perMonitorWindows());
  OverlayInputs in = ReadOverlayInputs(*m, env_.features, env_.health, windows);
  if (hud_) {
    in.hud = hud_->hud;
    in.hudByMonitor = hud_->byMonitor;
  }
  if (env_.usbIfEnabled)
    ApplyUsbState(in, env_.usbIfEnabled->Current());
  return in;
}

std::unique_ptr<OverlayArea> StreamOverlays::MakeArea(OverlayArea::Kind kind,
                                                      std::optional<uint8_t> monitorId) {
  // The callbacks hold `this`, so the areas must not outlive this object; the destructor clears
  // them itself.
  OverlayArea::Environment env{.kind = kind,
                               .monitorId = monitorId,
                               .inputs = [this] { return Read(); },
                               .now =
                                   [this] {
                                     auto m = env_.manager.lock();
                                     return m ? m->NowSeconds() : 0.0;
                                   },
                               .optionalAnimationClock = env_.optionalAnimationClock,
                               .log = env_.log,
                               .pollMilliseconds = env_.pollMilliseconds};
  // A reference into `env`, so all the actions must be set before `env` is moved into the area
  // below.
  auto& a = env.actions;
  // The feature parts live as long as the controller: each is reached only while it does.
  auto whileLive = [this](auto act) {
    // The lock is taken when the button is pressed, not when the area is made, and holds the
    // controller for the length of the call. A press after the session ended does nothing.
    return [this, act] {
      if (auto m = env_.manager.lock())
        act(env_.features);
    };
  };
  using Features = Stream::SessionFeatures;
  a.cancelReconnect = whileLive([](Features& f) { f.reconnect.Cancel(); });
  a.audioReclaim = whileLive([](Features& f) { f.audioNotice.SendAudioReclaim(); });
  a.audioClose = whileLive([](Features& f) { f.audioNotice.CloseAudioDefaultsNotice(); });
  // The card names are those ActiveJoinCard gives. For "choice", primary means taking over and
  // false asks to share; the waiting card has one button, so `primary` is not looked at.
  a.joinAnswer = [this](const std::string& card, bool primary) {
    auto m = env_.manager.lock();
    if (!m)
      return;
    auto& join = env_.features.join;
    if (card == "prompt")
      join.AnswerJoinPrompt(primary);
    else if (card == "choice")
      join.RequestJoin(primary);
    else if (card == "wait")
      join.StopWaitingForJoin();
  };
  // Without USB the action stays empty, and the watch and the read skip it in the same way.
  if (env_.usbIfEnabled)
    a.usbAnswer = [usb = env_.usbIfEnabled](bool connect) { usb->AnswerPlugPrompt(connect); };
  a.menuTab = [this] {
    if (!env_.revealMenu())
      reveal_->RevealUnderPointer();
  };
  // A connecting card has no menu tab, so it gets neither a backdrop nor a tab callback.
  const bool hasTab = kind != OverlayArea::Kind::connecting;
  // The key under which the backdrop and the pictures are kept: the monitor's id for a per-monitor
  // window, kMainView for the rest.
  const int view = monitorId && kind == OverlayArea::Kind::perMonitor ? int(*monitorId)
                                                                      : MenuTabPictures::kMainView;
  if (hasTab)
    env.tabFrameIfAny = [this, view](std::optional<Rect> tab, Rect surface) {
      // Looked up at each report rather than captured, because ForgetTab may have removed the
      // backdrop or a newer area replaced it.
      if (auto it = backdrops_.find(view); it != backdrops_.end()) {
        // Both in the area's own points: the region under the tab is their ratio.
        it->second->SetSurfaceFrame(surface);
        it->second->SetTabFrame(tab);
      }
    };
  // The backdrop first: the new area reports its tab as soon as it has a size.
  if (hasTab)
    AttachBackdrop(view);
  auto area = std::make_unique<OverlayArea>(*env_.main, hover_, std::move(env));
  // The tenant's onChange fires only on a change, so a new area has to be given the present spec
  // here.
  area->Update([spec = env_.tenantTab->Spec()](WindowFacts& f) { f.tabStyle.tenant = spec; });
  gtk_widget_show(area->Widget());
  return area;
}

std::vector<OverlayArea*> StreamOverlays::AllAreas() const {
  std::vector<OverlayArea*> out;
  if (main_)
    out.push_back(main_.get());
  // The factories create a map slot before its area is built, so a slot can be null for that time
  // and is skipped.
  for (const auto* areas : {&heads_, &connecting_})
    for (const auto& [id, area] : *areas)
      if (area)
        out.push_back(area.get());
  return out;
}

void StreamOverlays::AttachBackdrop(int view) {
  {
    // The link is shared with the sampling side, which may read it from its own thread, so it is
    // written only under the lock.
    std::lock_guard lock(mainLink_->mutex);
    mainLink_->main = env_.main;
  }
  // Posted under the link's lock (the executor outlives these views, which clear the link under
  // it); the work runs only while the views live.
  auto toMain = [link = mainLink_,
                 alive = std::weak_ptr<bool>(alive_)](std::function<void()> work) {
    std::lock_guard lock(link->mutex);
    if (!link->main)
      return;
    // The flag is tested again when the work runs, since the views may have gone between the post
    // and that moment.
    link->main->Post([alive, work = std::move(work)] {
      if (auto live = alive.lock(); live && *live)
        work();
    });
  };
  auto backdrop = MenuHintBackdrop::Create(
      {.now = MonotonicSeconds,
       .sampleLater =
           [](double delay, std::function<void()> work) {
             // The delay is in seconds and is cut to whole milliseconds: 0.25 becomes 250.
             SamplingQueue().PostAfter(
                 std::chrono::milliseconds(static_cast<int64_t>(delay * 1000)), std::move(work));
           },
       .onMain = toMain,
       .rendererGeometry = [pictures = pictures_, view] { return pictures->Geometry(view); },
       // The sampler logs on its own thread; the program's log is the main thread's.
       .log =
           [toMain, log = env_.log](std::string_view line) {
             // The line is copied into a string because the view may no longer be valid when the
             // main thread gets to it.
             toMain([log, text = std::string(line)] { log(text); });
           }});
  // The area is looked up when the change arrives, as it may not exist yet or may have been
  // replaced since the backdrop was made.
  backdrop->onDarkChange = [this, alive = std::weak_ptr<bool>(alive_), view](bool dark) {
    auto live = alive.lock();
    if (!live || !*live)
      return;
    if (OverlayArea* a = AreaOf(view))
      a->Update([dark](WindowFacts& f) { f.tabDark = dark; });
  };
  // Must come before the move in the next statement, which leaves `backdrop` empty. An older
  // backdrop for the same view is replaced in both places.
  pictures_->SetBackdrop(view, backdrop);
  backdrops_[view] = std::move(backdrop);
}

void StreamOverlays::ForgetTab(int view) {
  // The window went: its tab's sampler (and the picture it holds) goes with it, and pictures
  // still drawn for that monitor are no longer looked at.
  pictures_->Forget(view);
  backdrops_.erase(view);
}

// The cast down loses nothing, as every key but kMainView was made from a uint8_t monitor id. The
// result is null when that view has no area.
OverlayArea* StreamOverlays::AreaOf(int view) const {
  if (view == MenuTabPictures::kMainView)
    return main_.get();
  return HeadArea(static_cast<uint8_t>(view));
}

// Lets an area go when GTK destroys its widget first, as happens when the window around it closes.
// The map's address is kept to tell the two kinds of area apart, so `areas` must be a member and
// not a temporary.
void StreamOverlays::DropWithWidget(GtkWidget* widget,
                                    std::map<uint8_t, std::unique_ptr<OverlayArea>>& areas,
                                    uint8_t monitorId) {
  // The signal's closure owns the record: GLib calls the deleter below when the handler is
  // disconnected or the widget is finalized.
  auto* record = new DropRecord{alive_, env_.main, this, &areas, monitorId, widget};
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(+[](GtkWidget*, DropRecord* r) {
        // Post runs at once on the main thread, so the area goes inside its widget's destroy;
        // its destructor's own destroy of the widget then finds that under way and does nothing.
        r->main->Post([alive = r->alive, owner = r->owner, areas = r->areas, id = r->monitorId,
                       w = r->widget] {
          if (!alive.lock() || !*alive.lock())
            return;
          auto it = areas->find(id);
          if (it == areas->end() || it->second->Widget() != w)
            return; // a newer view for that monitor took the place: its tab stays
          areas->erase(it);
          // Only the per-monitor areas have a backdrop to forget; a connecting card with the same
          // id must not take theirs away.
          if (areas == &owner->heads_)
            owner->ForgetTab(id);
        });
      }),
      record, +[](gpointer data, GClosure*) { delete static_cast<DropRecord*>(data); },
      GConnectFlags(0));
}

void StreamOverlays::Install(Windows::GtkWindowSystem& windowSystem) {
  windowSystem_ = &windowSystem;
  windowSystem.factories.overlay = [this](uint8_t monitorId) -> GtkWidget* {
    auto& slot = heads_[monitorId];
    // The new area is built while an older one may still fill the slot. The assignment stores the
    // new pointer before deleting the old, so the old widget's destroy handler finds another
    // widget there and leaves the slot and its tab alone.
    slot = MakeArea(OverlayArea::Kind::perMonitor, monitorId);
    GtkWidget* widget = slot->Widget();
    DropWithWidget(widget, heads_, monitorId);
    return widget;
  };
  windowSystem.factories.placeholder = [this](uint8_t monitorId) -> GtkWidget* {
    auto& slot = connecting_[monitorId];
    slot = MakeArea(OverlayArea::Kind::connecting, monitorId);
    GtkWidget* widget = slot->Widget();
    DropWithWidget(widget, connecting_, monitorId);
    // The window system keeps the placeholder to destroy it later: it gets a box of its own,
    // which stays valid should the card go first (when these views go before the windows).
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), widget, TRUE, TRUE, 0);
    gtk_widget_show(box);
    return box;
  };
}

void StreamOverlays::MainViewMade(GtkWidget* view) {
  // The area is laid over the view, so the view must already sit in a GtkOverlay; if not, the call
  // does nothing and can be made again later.
  GtkWidget* holder = view ? gtk_widget_get_parent(view) : nullptr;
  if (!holder || !GTK_IS_OVERLAY(holder))
    return;
  // A repeated call for the same holder keeps the area there. A different holder gets a new one,
  // and the old area is destroyed with the assignment.
  if (main_ && gtk_widget_get_parent(main_->Widget()) == holder)
    return;
  main_ = MakeArea(OverlayArea::Kind::mainWindow, std::nullopt);
  gtk_overlay_add_overlay(GTK_OVERLAY(holder), main_->Widget());
  // The flags may have changed while there was no main area to tell, so they are copied once here.
  main_->Update([this](WindowFacts& f) {
    f.isFullscreen = content_.IsFullscreen();
    f.menuRevealed = content_.MenuRevealed();
  });
}

void StreamOverlays::ShowHud(Windows::WindowHudFrames frames) {
  // Frames with nothing in them clear the stored ones, so Read leaves both HUD fields empty
  // instead of showing the last figures.
  if (!frames.hud && frames.byMonitor.empty())
    hud_.reset();
  else
    hud_ = std::move(frames);
  Refresh();
}

void StreamOverlays::MainFullScreen(bool on) {
  if (on)
    content_.FullscreenDidEnter();
  else
    content_.FullscreenDidExit();
}

void StreamOverlays::Refresh() {
  if (main_)
    main_->Refresh();
  for (auto& [monitor, area] : heads_)
    area->Refresh();
  for (auto& [monitor, area] : connecting_)
    area->Refresh();
}

void StreamOverlays::MenuRevealChanged(bool revealed) {
  content_.MenuRevealChanged(std::any(revealed));
  Refresh();
}

// A plain find, since operator[] would leave an empty slot behind for an unknown monitor. The
// pointer holds until that area is replaced or its widget destroyed.
OverlayArea* StreamOverlays::HeadArea(uint8_t monitorId) const {
  auto it = heads_.find(monitorId);
  return it == heads_.end() ? nullptr : it->second.get();
}

OverlayArea* StreamOverlays::ConnectingArea(uint8_t monitorId) const {
  auto it = connecting_.find(monitorId);
  return it == connecting_.end() ? nullptr : it->second.get();
}

} // namespace Quorvane::Overlay
