/*
 * Shows a web page in a GTK window over the stream, dims the stream with translucent scrim windows
 * and hands events to the page. Open() builds view, window, placement and scrims in that order and
 * then follows the stream window; Close() takes them down again, and a non-null window_ marks the
 * panel as open. Signal handlers hold a raw pointer to the panel, so work they or the timers defer
 * also carries a weak_ptr to alive_ and does nothing once the object is gone. Events sent before
 * the page has loaded wait in pending_ until OnLoadFinished().
 */
#include "app/shell/StreamSettingsPanel.h"

#include "app/shell/WebUIWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Quorvane::Shell {
namespace {
constexpr double kMargin = 24;

// Gives the window an alpha channel where the screen offers one and stops GTK from painting the
// theme background, which leaves that to the draw handler. GTK takes a visual only before the
// window is realized, so this has to run before the window is shown.
void UseRgbaVisual(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
    gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
}

// SOURCE replaces the pixels instead of blending over them, so repeated draws stay at 45 % black
// and do not darken. The widget opacity set by SetScrimAlpha() multiplies this: at 0.5 the stream
// is dimmed by 22.5 %.
gboolean PaintScrim(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

gboolean PaintClear(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // With cairo's default operator, painting alpha 0 would change nothing; SOURCE really erases, so
  // the stream shows wherever the page is transparent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

Platform::Rect WindowFrame(GtkWidget* window) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {double(x), double(y), double(w), double(h)};
}
} // namespace

// For an area of 1920 × 1080 at the origin the normal panel is 700 × 720 at x = 1920 - 700 - 24 =
// 1196, y = 24. The large one is 1120 × 1032 at x = 776, its height cut from 1152 by the two
// margins.
std::optional<Platform::Rect> PanelFrame(const Platform::Rect& area,
                                         const std::optional<Platform::Rect>& screenVisible,
                                         bool large) {
  double width = std::min(area.width - 2 * kMargin, large ? 1120.0 : 700.0);
  double height = std::min(area.height - 2 * kMargin, large ? 1152.0 : 720.0);
  // The negated form also catches NaN, which a plain `<= 0` would let through. An area 48 wide
  // leaves 0 and ends here.
  if (!(width > 0) || !(height > 0))
    return std::nullopt;
  double x = area.x + area.width - width - kMargin;
  double y = area.y + kMargin;
  if (screenVisible) {
    const auto& v = *screenVisible;
    // The size is cut before the position is held, otherwise the right-hand limit could fall left
    // of v.x. A stream window 800 wide at x = 1500 on a 1920 wide screen asks for x = 1576 and
    // gets 1920 - 700 = 1220.
    width = std::min(width, v.width);
    height = std::min(height, v.height);
    x = std::min(std::max(x, v.x), v.x + v.width - width);
    y = std::min(std::max(y, v.y), v.y + v.height - height);
  }
  return Platform::Rect{x, y, width, height};
}

StreamSettingsPanel::StreamSettingsPanel(Environment env, Platform::LocalInputHold& inputHold)
    : env_(std::move(env)), inputHold_(inputHold), scheme_(env_.pagesRoot, env_.photos) {}

// The stream window can outlive the panel and its signal handler points here, so the connection
// has to go first. Without an open panel Close() returns at once.
StreamSettingsPanel::~StreamSettingsPanel() {
  Close();
}

void StreamSettingsPanel::Log(std::string_view line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

bool StreamSettingsPanel::Visible() const {
  return window_ && gtk_widget_get_visible(window_);
}

void StreamSettingsPanel::Toggle() {
  if (Visible())
    Close();
  else
    Open();
}

void StreamSettingsPanel::OpenIfHidden() {
  if (!Visible())
    Open();
}

void StreamSettingsPanel::Open() {
  // A window that exists but is hidden is only shown again: the page keeps its state, and onOpened
  // does not run a second time.
  if (window_) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  // BuildWindow() puts the view's widget into the window and Layout() sizes both, so the view
  // comes first. The scrims are shown before the panel, which is presented last and so can come
  // out in front of them.
  BuildView();
  BuildWindow();
  Layout();
  AddScrims();
  GtkWidget* parent = env_.streamWindow();
  if (parent)
    gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(parent));
  FollowParent(parent);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  // Input is held from here on without waiting for the focus event, which the window system sends
  // later; OnFocus() then keeps the hold up to date.
  inputHold_.SetPanelFocus(true);
  RestartIdleTimer();
  Log("[StreamSettings] panel opened");
  std::weak_ptr<int> alive = alive_;
  env_.main->Post([this, alive] {
    if (!alive.expired())
      env_.onOpened();
  });
}

void StreamSettingsPanel::BuildView() {
  // The registration is process-wide and shared with the product window; the panel keeps its
  // own handler over the same pages.
  Platform::WebKitView::RegisterScheme(
      kAppScheme, [scheme = scheme_](const std::string& uri) { return scheme.Handle(uri); });
  // The message delegate below uses the dispatcher unchecked, so it is made before the view, and
  // Close() resets it after the view.
  dispatcher_ = std::make_unique<BridgeDispatcher>(shell_, *env_.main);
  loaded_ = false;
  Platform::WebView::Config config;
  config.userScript = BridgeScript();
  config.messageHandlerName = "quorvane";
  auto& d = config.delegate;
  d.onMessage = [this](std::optional<std::string> body, std::unique_ptr<Platform::ScriptReply> r) {
    // The address is read for each message, as the page may have changed since the load. view_ is
    // still null while the view is being constructed, hence the check.
    dispatcher_->Receive(view_ ? view_->CurrentUri() : std::string(), body, std::move(r));
  };
  // The product window's policy: only our own pages show here; a followed web link opens in
  // the browser (kiosk lockdown permitting); nothing else loads.
  d.decideNavigation = [this](const Platform::NavigationRequest& request) {
    auto verdict = DecideNavigation(request, env_.kiosk);
    // A link for the browser is handed over and also answered with false, so it does not load in
    // the panel as well.
    if (verdict == NavigationVerdict::openExternally)
      env_.openLink(request.uri);
    return verdict == NavigationVerdict::allow;
  };
  d.onNewWindow = [this](const Platform::NavigationRequest& request) {
    if (ShouldOpenNewWindow(request, env_.kiosk))
      env_.openLink(request.uri);
  };
  d.decideResponse = [this](const std::string& uri, bool canShow) {
    return AllowResponse(uri, canShow, env_.kiosk);
  };
  d.onLoadFinished = [this] { OnLoadFinished(); };
  d.onLoadFailed = [this](const std::string&, const std::string& error) {
    Log("[StreamSettings] page failed to load: " + error);
  };
  // Events wait for the page loaded again, which asks for the state it shows as it loads.
  d.onPageProcessEnded = [this](const std::string& reason, bool loadingAgain) {
    loaded_ = false;
    Log("[StreamSettings] the page's process " + reason +
        (loadingAgain ? "; loading the page again" : ""));
  };
  // The product window's rule, with the panel as the picker's window.
  d.onFileChooser = [this](bool multiple, std::function<void(std::vector<std::string>)> answer) {
    PickFilesFor(*env_.files, env_.kiosk, window_, multiple, std::move(answer));
  };
  // The config is moved into the view, so each delegate has to be set by now; the load starts
  // last, when they can all answer.
  view_ = std::make_unique<Platform::WebKitView>(*env_.main, std::move(config));
  view_->SetTransparentBackground();
  view_->LoadUri(kPanelUri);
}

void StreamSettingsPanel::BuildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Stream Settings");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  // The size that stands if Layout() finds no usable frame.
  gtk_window_set_default_size(GTK_WINDOW(window_), 700, 720);
  UseRgbaVisual(window_);
  g_signal_connect(window_, "draw", G_CALLBACK(PaintClear), nullptr);
  // The window manager's close goes through Close(), like every other way out.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<StreamSettingsPanel*>(self)->Close();
                     // TRUE keeps GTK from destroying the window itself, which Close() has already
                     // done.
                     return TRUE;
                   }),
                   this);
  // Both focus handlers return FALSE so that GTK's own handling still runs and passes the focus on
  // to the web view.
  g_signal_connect(window_, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<StreamSettingsPanel*>(self)->OnFocus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<StreamSettingsPanel*>(self)->OnFocus(false);
                     return FALSE;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), view_->Widget());
}

void StreamSettingsPanel::OnFocus(bool focused) {
  // Close() clears window_ before destroying the window, so a focus-out caused by that ends here
  // and starts no fade. Losing focus does not stop the idle timer: a panel left unfocused still
  // closes in the end.
  if (!window_)
    return;
  inputHold_.SetPanelFocus(focused);
  if (focused)
    RestartIdleTimer();
  // The panel and its scrims stay either way; without focus the stream shows undimmed.
  FadeScrims(focused ? 1.0 : 0.0);
}

void StreamSettingsPanel::FadeScrims(double target) {
  // A repeated focus event neither restarts a running fade nor starts one that has nothing to do.
  // A change of direction starts at the current opacity: if focus returns after nine steps of
  // fading out, at 0.4, the first step goes to 0.44 without a jump.
  if (target == fadeTarget_ && (fadeTimer_.Active() || scrimAlpha_ == target))
    return;
  fadeFrom_ = scrimAlpha_;
  fadeTarget_ = target;
  fadeStepsDone_ = 0;
  std::weak_ptr<int> alive = alive_;
  fadeTimer_ = env_.timers->PostRepeating(kFadeStep, [this, alive] {
    if (!alive.expired())
      FadeStep();
  });
}

void StreamSettingsPanel::FadeStep() {
  ++fadeStepsDone_;
  // The opacity is worked out from the step count, not added up, so rounding errors do not
  // accumulate. Step 15 gives t = 1 and ends the timer.
  double t = std::min(1.0, double(fadeStepsDone_) / kFadeSteps);
  SetScrimAlpha(fadeFrom_ + (fadeTarget_ - fadeFrom_) * t);
  if (t >= 1.0)
    fadeTimer_.Cancel();
}

void StreamSettingsPanel::SetScrimAlpha(double alpha) {
  // Kept even when there are no scrims, so a fade runs its course the same way without a
  // compositor.
  scrimAlpha_ = alpha;
  for (GtkWidget* scrim : scrims_)
    gtk_widget_set_opacity(scrim, alpha);
}

void StreamSettingsPanel::Layout() {
  if (!window_)
    return;
  GtkWidget* parent = env_.streamWindow();
  std::optional<Platform::Rect> area;
  std::optional<Platform::Screen> screen;
  // With a stream window its screen counts, not the one where the new, still unplaced panel
  // happens to be.
  screen = env_.screens->Current(parent ? parent : window_);
  if (parent)
    area = WindowFrame(parent);
  else if (screen)
    area = screen->workArea;
  if (!area)
    return;
  auto frame = PanelFrame(*area, screen ? std::optional(screen->workArea) : std::nullopt, large_);
  if (!frame)
    return; // keeps its current frame
  gtk_window_move(GTK_WINDOW(window_), int(frame->x), int(frame->y));
  gtk_window_resize(GTK_WINDOW(window_), int(frame->width), int(frame->height));
  // The size request is also the least size GTK gives the window, so it has to follow each change:
  // left at the large size it would keep the panel from shrinking again.
  gtk_widget_set_size_request(view_->Widget(), int(frame->width), int(frame->height));
}

void StreamSettingsPanel::AddScrims() {
  // A second set on top of the first would dim the stream twice.
  if (!scrims_.empty())
    return;
  // Without a compositor a translucent window is drawn opaque: a scrim would black the stream
  // out rather than dim it, so the stream stays as it is.
  if (!env_.composited()) {
    Log("[StreamSettings] no compositor \u2014 the stream behind the panel is not dimmed");
    return;
  }
  std::vector<GtkWidget*> targets = env_.kioskFullscreenWindows();
  if (targets.empty())
    if (GtkWidget* stream = env_.streamWindow())
      targets.push_back(stream);
  for (GtkWidget* target : targets) {
    GtkWidget* scrim = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(scrim), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(scrim), TRUE);
    // A click on a scrim must not take the focus from the panel, which would start a fade.
    gtk_window_set_accept_focus(GTK_WINDOW(scrim), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(scrim), TRUE);
    gtk_window_set_transient_for(GTK_WINDOW(scrim), GTK_WINDOW(target));
    UseRgbaVisual(scrim);
    g_signal_connect(scrim, "draw", G_CALLBACK(PaintScrim), nullptr);
    gtk_widget_add_events(scrim, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(scrim, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
                       auto* panel = static_cast<StreamSettingsPanel*>(self);
                       std::weak_ptr<int> alive = panel->alive_;
                       // Close() destroys the very scrim that is delivering this click, so it
                       // waits until the handler has returned.
                       panel->env_.main->Post([panel, alive] {
                         if (!alive.expired())
                           panel->Close();
                       });
                       return TRUE;
                     }),
                     this);
    Platform::Rect frame = WindowFrame(target);
    gtk_window_move(GTK_WINDOW(scrim), int(frame.x), int(frame.y));
    // GTK rejects a width or height below 1.
    gtk_window_resize(GTK_WINDOW(scrim), std::max(1, int(frame.width)),
                      std::max(1, int(frame.height)));
    // OnParentResized() compares this pointer to find the scrims of the window that moved; it is
    // not dereferenced.
    g_object_set_data(G_OBJECT(scrim), "qv-target", target);
    gtk_widget_show(scrim);
    scrims_.push_back(scrim);
  }
}

void StreamSettingsPanel::RemoveScrims() {
  // Stopped first, as a later step would set the opacity of destroyed widgets.
  fadeTimer_.Cancel();
  for (GtkWidget* scrim : scrims_)
    gtk_widget_destroy(scrim);
  scrims_.clear();
  // The next scrims start shown.
  scrimAlpha_ = fadeFrom_ = fadeTarget_ = 1.0;
}

void StreamSettingsPanel::FollowParent(GtkWidget* parent) {
  // A second call would otherwise leave the old handler connected.
  StopFollowing();
  if (!parent)
    return;
  parent_ = parent;
  // GObject sets parent_ to null when the window goes away, so StopFollowing() then skips the dead
  // object.
  g_object_add_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
  parentHandler_ = g_signal_connect(
      parent_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
        auto* panel = static_cast<StreamSettingsPanel*>(self);
        std::weak_ptr<int> alive = panel->alive_;
        // Posted so that the new geometry is read after GTK has taken it in; FALSE lets GTK do so.
        // The event comes for moves as well as for size changes.
        panel->env_.main->Post([panel, alive] {
          if (!alive.expired())
            panel->OnParentResized();
        });
        return FALSE;
      }),
      this);
}

void StreamSettingsPanel::StopFollowing() {
  if (parent_) {
    g_signal_handler_disconnect(parent_, parentHandler_);
    // Without this the parent's later end would write a null into this object, which may be gone
    // by then.
    g_object_remove_weak_pointer(G_OBJECT(parent_), reinterpret_cast<gpointer*>(&parent_));
  }
  parent_ = nullptr;
  parentHandler_ = 0;
}

void StreamSettingsPanel::OnParentResized() {
  if (!window_ || !parent_)
    return;
  Layout();
  Platform::Rect frame = WindowFrame(parent_);
  for (GtkWidget* scrim : scrims_)
    if (g_object_get_data(G_OBJECT(scrim), "qv-target") == parent_) {
      gtk_window_move(GTK_WINDOW(scrim), int(frame.x), int(frame.y));
      gtk_window_resize(GTK_WINDOW(scrim), std::max(1, int(frame.width)),
                        std::max(1, int(frame.height)));
    }
}

void StreamSettingsPanel::RestartIdleTimer() {
  std::weak_ptr<int> alive = alive_;
  idleTimer_ = env_.timers->PostAfter(std::chrono::seconds(kIdleSeconds), [this, alive] {
    if (alive.expired())
      return;
    // The timer may belong to another executor, so closing is passed on to the main one. The panel
    // can be closed or hidden in between, hence the second check.
    env_.main->Post([this, alive] {
      if (alive.expired() || !Visible())
        return;
      Log("[StreamSettings] closing after 30 minutes idle");
      Close();
    });
  });
}

void StreamSettingsPanel::SetLarge(bool large) {
  if (large == large_)
    return;
  // Set while closed, the flag waits for the next Open(); Close() puts an open panel back to the
  // normal size.
  large_ = large;
  Layout();
}

void StreamSettingsPanel::Close() {
  if (!window_)
    return;
  idleTimer_.Cancel();
  // Released by hand, since OnFocus() ignores the focus-out once window_ is null.
  inputHold_.SetPanelFocus(false);
  RemoveScrims();
  StopFollowing();
  // Cleared before anything is destroyed, so signals raised on the way already find a closed
  // panel.
  GtkWidget* window = std::exchange(window_, nullptr);
  view_.reset(); // before its window, as the product window does
  gtk_widget_destroy(window);
  dispatcher_.reset();
  large_ = false;
  pending_.clear();
  Log("[StreamSettings] panel closed");
}

void StreamSettingsPanel::Emit(const std::string& event, const Json& payload) {
  if (!view_)
    return; // no panel: the event is lost
  if (!loaded_) {
    // Held for the page until it has loaded, the latest of each event only: a page that takes
    // long to load, or never does, holds no more than one of each.
    auto same = std::find_if(pending_.begin(), pending_.end(),
                             [&](const auto& held) { return held.first == event; });
    // The newer event goes to the end, not into the old place: a, b, a is delivered as b, a with
    // the second payload of a.
    if (same != pending_.end())
      pending_.erase(same);
    pending_.emplace_back(event, payload);
    return;
  }
  EvaluateEvent(event, payload);
}

void StreamSettingsPanel::EvaluateEvent(const std::string& event, const Json& payload) {
  auto script = EventScript(event, payload);
  if (!script || !view_)
    return;
  std::weak_ptr<int> alive = alive_;
  view_->Evaluate(*script, [this, alive, event](std::optional<std::string> error) {
    if (error && !alive.expired())
      Log("[StreamSettings] emit " + event + " failed: " + *error);
  });
}

void StreamSettingsPanel::OnLoadFinished() {
  loaded_ = true;
  // The list is taken out and loaded_ set before sending, so an Emit() made meanwhile goes
  // straight to the page and does not change the list being walked.
  auto batch = std::exchange(pending_, {});
  for (const auto& [event, payload] : batch)
    EvaluateEvent(event, payload);
}

} // namespace Quorvane::Shell
