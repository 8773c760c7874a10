/*
 * Hosts the product page in an undecorated GTK window and rules on what the page may do to the
 * window, the browser and the desktop. Attach registers the scheme, then makes the dispatcher, the
 * view and the window, and only then loads the page. Page messages go through the dispatcher to
 * the shell, while links and downloads pass the three free policy functions, which consult the
 * kiosk services. The calls that show, hide, resize or lock the window return early until Attach
 * has set window_.
 */
#include "app/shell/WebUIWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Quorvane::Shell {
namespace {

std::string LastPathComponent(const std::string& uri) {
  auto parsed = ParseSchemeUri(uri);
  if (!parsed)
    return "";
  auto slash = parsed->path.find_last_of('/');
  return slash == std::string::npos ? parsed->path : parsed->path.substr(slash + 1);
}

bool IsWebLink(const std::optional<SchemeUri>& uri) {
  return uri && (uri->scheme == "http" || uri->scheme == "https");
}

// The shared window colour: near-black in a dark theme, white otherwise.
void ApplyBackground(GtkWidget* window) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  // One provider per theme, made on first use and kept for the life of the process. Later windows
  // share it, and provider is a reference so that the assignment below fills the static itself.
  static GtkCssProvider* light = nullptr;
  static GtkCssProvider* darkProvider = nullptr;
  GtkCssProvider*& provider = dark ? darkProvider : light;
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    dark ? "window { background-color: rgb(10,10,10); }"
                                         : "window { background-color: rgb(255,255,255); }",
                                    -1, nullptr);
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Starts a move only on a single left press; double and triple clicks arrive as other event types
// and are passed on with FALSE. The window manager carries out the move, using the press's
// root-window position and time.
gboolean OnDragStripPress(GtkWidget* strip, GdkEventButton* event, gpointer) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS)
    return FALSE;
  GtkWidget* toplevel = gtk_widget_get_toplevel(strip);
  if (!GTK_IS_WINDOW(toplevel))
    return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(toplevel), static_cast<int>(event->button),
                             static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                             event->time);
  return TRUE;
}

} // namespace

// The kiosk is asked last, so Refuses hears only of web links the user followed: a click leading
// to example.test asks about "navigate to example.test", while a script going there is cancelled
// unasked. A null kiosk refuses nothing.
NavigationVerdict DecideNavigation(const Platform::NavigationRequest& request,
                                   KioskServices* kiosk) {
  if (IsAppPageUri(request.uri))
    return NavigationVerdict::allow;
  auto uri = ParseSchemeUri(request.uri);
  // A script's own navigation to the web, or a frame loading one, never opens the browser.
  if (!IsWebLink(uri) || !request.userGesture)
    return NavigationVerdict::cancel;
  if (kiosk && kiosk->Refuses("navigate to " + uri->host))
    return NavigationVerdict::cancel;
  return NavigationVerdict::openExternally;
}

// The kiosk is asked only about responses the view cannot show, and by file name alone: a path
// ending in /report.pdf asks about "download report.pdf".
bool AllowResponse(const std::string& uri, bool canShow, KioskServices* kiosk) {
  if (canShow)
    return true;
  return !(kiosk && kiosk->Refuses("download " + LastPathComponent(uri)));
}

bool ShouldOpenNewWindow(const Platform::NavigationRequest& request, KioskServices* kiosk) {
  auto uri = ParseSchemeUri(request.uri);
  if (!IsWebLink(uri))
    return false;
  return !(kiosk && kiosk->Refuses("new window for " + uri->host));
}

// GTK keeps its own reference to a toplevel window, so dropping the pointers would leave the
// backdrops on screen; the empty list destroys them.
GtkKioskPresentation::~GtkKioskPresentation() {
  SetBackdrops({});
}

int GtkKioskPresentation::Options() {
  return locked_ ? kLockedPresentationOptions : 0;
}

void GtkKioskPresentation::EnterFullscreen(GtkWidget* window) {
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_fullscreen(GTK_WINDOW(window));
}

void GtkKioskPresentation::ExitFullscreen(GtkWidget* window) {
  gtk_window_unfullscreen(GTK_WINDOW(window));
  gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
}

// Replaces the whole set, so repeated calls do not pile up windows, and an empty list just clears.
// Frames are in desktop coordinates: a 1920x1080 screen to the right of another of that size gets
// its backdrop at x 1920.
void GtkKioskPresentation::SetBackdrops(const std::vector<Platform::Rect>& frames) {
  for (GtkWidget* backdrop : backdrops_)
    gtk_widget_destroy(backdrop);
  backdrops_.clear();
  for (const auto& frame : frames) {
    GtkWidget* backdrop = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(backdrop), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(backdrop), TRUE);
    gtk_window_stick(GTK_WINDOW(backdrop));
    ApplyBackground(backdrop);
    gtk_window_move(GTK_WINDOW(backdrop), int(frame.x), int(frame.y));
    gtk_window_set_default_size(GTK_WINDOW(backdrop), int(frame.width), int(frame.height));
    gtk_widget_show(backdrop);
    backdrops_.push_back(backdrop);
  }
}

// env has been moved from by the time scheme_ is made, so scheme_ reads env_. That works because
// env_ is declared before scheme_ in the class; keep that order.
WebUIWindowController::WebUIWindowController(Environment env)
    : env_(std::move(env)), scheme_(env_.pagesRoot.Get(), env_.photos) {}

WebUIWindowController::~WebUIWindowController() {
  // The view goes first, while this object and dispatcher_, which its callbacks use, still exist.
  // The window is a toplevel that GTK holds on to, so it has to be destroyed explicitly.
  view_.reset();
  if (window_)
    gtk_widget_destroy(window_);
}

void WebUIWindowController::Log(std::string_view line, std::optional<CSLevel> level) {
  env_.log(line, level);
}

void WebUIWindowController::Attach(std::weak_ptr<BridgeHandler> shell) {
  if (view_)
    return;
  // The registration is process-wide and may outlive this window: it keeps its own copy.
  Platform::WebKitView::RegisterScheme(
      kAppScheme, [scheme = scheme_](const std::string& uri) { return scheme.Handle(uri); });
  dispatcher_ = std::make_unique<BridgeDispatcher>(std::move(shell), *env_.main);

  Platform::WebView::Config config;
  config.userScript = BridgeScript();
  config.messageHandlerName = "quorvane";
  auto& d = config.delegate;
  d.onMessage = [this](std::optional<std::string> body, std::unique_ptr<Platform::ScriptReply> r) {
    dispatcher_->Receive(view_ ? view_->CurrentUri() : std::string(), body, std::move(r));
  };
  d.decideNavigation = [this](const Platform::NavigationRequest& request) {
    if (!env_.enforceNavigationPolicy)
      return true;
    // A link sent to the browser also returns false, so the view stays on the page it has. With
    // the policy off, neither the verdict nor the kiosk is consulted.
    auto verdict = DecideNavigation(request, env_.kiosk);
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
  d.onLoadFailed = [this](const std::string&, const std::string& error) {
    Log("[Shell] product UI failed to load: " + error);
  };
  d.onPageProcessEnded = [this](const std::string& reason, bool loadingAgain) {
    Log("[Shell] the product UI's page process " + reason +
        (loadingAgain ? "; loading the page again" : ""));
  };
  d.onFileChooser = [this](bool multiple, std::function<void(std::vector<std::string>)> answer) {
    ChooseFiles(multiple, std::move(answer));
  };
  view_ = std::make_unique<Platform::WebKitView>(*env_.main, std::move(config));
  view_->SetTransparentBackground();
  // BuildWindow places the view's widget in the window, so the view must exist by now.
  BuildWindow();
  view_->LoadUri(kIndexUri);
  Log("[Shell] product UI loading from quorvane-app://");
}

void WebUIWindowController::BuildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Quorvane");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  // A close the program lets through hides the window; the shell decides when it comes back.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<WebUIWindowController*>(self);
                     // Said in the log: a close that seems to do nothing is told apart from
                     // one that never reached the program.
                     const bool hide = me->env_.closeRequested();
                     me->Log(hide ? "[Shell] product window closed: hidden, another window shows"
                                  : "[Shell] product window closed: it stays while the program "
                                    "quits or refuses to",
                             std::nullopt);
                     if (hide)
                       gtk_widget_hide(window);
                     // TRUE stops GTK's default handler, which would destroy the window and leave
                     // window_ dangling. Both answers of closeRequested end here; only the hiding
                     // differs.
                     return TRUE;
                   }),
                   this);
  ApplyBackground(window_);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view_->Widget());
  // The strip floats over the top 40 pixels, its event box without a visible window so the page
  // shows through. The margins leave 150 pixels at each end where clicks reach the page: at 1200
  // wide the strip covers 900, at the 320 minimum only 20.
  GtkWidget* strip = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_set_size_request(strip, -1, 40);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_widget_set_halign(strip, GTK_ALIGN_FILL);
  gtk_widget_set_margin_start(strip, 150);
  gtk_widget_set_margin_end(strip, 150);
  g_signal_connect(strip, "button-press-event", G_CALLBACK(OnDragStripPress), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  // Shows the contents only; the window itself stays hidden until Show presents it.
  gtk_widget_show_all(overlay);
  CenterOnScreen();
}

// Content of 1200x650 in a 1920x1040 work area at the origin goes to x 360, y 195. With no current
// screen the window stays where it is.
void WebUIWindowController::CenterOnScreen() {
  if (!window_)
    return;
  auto screen = env_.screens->Current(window_);
  if (!screen)
    return;
  auto [w, h] = ContentSize();
  const auto& area = screen->workArea;
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(area.x + (area.width - w) / 2)),
                  int(std::lround(area.y + (area.height - h) / 2)));
}

std::pair<int, int> WebUIWindowController::ContentSize() const {
  int w = 0, h = 0;
  if (window_)
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

bool WebUIWindowController::Visible() {
  return window_ && gtk_widget_get_visible(window_);
}

std::pair<double, double> WebUIWindowController::FrameSize() {
  auto [w, h] = ContentSize();
  return {double(w), double(h)};
}

void WebUIWindowController::Show() {
  if (!window_)
    return;
  // Present also shows a hidden window. The window manager acts on deiconify in its own time, so
  // the minimised flag logged below may lag behind.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  GdkWindow* gdk = gtk_widget_get_window(window_);
  bool minimised = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  Log(std::string("[Shell] product UI shown — minimised=") + (minimised ? "true" : "false") +
      " visible=" + (gtk_widget_get_visible(window_) ? "true" : "false") +
      " presentation=" + std::to_string(env_.presentation->Options()));
}

void WebUIWindowController::OrderOut() {
  if (window_)
    gtk_widget_hide(window_);
}

void WebUIWindowController::Miniaturise() {
  if (window_)
    gtk_window_iconify(GTK_WINDOW(window_));
}

// A missing side keeps its current length. From 1200x650, a width of 100 alone gives 320x650, and
// 3000x2000 on a 1920x1040 work area gives 1920x1040. If the work area is smaller than the
// minimum, the minimum wins.
void WebUIWindowController::Resize(std::optional<double> width, std::optional<double> height) {
  if (!window_ || isKiosk_)
    return;
  auto [curW, curH] = ContentSize();
  double w = std::max<double>(kMinWidth, width.value_or(curW));
  double h = std::max<double>(kMinHeight, height.value_or(curH));
  // Never larger than the work area of the window's screen.
  if (auto screen = env_.screens->Current(window_)) {
    w = std::min(w, std::max<double>(kMinWidth, screen->workArea.width));
    h = std::min(h, std::max<double>(kMinHeight, screen->workArea.height));
  }
  if (std::fabs(w - curW) <= 0.5 && std::fabs(h - curH) <= 0.5)
    return;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  int newW = int(std::lround(w)), newH = int(std::lround(h));
  // Moves the corner by half the change so the centre stays put: going from 1200 to 800 wide at x
  // 360 moves it to 560, and the centre stays at 960.
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(x + (curW - w) / 2)),
                  int(std::lround(y + (curH - h) / 2)));
  gtk_window_resize(GTK_WINDOW(window_), newW, newH);
}

void WebUIWindowController::SetKiosk(bool on) {
  if (on == isKiosk_ || !window_)
    return;
  // Set before anything else because Resize returns early while it is true; leaving kiosk needs it
  // false by the time Resize restores the normal size.
  isKiosk_ = on;
  if (on) {
    env_.presentation->EnterFullscreen(window_);
    // Collects every screen but the main one; when Main gives nothing, the list stays empty and
    // SetBackdrops only clears old backdrops.
    std::vector<Platform::Rect> others;
    if (auto main = env_.screens->Main())
      for (const auto& screen : env_.screens->All())
        if (!(screen == *main))
          others.push_back(screen.frame);
    env_.presentation->SetBackdrops(others);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    auto [w, h] = ContentSize();
    Log("[Shell] kiosk on — frame {{" + std::to_string(x) + ", " + std::to_string(y) + "}, {" +
        std::to_string(w) + ", " + std::to_string(h) + "}}");
    return;
  }
  env_.presentation->SetBackdrops({});
  env_.presentation->ExitFullscreen(window_);
  Resize(kWidth, kHeight);
  gtk_window_present(GTK_WINDOW(window_));
  CenterOnScreen();
  Log("[Shell] kiosk off");
}

void WebUIWindowController::Evaluate(const std::string& script,
                                     std::function<void(std::optional<std::string>)> done) {
  if (view_)
    view_->Evaluate(script, std::move(done));
}

void WebUIWindowController::ChooseFiles(bool multiple,
                                        std::function<void(std::vector<std::string>)> answer) {
  PickFilesFor(*env_.files, env_.kiosk, window_, multiple, std::move(answer));
}

} // namespace Quorvane::Shell
