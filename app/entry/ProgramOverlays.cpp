#include "app/entry/ProgramOverlays.h"

#include "app/entry/ProgramWindows.h"
#include "app/stream/StreamManager.h"
#include "app/support/NetworkHealth.h"
#include "app/ui/overlay/OverlaySource.h"
#include "app/usb/UsbRedirection.h"
#include "app/windows/GtkWindowSystem.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

using Overlay::OverlayArea;
using Stream::StreamManager;

namespace {

template <class T, class F>
void Watch(std::vector<Platform::Subscription>& out, Stream::Published<T>& field,
           Platform::MainExecutor& main, F changed) {
  out.push_back(field.observe(main).Subscribe([changed](const T&) { changed(); }));
}

// What a destroyed widget's handler needs to find its area again, after the signal.
struct DropRecord {
  std::weak_ptr<bool> alive;
  Platform::MainExecutor* main;
  std::map<uint8_t, std::unique_ptr<OverlayArea>>* areas;
  uint8_t monitorId;
  GtkWidget* widget;
};

} // namespace

ProgramOverlays::ProgramOverlays(Environment env)
    : env_(std::move(env)), content_(Overlay::StreamContentState::Hooks{
                                nullptr,
                                [this] {
                                  if (auto m = env_.manager.lock())
                                    m->requestKeyframe();
                                },
                                [this] {
                                  if (main_)
                                    main_->update([this](Overlay::WindowFacts& f) {
                                      f.isFullscreen = content_.isFullscreen();
                                      f.menuRevealed = content_.menuRevealed();
                                    });
                                }}) {
  reveal_ = std::make_unique<Overlay::KioskMenuRevealStandIn>(
      &bus_, Overlay::OverlayHover::Shared(),
      [this](const std::any& object) { content_.menuRevealChanged(object); }, env_.main);
  watchPublished();
}

ProgramOverlays::~ProgramOverlays() {
  *alive_ = false;
  watches_.clear();
  if (windowSystem_) {
    windowSystem_->factories.overlay = nullptr;
    windowSystem_->factories.placeholder = nullptr;
  }
  main_.reset();
  heads_.clear();
  connecting_.clear();
}

void ProgramOverlays::watchPublished() {
  auto m = env_.manager.lock();
  if (!m)
    return;
  auto& main = *env_.main;
  auto changed = [this] { refresh(); };
  watches_.push_back(m->connectionStateValue().Subscribe(
      [changed](const Stream::ConnectionState&) { changed(); }));
  // The join cards first: a card should be on screen the moment the controller opens it.
  Watch(watches_, m->joinPrompt, main, changed);
  Watch(watches_, m->joinWait, main, changed);
  Watch(watches_, m->joinChoice, main, changed);
  Watch(watches_, m->showReconnectOverlay, main, changed);
  Watch(watches_, m->clipboardStatus, main, changed);
  Watch(watches_, m->connectionStalledSeconds, main, changed);
  Watch(watches_, m->hostRebooting, main, changed);
  Watch(watches_, m->pictureStale, main, changed);
  Watch(watches_, m->pictureStaleSeconds, main, changed);
  Watch(watches_, m->networkDelayed, main, changed);
  Watch(watches_, m->desktopReconfiguring, main, changed);
  Watch(watches_, m->reconfigureReason, main, changed);
  Watch(watches_, m->awaitingPicture, main, changed);
  Watch(watches_, m->restartReturning, main, changed);
  Watch(watches_, m->signingIn, main, changed);
  Watch(watches_, m->connectedDevices, main, changed);
  Watch(watches_, m->showWatermark, main, changed);
  Watch(watches_, m->missingHostAudioDevices, main, changed);
  Watch(watches_, m->audioNoticeMask, main, changed);
  Watch(watches_, m->showNoGpuNotice, main, changed);
  Watch(watches_, m->deviceGpuNotice, main, changed);
  if (env_.usb)
    watches_.push_back(env_.usb->state().Subscribe([changed](const Usb::UsbState&) { changed(); }));
}

Overlay::OverlayInputs ProgramOverlays::read() const {
  auto m = env_.manager.lock();
  if (!m)
    return {};
  const int windows = env_.perMonitorWindows ? static_cast<int>(env_.perMonitorWindows()) : 0;
  Overlay::OverlayInputs in = Overlay::ReadOverlayInputs(*m, nullptr, windows);
  if (env_.health)
    in.health = env_.health();
  if (hud_) {
    in.hud = hud_->hud;
    in.hudByMonitor = hud_->byMonitor;
  }
  if (env_.usb)
    Overlay::ApplyUsbState(in, env_.usb->current());
  return in;
}

std::unique_ptr<OverlayArea> ProgramOverlays::makeArea(OverlayArea::Kind kind,
                                                       std::optional<uint8_t> monitorId) {
  OverlayArea::Environment env;
  env.kind = kind;
  env.monitorId = monitorId;
  env.inputs = [this] { return read(); };
  env.now = [this] {
    auto m = env_.manager.lock();
    return m ? m->nowSeconds() : 0.0;
  };
  env.animationClock = env_.animationClock;
  env.pollMilliseconds = env_.pollMilliseconds;
  env.log = env_.log;
  auto& a = env.actions;
  auto withManager = [this](auto act) {
    return [this, act] {
      if (auto m = env_.manager.lock())
        act(*m);
    };
  };
  a.cancelReconnect = withManager([](StreamManager& m) { m.cancelReconnect(); });
  a.audioReclaim = withManager([](StreamManager& m) { m.sendAudioReclaim(); });
  a.audioClose = withManager([](StreamManager& m) { m.closeAudioDefaultsNotice(); });
  a.joinAnswer = [this](const std::string& card, bool primary) {
    auto m = env_.manager.lock();
    if (!m)
      return;
    if (card == "prompt")
      m->answerJoinPrompt(primary);
    else if (card == "choice")
      m->requestJoin(primary);
    else if (card == "wait")
      m->stopWaitingForJoin();
  };
  if (env_.usb)
    a.usbAnswer = [usb = env_.usb](bool connect) { usb->answerPlugPrompt(connect); };
  a.menuTab = [this] {
    if (!env_.revealMenu || !env_.revealMenu())
      reveal_->revealUnderPointer();
  };
  auto area = std::make_unique<OverlayArea>(std::move(env));
  gtk_widget_show(area->widget());
  return area;
}

void ProgramOverlays::dropWithWidget(GtkWidget* widget,
                                     std::map<uint8_t, std::unique_ptr<OverlayArea>>& areas,
                                     uint8_t monitorId) {
  auto* record = new DropRecord{alive_, env_.main, &areas, monitorId, widget};
  g_signal_connect_data(
      widget, "destroy", G_CALLBACK(+[](GtkWidget*, DropRecord* r) {
        // Post runs at once on the main thread, so the area goes inside its widget's destroy;
        // its destructor's own destroy of the widget then finds that under way and does nothing.
        r->main->Post([alive = r->alive, areas = r->areas, id = r->monitorId, w = r->widget] {
          if (!alive.lock() || !*alive.lock())
            return;
          auto it = areas->find(id);
          if (it != areas->end() && it->second->widget() == w)
            areas->erase(it);
        });
      }),
      record, +[](gpointer data, GClosure*) { delete static_cast<DropRecord*>(data); },
      GConnectFlags(0));
}

void ProgramOverlays::install(Windows::GtkWindowSystem& windowSystem) {
  windowSystem_ = &windowSystem;
  windowSystem.factories.overlay = [this](uint8_t monitorId) -> GtkWidget* {
    auto& slot = heads_[monitorId];
    slot = makeArea(OverlayArea::Kind::perMonitor, monitorId);
    GtkWidget* widget = slot->widget();
    dropWithWidget(widget, heads_, monitorId);
    return widget;
  };
  windowSystem.factories.placeholder = [this](uint8_t monitorId) -> GtkWidget* {
    auto& slot = connecting_[monitorId];
    slot = makeArea(OverlayArea::Kind::connecting, monitorId);
    GtkWidget* widget = slot->widget();
    dropWithWidget(widget, connecting_, monitorId);
    // The window system keeps the placeholder to destroy it later: it gets a box of its own,
    // which stays valid should the card go first (when these views go before the windows).
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), widget, TRUE, TRUE, 0);
    gtk_widget_show(box);
    return box;
  };
}

void ProgramOverlays::mainViewMade(GtkWidget* view) {
  GtkWidget* holder = view ? gtk_widget_get_parent(view) : nullptr;
  if (!holder || !GTK_IS_OVERLAY(holder))
    return;
  if (main_ && gtk_widget_get_parent(main_->widget()) == holder)
    return;
  main_ = makeArea(OverlayArea::Kind::mainWindow, std::nullopt);
  gtk_overlay_add_overlay(GTK_OVERLAY(holder), main_->widget());
  main_->update([this](Overlay::WindowFacts& f) {
    f.isFullscreen = content_.isFullscreen();
    f.menuRevealed = content_.menuRevealed();
  });
}

void ProgramOverlays::showHud(Windows::WindowHudFrames frames) {
  if (!frames.hud && frames.byMonitor.empty())
    hud_.reset();
  else
    hud_ = std::move(frames);
  refresh();
}

void ProgramOverlays::mainFullScreen(bool on) {
  if (on)
    content_.fullscreenDidEnter();
  else
    content_.fullscreenDidExit();
}

void ProgramOverlays::refresh() {
  if (main_)
    main_->refresh();
  for (auto& [monitor, area] : heads_)
    area->refresh();
  for (auto& [monitor, area] : connecting_)
    area->refresh();
}

void ProgramOverlays::menuRevealChanged(bool revealed) {
  content_.menuRevealChanged(std::any(revealed));
  refresh();
}

OverlayArea* ProgramOverlays::headArea(uint8_t monitorId) const {
  auto it = heads_.find(monitorId);
  return it == heads_.end() ? nullptr : it->second.get();
}

OverlayArea* ProgramOverlays::connectingArea(uint8_t monitorId) const {
  auto it = connecting_.find(monitorId);
  return it == connecting_.end() ? nullptr : it->second.get();
}

void AttachProgramOverlays(ProgramWindows& windows, std::shared_ptr<StreamManager> manager,
                           Platform::MainExecutor& main, Usb::UsbRedirection* usb,
                           const Support::NetworkHealth* health,
                           std::function<void(std::string_view)> log,
                           std::function<bool()> revealMenu) {
  ProgramOverlays::Environment env;
  env.main = &main;
  env.manager = manager;
  env.perMonitorWindows = [&windows] { return windows.PerMonitorWindowCount(); };
  if (health)
    env.health = [health] {
      switch (health->State()) {
      case Support::NetworkHealthState::unstable:
        return Overlay::NetworkHealth::unstable;
      case Support::NetworkHealthState::offline:
        return Overlay::NetworkHealth::offline;
      case Support::NetworkHealthState::good:
        break;
      }
      return Overlay::NetworkHealth::good;
    };
  env.usb = usb;
  env.log = std::move(log);
  env.revealMenu = std::move(revealMenu);
  windows.SetOverlays(std::make_unique<ProgramOverlays>(std::move(env)));
}

} // namespace Quorvane::Entry
