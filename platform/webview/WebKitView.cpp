#include "platform/webview/WebView.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace Quorvane::Platform {
namespace {

struct SchemeRegistration {
  std::string scheme;
  SchemeHandler handler;
};

SchemeRegistration& Registration() {
  static SchemeRegistration registration;
  return registration;
}

void FinishSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto& registration = Registration();
  SchemeResponse response = (uri && registration.handler)
                                ? registration.handler(uri)
                                : SchemeResponse::Fail(SchemeResponse::Failure::fileDoesNotExist);
  if (response.failure != SchemeResponse::Failure::none) {
    // WebKit's own network error codes, so the page sees an ordinary load failure.
    int code = response.failure == SchemeResponse::Failure::fileDoesNotExist
                   ? WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST
                   : WEBKIT_NETWORK_ERROR_FAILED;
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, code,
                                        code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST
                                            ? "File does not exist"
                                            : "Bad server response");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* SharedContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_new();
    const auto& scheme = Registration().scheme;
    if (!scheme.empty()) {
      webkit_web_context_register_uri_scheme(made, scheme.c_str(), FinishSchemeRequest, nullptr,
                                             nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(
          webkit_web_context_get_security_manager(made), scheme.c_str());
    }
    return made;
  }();
  return context;
}

// Where a late reply's value is made. Made once, on the main thread, and never released: a
// JavaScript context released by the bridge could take engine state down with it inside a reply.
JSCContext* LateReplyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// WebKit's handle on one page message. The JavaScriptCore context the message's value lives in
// is WebKit's, made for that message and let go once the message has been handed over: the reply
// only watches it (a weak reference), so it is never kept alive past that, nor torn down by the
// bridge inside a reply that comes later. Both belong to the main thread: a context touched
// elsewhere races the main thread inside the shared JavaScript engine.
class PendingReply {
public:
  PendingReply(MainExecutor& main, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(main), reply_(webkit_script_message_reply_ref(reply)) {
    g_weak_ref_init(&context_, context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Not finished means the main loop is gone with the answer still queued: the reply is left to
  // the process's end, since releasing it here could be on any thread.
  ~PendingReply() { g_weak_ref_clear(&context_); }

  void Finish(std::optional<std::string> result, std::optional<std::string> error) {
    CheckMainThread(main_);
    if (!reply_)
      return;
    JSCValue* answer = nullptr;
    if (result) {
      // The message's context while WebKit keeps it (an answer inside the handler; the
      // reference taken here is never the last one), else the bridge's own.
      auto* current = static_cast<JSCContext*>(g_weak_ref_get(&context_));
      answer = jsc_value_new_from_json(current ? current : LateReplyContext(), result->c_str());
      if (current)
        g_object_unref(current);
    }
    if (answer) {
      webkit_script_message_reply_return_value(reply_, answer);
      g_object_unref(answer);
    } else {
      webkit_script_message_reply_return_error_message(
          reply_, error ? error->c_str() : "The reply could not be sent");
    }
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

private:
  MainExecutor& main_;
  WebKitScriptMessageReply* reply_;
  GWeakRef context_;
};

} // namespace

struct WebKitView::Impl {
  explicit Impl(MainExecutor& main) : main(main) {}
  MainExecutor& main;
  Config config;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::optional<std::string> json;
    // Undefined, functions and cycles have no JSON form; a thrown exception stays in the context.
    if (value && !jsc_value_is_undefined(value)) {
      if (char* text = jsc_value_to_json(value, 0)) {
        json = text;
        g_free(text);
      }
      if (JSCContext* context = jsc_value_get_context(value))
        jsc_context_clear_exception(context);
    }
    auto pending = std::make_shared<PendingReply>(impl->main, reply,
                                                  value ? jsc_value_get_context(value) : nullptr);
    MainExecutor* main = &impl->main;
    // A handler may answer, or drop its reply, on whichever thread its work ended on; only the
    // main thread may go near the reply's JavaScript objects, so the answer goes there first.
    auto send = [main, pending](std::optional<std::string> result,
                                std::optional<std::string> error) {
      if (main->IsMainThread())
        return pending->Finish(std::move(result), std::move(error));
      main->Post([pending, result = std::move(result), error = std::move(error)]() mutable {
        pending->Finish(std::move(result), std::move(error));
      });
    };
    if (!impl->config.delegate.onMessage) {
      send(std::nullopt, std::string("No handler"));
      return TRUE;
    }
    impl->config.delegate.onMessage(std::move(json), std::make_unique<ScriptReply>(send));
    return TRUE;
  }

  static NavigationRequest RequestOf(WebKitNavigationAction* action) {
    NavigationRequest request;
    WebKitURIRequest* uriRequest = webkit_navigation_action_get_request(action);
    const char* uri = uriRequest ? webkit_uri_request_get_uri(uriRequest) : nullptr;
    request.uri = uri ? uri : "";
    request.userGesture =
        webkit_navigation_action_is_user_gesture(action) ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    return request;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto& delegate = impl->config.delegate;
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      auto request = RequestOf(webkit_navigation_policy_decision_get_navigation_action(navigation));
      if (!delegate.decideNavigation || delegate.decideNavigation(request))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      auto request = RequestOf(webkit_navigation_policy_decision_get_navigation_action(navigation));
      webkit_policy_decision_ignore(decision);
      if (delegate.onNewWindow)
        delegate.onNewWindow(request);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* uriResponse = webkit_response_policy_decision_get_response(response);
      const char* uri = uriResponse ? webkit_uri_response_get_uri(uriResponse) : nullptr;
      bool canShow = webkit_response_policy_decision_is_mime_type_supported(response);
      if (!delegate.decideResponse || delegate.decideResponse(uri ? uri : "", canShow))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
    }
  }

  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->config.delegate.onNewWindow)
      impl->config.delegate.onNewWindow(RequestOf(action));
    return nullptr; // never a second view
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->config.delegate.onLoadFailed)
      impl->config.delegate.onLoadFailed(uri ? uri : "", error ? error->message : "");
    return FALSE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && impl->config.delegate.onLoadFinished)
      impl->config.delegate.onLoadFinished();
  }

  static gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->config.delegate.onFileChooser) {
      webkit_file_chooser_request_cancel(request);
      return TRUE;
    }
    g_object_ref(request);
    bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    impl->config.delegate.onFileChooser(multiple, [request](std::vector<std::string> files) {
      if (files.empty()) {
        webkit_file_chooser_request_cancel(request);
      } else {
        std::vector<const char*> paths;
        for (const auto& f : files)
          paths.push_back(f.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, paths.data());
      }
      g_object_unref(request);
    });
    return TRUE;
  }
};

void WebKitView::RegisterScheme(const std::string& scheme, SchemeHandler handler) {
  auto& registration = Registration();
  if (registration.scheme.empty())
    registration.scheme = scheme;
  registration.handler = std::move(handler);
  SharedContext();
}

WebKitView::WebKitView(MainExecutor& main, Config config) : impl_(std::make_unique<Impl>(main)) {
  CheckMainThread(main);
  impl_->config = std::move(config);
  impl_->content = webkit_user_content_manager_new();
  if (!impl_->config.userScript.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        impl_->config.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl_->content, script);
    webkit_user_script_unref(script);
  }
  if (!impl_->config.messageHandlerName.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        impl_->content, impl_->config.messageHandlerName.c_str(), nullptr);
    g_signal_connect(
        impl_->content,
        ("script-message-with-reply-received::" + impl_->config.messageHandlerName).c_str(),
        G_CALLBACK(Impl::OnMessage), impl_.get());
  }
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(),
                                             "user-content-manager", impl_->content, nullptr));
  g_object_ref_sink(impl_->view);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), impl_.get());
  g_signal_connect(impl_->view, "create", G_CALLBACK(Impl::OnCreate), impl_.get());
  g_signal_connect(impl_->view, "load-failed", G_CALLBACK(Impl::OnLoadFailed), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::OnLoadChanged), impl_.get());
  g_signal_connect(impl_->view, "run-file-chooser", G_CALLBACK(Impl::OnFileChooser), impl_.get());
}

WebKitView::~WebKitView() {
  CheckMainThread(impl_->main);
  *impl_->alive = false;
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  if (!impl_->config.messageHandlerName.empty())
    webkit_user_content_manager_unregister_script_message_handler(
        impl_->content, impl_->config.messageHandlerName.c_str());
  GtkWidget* widget = GTK_WIDGET(impl_->view);
  if (GtkWidget* parent = gtk_widget_get_parent(widget))
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  g_object_unref(impl_->view);
  g_object_unref(impl_->content);
}

void WebKitView::LoadUri(const std::string& uri) {
  CheckMainThread(impl_->main);
  webkit_web_view_load_uri(impl_->view, uri.c_str());
}

std::string WebKitView::CurrentUri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

namespace {
struct EvaluateCall {
  std::weak_ptr<bool> alive;
  std::function<void(std::optional<std::string>)> done;
};
} // namespace

void WebKitView::Evaluate(const std::string& script,
                          std::function<void(std::optional<std::string>)> done) {
  CheckMainThread(impl_->main);
  auto* call = new EvaluateCall{impl_->alive, std::move(done)};
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> failure;
        if (error) {
          failure = error->message;
          g_error_free(error);
        }
        if (value)
          g_object_unref(value);
        auto alive = call->alive.lock();
        if (alive && *alive && call->done)
          call->done(std::move(failure));
      },
      call);
}

namespace {
struct AsyncCall {
  std::weak_ptr<bool> alive;
  std::function<void(std::optional<std::string>, std::optional<std::string>)> done;
};
} // namespace

void WebKitView::CallAsync(
    const std::string& body,
    std::function<void(std::optional<std::string>, std::optional<std::string>)> done) {
  CheckMainThread(impl_->main);
  auto* call = new AsyncCall{impl_->alive, std::move(done)};
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<AsyncCall> call(static_cast<AsyncCall*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> json, failure;
        if (error) {
          failure = error->message;
          g_error_free(error);
        }
        if (value) {
          if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          } else {
            json = "null";
          }
          g_object_unref(value);
        }
        auto alive = call->alive.lock();
        if (alive && *alive && call->done)
          call->done(std::move(json), std::move(failure));
      },
      call);
}

GtkWidget* WebKitView::Widget() const {
  return GTK_WIDGET(impl_->view);
}

void WebKitView::SetTransparentBackground() {
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(impl_->view, &clear);
}

} // namespace Quorvane::Platform
