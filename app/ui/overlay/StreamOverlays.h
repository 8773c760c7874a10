#pragma once
// The overlay views over the program's stream windows: one OverlayArea over the main stream
// window's view (pills, banners, join cards, the reconnect overlay, the HUD panels, the menu tab,
// the watermark), one over each per-monitor window, and the connecting card as each per-monitor
// window's placeholder until its first picture. They read the session controller (and the USB
// client's plug prompt and the network health), repaint at once when one of the controller's
// published values changes, and send the user's answers back to the controller.
//
// The HUD is drawn by these views in place of the text labels: the program's windows hand each
// HUD push on (showHud). Kiosk full screen of the main window and the menu reveal are the main
// window's StreamContentState; until the kiosk code's reveal lands, the menu tab uses the stand-in.
//
// The menu tab takes its dark or light look from the picture under it: each view with a tab has a
// backdrop that samples the decoded pictures drawn in that view (MenuTabPictures).
//
// Threads: main thread only.

#include "app/stream/session/SessionFeatures.h"
#include "app/ui/overlay/MenuTabPictures.h"
#include "app/ui/overlay/OverlayArea.h"
#include "app/ui/overlay/StreamContentState.h"
#include "app/windows/WindowHudFrames.h"
#include "platform/core/NotificationBus.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Stream {
class StreamManager;
}
namespace Quorvane::Usb {
class UsbRedirection;
}
namespace Quorvane::Windows {
class GtkWindowSystem;
}
namespace Quorvane::Health {
class NetworkHealth;
}

namespace Quorvane::Overlay {

class MenuHintBackdrop;
class TenantMenuTab;

class StreamOverlays {
public:
  struct Environment {
    // Optional: manager (a weak reference, read each time) and the members named optional or
    // "IfEnabled"; pollMilliseconds is a value.
    Platform::Required<Platform::MainExecutor*> main;
    // The tenant's menu tab, whose shape, size and colour every view's tab takes.
    Platform::Required<TenantMenuTab*> tenantTab;
    std::weak_ptr<Stream::StreamManager> manager;
    // The controller's feature parts (join, capture, reconnect, the audio notice...), read only
    // while it lives.
    Stream::SessionFeatures features;
    // How many per-monitor windows there are now.
    Platform::RequiredFn<size_t()> perMonitorWindows;
    // The network's health as the pills show it.
    Platform::Required<const Health::NetworkHealth*> health;
    // None: USB sharing is off (its helper is not installed), so there is no plug banner.
    Usb::UsbRedirection* usbIfEnabled = nullptr;
    // The menu tab's click: the kiosk's own menu reveal, true when it took the click; false: the
    // stand-in reveals the menu for its hold.
    Platform::RequiredFn<bool()> revealMenu;
    // A test's animation clock; none: the wall clock, as the views' animations are drawn.
    std::function<double()> optionalAnimationClock;
    // The repeat of the plain fields' read (tests lengthen it).
    int pollMilliseconds = 100;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  // The pointer over any of the views holds the user's input in `inputHold` (the program's one,
  // which the stream's input reads).
  StreamOverlays(Environment env, Platform::LocalInputHold& inputHold);
  ~StreamOverlays();
  StreamOverlays(const StreamOverlays&) = delete;
  StreamOverlays& operator=(const StreamOverlays&) = delete;

  // Fills the window system's per-monitor factories (the overlay views and the connecting
  // placeholder); they are emptied again when this goes.
  void Install(Windows::GtkWindowSystem& windowSystem);
  // The main stream view is in its window: its overlay view goes into the view's GtkOverlay.
  void MainViewMade(GtkWidget* view);
  // The HUD frames of the controller's newest push (none while the HUD is off).
  void ShowHud(Windows::WindowHudFrames frames);
  // The main stream window entered or left kiosk full screen.
  void MainFullScreen(bool on);
  // Every view reads the controller again now.
  void Refresh();
  // The kiosk's menu reveal showed (true) or hid the menu.
  void MenuRevealChanged(bool revealed);

  OverlayArea* MainArea() const { return main_.get(); }
  OverlayArea* HeadArea(uint8_t monitorId) const;
  OverlayArea* ConnectingArea(uint8_t monitorId) const;
  const StreamContentState& ContentState() const { return content_; }
  // Who holds the pointer over the views.
  OverlayHover& Hover() { return hover_; }
  Platform::NotificationBus& Bus() { return bus_; }
  const std::shared_ptr<MenuTabPictures>& Pictures() const { return pictures_; }

private:
  OverlayInputs Read() const;
  std::unique_ptr<OverlayArea> MakeArea(OverlayArea::Kind kind, std::optional<uint8_t> monitorId);
  void WatchPublished();
  // A new backdrop under the tab of the area for `view` (it starts light, having seen no
  // picture); its verdict sets that area's look.
  void AttachBackdrop(int view);
  OverlayArea* AreaOf(int view) const;
  std::vector<OverlayArea*> AllAreas() const;
  // The per-monitor view `view` went with its window: its tab's sampler goes too.
  void ForgetTab(int view);
  // The area goes once its widget is destroyed (the window or placeholder it sat in went).
  void DropWithWidget(GtkWidget* widget, std::map<uint8_t, std::unique_ptr<OverlayArea>>& areas,
                      uint8_t monitorId);

  Environment env_;
  Windows::GtkWindowSystem* windowSystem_ = nullptr;
  Platform::NotificationBus bus_;
  // Who holds the pointer, shared by every area and the menu reveal; outlives them all.
  OverlayHover hover_;
  StreamContentState content_;
  std::unique_ptr<KioskMenuRevealStandIn> reveal_;
  std::optional<Windows::WindowHudFrames> hud_;
  std::unique_ptr<OverlayArea> main_;
  std::map<uint8_t, std::unique_ptr<OverlayArea>> heads_, connecting_;
  std::vector<Platform::Subscription> watches_;
  std::shared_ptr<MenuTabPictures> pictures_ = std::make_shared<MenuTabPictures>();
  std::map<int, std::shared_ptr<MenuHintBackdrop>> backdrops_;
  // Set while this lives; the widgets' destroy handlers check it before touching the maps.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The samplers' way to the main thread: their queue outlives these views, so a sample still
  // running when they go must find the executor cleared rather than post through a stale one.
  struct MainLink {
    std::mutex mutex;
    Platform::MainExecutor* main = nullptr;
  };
  std::shared_ptr<MainLink> mainLink_ = std::make_shared<MainLink>();
};

} // namespace Quorvane::Overlay
