/*
 * Shows the provider's sign-in page in a GTK window and turns WebKit's signals into calls on the
 * sign-in's events. Opening builds a Window with its own web context, connects the signals with
 * that Window as their data, and loads the page. The policy handlers ask the events whether a load
 * may go on, and the failure handlers report why a page ended. Closing detaches the Window at
 * once, marks it so that its handlers report nothing more, and frees it at an idle turn of the
 * GLib loop, which must therefore keep running.
 */
#include "app/account/WebKitSignInPresenter.h"
#include "platform/webview/WebView.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace Quorvane::Account {

// State of one window, passed as a raw pointer to each signal handler, so it must live until the
// handlers are disconnected. The references to `context` and `authority` are owned here; `view`
// belongs to the GTK window that contains it and goes with it.
struct WebKitSignInPresenter::Window {
  Events events;
  bool closing = false; // Close() was called; the window goes at the next idle turn
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GTlsDatabase* authority = nullptr; // the extra trusted authority; none: the system's alone

  // A certificate the extra authority vouches for, for the failing page's host, is let through
  // for that host and the page loaded again; anything else fails as the system's trust says.
  static gboolean OnTlsErrors(WebKitWebView* view, gchar* failingUri, GTlsCertificate* certificate,
                              GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (self->closing || !self->authority || !certificate || !failingUri)
      return FALSE;
    GUri* uri = g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr);
    if (!uri)
      return FALSE;
    // A URI without a host gives an empty string here and is refused below, whatever the chain
    // check says.
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
    // Checks both the chain up to the extra authority and that the certificate names this host. A
    // result of 0 means no problem was found; a single flag, such as a wrong name or an expired
    // date, is enough to refuse.
    GTlsCertificateFlags flags = g_tls_database_verify_chain(
        self->authority, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
    g_object_unref(identity);
    if (host.empty() || flags != 0)
      return FALSE;
    // The exception must be in place before the reload, or the same certificate would fail again.
    // It lives in this window's context and ends with it.
    webkit_web_context_allow_tls_certificate_for_host(self->context, certificate, host.c_str());
    webkit_web_view_load_uri(view, failingUri);
    return TRUE;
  }

  static std::string UriOf(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    // Returning TRUE tells WebKit the decision was settled here, so each such path must first call
    // use or ignore on it.
    auto* self = static_cast<Window*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      std::string uri = UriOf(webkit_navigation_policy_decision_get_navigation_action(nav));
      if (self->closing) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Every frame's navigation is asked about: WebKitGTK does not say which frame it is, and
      // the allow-list holds for sub-frames too.
      bool allow =
          !self->events.decideNavigation || self->events.decideNavigation(uri, Frame::main);
      // The event may have closed the window during the question. `self` is still valid then,
      // because Close() puts off the delete to an idle turn.
      allow ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      std::string uri = UriOf(webkit_navigation_policy_decision_get_navigation_action(nav));
      // The popup is refused first; the address then goes to the events, which can load it in the
      // existing view.
      webkit_policy_decision_ignore(decision);
      if (!self->closing && self->events.newWindow && !uri.empty())
        self->events.newWindow(uri);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
      const char* uri = r ? webkit_uri_response_get_uri(r) : nullptr;
      // A response is let through when it has no address or no handler is set, but not once the
      // window is closing.
      bool allow = !self->closing &&
                   (!uri || !self->events.decideResponse || self->events.decideResponse(uri));
      allow ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
    }
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string uri = UriOf(action);
    if (!self->closing && self->events.newWindow && !uri.empty())
      self->events.newWindow(uri);
    // Null tells WebKit that no view was made, so the page gets no second window.
    return nullptr;
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                               gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Two errors count as cancelled: a load that was stopped, and one cut short by a policy
    // decision. The second is what a navigation refused in OnDecidePolicy produces, so a caught
    // redirect is not reported as a page that failed.
    bool cancelled =
        error &&
        ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error->domain == WEBKIT_POLICY_ERROR &&
          error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
    if (!self->closing && self->events.loadFailed)
      self->events.loadFailed(cancelled, error ? error->code : 0,
                              error ? error->message : "The page did not load.");
    return FALSE;
  }

  // The provider's page is gone with its process and shows nothing more: the sign-in ends with
  // an error, as for a page that failed to load, rather than wait on a blank window.
  static void OnProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (!self->closing && self->events.loadFailed)
      self->events.loadFailed(false, 0, "The sign-in page stopped: its process ended.");
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (!self->closing && self->events.closed)
      self->events.closed(); // the sign-in closes the window through Close()
    // TRUE keeps GTK from destroying the window itself, which would leave `window` and `view`
    // pointing at freed widgets.
    return TRUE;
  }

  // The handlers go first, so that destroying the widgets cannot call back into a half-destroyed
  // object. Destroying the window also takes the view it contains, and the context is released
  // after both.
  ~Window() {
    if (view)
      g_signal_handlers_disconnect_by_data(view, this);
    if (window) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (context)
      g_object_unref(context);
    if (authority)
      g_object_unref(authority);
  }
};

WebKitSignInPresenter::WebKitSignInPresenter(Options options) : options_(std::move(options)) {}

WebKitSignInPresenter::~WebKitSignInPresenter() = default;

void WebKitSignInPresenter::Open(const std::string& url, Events events) {
  // A window still open from an earlier sign-in is destroyed here, so at most one is current.
  window_.reset();
  auto w = std::make_unique<Window>();
  w->events = std::move(events);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  w->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so this one can go.
  g_object_unref(data);
  if (options_.trustedCertificateForHost) {
    const auto& [pemFile, host] = *options_.trustedCertificateForHost;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(pemFile.c_str(), nullptr);
    // If the file cannot be read the exception is not added, and the page is judged by the
    // remaining trust.
    if (certificate) {
      webkit_web_context_allow_tls_certificate_for_host(w->context, certificate, host.c_str());
      g_object_unref(certificate);
    }
  }
  if (!options_.trustedAuthorityFile.empty())
    w->authority = g_tls_file_database_new(options_.trustedAuthorityFile.c_str(), nullptr);
  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(w->context));
  if (Platform::WebKitView::PagesDrawnWithoutGpu())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The handlers take the raw pointer, which stays the same when the unique_ptr is moved into
  // `window_` below.
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(Window::OnTlsErrors),
                   w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Window::OnDecidePolicy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(Window::OnCreate), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(Window::OnLoadFailed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(Window::OnProcessEnded), w.get());
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), "Sign in to Quorvane");
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1200, 650);
  gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(Window::OnDelete), w.get());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  // Set before the load starts, so that an event raised by the page and answered with Load() or
  // Close() finds this window.
  window_ = std::move(w);
  webkit_web_view_load_uri(window_->view, url.c_str());
}

void WebKitSignInPresenter::Load(const std::string& url) {
  if (window_ && window_->view)
    webkit_web_view_load_uri(window_->view, url.c_str());
}

void WebKitSignInPresenter::Close() {
  if (!window_)
    return;
  // The events may be running this very call: free the window once this turn of the loop is over.
  Window* w = window_.release();
  // Must come before the load is stopped: stopping can raise a load failure, which would otherwise
  // reach a sign-in that is already over.
  w->closing = true;
  webkit_web_view_stop_loading(w->view);
  gtk_widget_hide(w->window);
  g_idle_add(
      [](gpointer data) -> gboolean {
        delete static_cast<Window*>(data);
        return G_SOURCE_REMOVE;
      },
      w);
}

bool WebKitSignInPresenter::IsOpen() const {
  return window_ != nullptr;
}

// Gives an empty string when no window is open or the view has no address yet.
std::string WebKitSignInPresenter::CurrentUri() const {
  const char* uri = window_ && window_->view ? webkit_web_view_get_uri(window_->view) : nullptr;
  return uri ? uri : "";
}

} // namespace Quorvane::Account
