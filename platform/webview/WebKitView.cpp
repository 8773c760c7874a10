#include "platform/webview/WebView.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/core/JsonText.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

namespace Quorvane::Platform {
namespace {

using Json = nlohmann::json;

struct SchemeRegistration {
  std::string scheme;
  SchemeHandler handler;
};

SchemeRegistration& Registration() {
  static SchemeRegistration registration;
  return registration;
}

bool& PagesWithoutGpu() {
  static bool withoutGpu = false;
  return withoutGpu;
}

const char* EndedReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
  case WEBKIT_WEB_PROCESS_CRASHED:
    return "crashed";
  case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
    return "exceeded its memory limit";
  case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
    return "was ended";
  }
  return "ended";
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

// The page's side of the replies, injected ahead of the view's own script. Every reply WebKit
// carries is made inside its signal, as JSON text: {value} or {error} for an answer given there,
// else {late: ticket}, and the answer follows later as a script that settles the ticket's
// promise. The page keeps calling postMessage as before and gets the value, or an Error with the
// same message. Answers are JSON.parse'd either way, so a "__proto__" key stays a key and never
// becomes the value's prototype. The page's own script can call window.__webViewAnswer too, and
// tickets are easy to guess: only a caller holding the view's key (which no page script sees)
// settles a call or fills the bounded store of answers that came early.
constexpr const char* kLateAnswerScript = R"JS((function (name, key, bound) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[name];
  if (!handler || window.__webViewAnswer) return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const waiting = new Map();
  const early = new Map(); // answers whose reply has not been read yet; bounded
  function settle(done, answer) {
    if ('error' in answer) done[1](new Error(answer.error)); else done[0](answer.value);
  }
  // Tickets are never reused by a view, so an answer meant for a page that has since gone finds
  // no one waiting here and is never taken by a call of this page.
  Object.defineProperty(window, '__webViewAnswer', {value: function (givenKey, ticket, text) {
    if (givenKey !== key) return;
    const answer = parse(text);
    const done = waiting.get(ticket);
    if (done) { waiting.delete(ticket); settle(done, answer); return; }
    // As many as the view lets wait, so an answer of a call still waiting is never evicted.
    if (early.size >= bound) early.delete(early.keys().next().value);
    early.set(ticket, answer);
  }});
  Object.defineProperty(handler, 'postMessage', {value: function (body) {
    return post(body).then(function (text) {
      const reply = parse(text);
      if (reply && 'value' in reply) return reply.value;
      if (reply && 'error' in reply) throw new Error(reply.error);
      return new Promise(function (resolve, reject) {
        const ticket = reply && reply.late;
        const answer = early.get(ticket);
        if (answer) { early.delete(ticket); settle([resolve, reject], answer); }
        else waiting.set(ticket, [resolve, reject]);
      });
    });
  }});
})()JS"; // called with the handler's name, the view's key and kMaxWaiting

// The key late answers carry into a view's pages: random per view, 128 bits as hex.
std::string NewAnswerKey() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    key += part;
  }
  return key;
}

// Per view, on the main thread: the late answers it still owes, bounded because the page decides
// how many it asks.
struct LateAnswers {
  static constexpr size_t kMaxWaiting = 512;
  WebKitWebView* view = nullptr; // none once the view is gone
  const std::string key = NewAnswerKey();
  uint64_t nextTicket = 0;
  size_t waiting = 0;
  // Counts committed loads: an answer owed to a page that has since been replaced is not sent,
  // so it neither runs in nor is held by the page that came after.
  uint64_t page = 0;
};

std::string AnswerJson(std::optional<std::string> result, std::optional<std::string> error) {
  if (result) {
    Json value = ParseJson(*result);
    if (!value.is_discarded())
      return JsonText(Json{{"value", std::move(value)}});
  }
  return JsonText(Json{{"error", error ? *error : std::string("The reply could not be sent")}});
}

// One page message. Answered while WebKit's signal is still being emitted, the answer goes back
// in WebKit's reply, its value made in the message's own context, which WebKit holds for that
// long. Answered later, no JavaScript value is made here at all: the reply already went back as a
// ticket and the answer reaches the page as script text. A context kept, or made, for a reply
// that comes later is what took the engine down, so none is.
class MessageAnswer {
public:
  MessageAnswer(MainExecutor& main, std::shared_ptr<LateAnswers> late)
      : main_(main), late_(std::move(late)), page_(late_->page) {}

  // On the main thread. Inside the signal the answer is kept for WebKit's reply; after it, the
  // answer goes to the page under the reply's ticket.
  void Answer(std::optional<std::string> result, std::optional<std::string> error) {
    CheckMainThread(main_);
    if (inSignal_) {
      early_ = AnswerJson(std::move(result), std::move(error));
      return;
    }
    late_->waiting--;
    if (!late_->view || late_->page != page_)
      return;
    // The answer crosses as a string the page parses, so it means what a reply's value would.
    std::string script = "window.__webViewAnswer && window.__webViewAnswer(\"" + late_->key +
                         "\", " + std::to_string(ticket_) + ", " +
                         JsonText(Json(AnswerJson(std::move(result), std::move(error)))) + ");";
    webkit_web_view_evaluate_javascript(late_->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Once the handler has returned: what WebKit's reply carries.
  std::string LeaveSignal() {
    inSignal_ = false;
    if (early_)
      return *early_;
    ticket_ = ++late_->nextTicket;
    late_->waiting++;
    return JsonText(Json{{"late", ticket_}});
  }

private:
  MainExecutor& main_;
  std::shared_ptr<LateAnswers> late_;
  uint64_t ticket_ = 0;
  const uint64_t page_; // the page that asked
  bool inSignal_ = true;
  std::optional<std::string> early_;
};

void AddScript(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Inside the signal only: the message's context is WebKit's and alive while it is emitted.
void ReturnJson(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& json) {
  JSCContext* context = message ? jsc_value_get_context(message) : nullptr;
  JSCValue* value = context ? jsc_value_new_string(context, json.c_str()) : nullptr;
  if (!value) {
    webkit_script_message_reply_return_error_message(reply, "The reply could not be sent");
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

} // namespace

struct WebKitView::Impl {
  explicit Impl(MainExecutor& main) : main(main) {}
  MainExecutor& main;
  Config config;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::shared_ptr<LateAnswers> late = std::make_shared<LateAnswers>();
  // The page's process ended this many times since the page last finished loading.
  int endsBeforeLoad = 0;
  // The page last asked for, and whether it has been committed since: until then WebKit has no
  // page of its own to load again.
  std::string asked;
  bool committed = false;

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
    if (!impl->config.delegate.onMessage) {
      ReturnJson(reply, value, AnswerJson(std::nullopt, std::string("No handler")));
      return TRUE;
    }
    if (impl->late->waiting >= LateAnswers::kMaxWaiting) {
      ReturnJson(reply, value, AnswerJson(std::nullopt, std::string(ScriptReply::kTooManyWaiting)));
      return TRUE;
    }
    auto answer = std::make_shared<MessageAnswer>(impl->main, impl->late);
    MainExecutor* main = &impl->main;
    // A handler may answer, or drop its reply, on whichever thread its work ended on; the answer
    // is given on the main thread.
    auto send = [main, answer](std::optional<std::string> result,
                               std::optional<std::string> error) {
      if (main->IsMainThread())
        return answer->Answer(std::move(result), std::move(error));
      main->Post([answer, result = std::move(result), error = std::move(error)]() mutable {
        answer->Answer(std::move(result), std::move(error));
      });
    };
    impl->config.delegate.onMessage(std::move(json), std::make_unique<ScriptReply>(send));
    ReturnJson(reply, value, answer->LeaveSignal());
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
    if (event == WEBKIT_LOAD_COMMITTED) {
      impl->late->page++;
      impl->committed = true;
    }
    if (event == WEBKIT_LOAD_FINISHED)
      impl->endsBeforeLoad = 0;
    if (event == WEBKIT_LOAD_FINISHED && impl->config.delegate.onLoadFinished)
      impl->config.delegate.onLoadFinished();
  }

  // A page whose process is gone shows nothing and answers every call with WebKit's bare
  // "Unsupported result type": the page is loaded again in a new process, unless its process
  // keeps ending before it loads.
  static void OnProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                             gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->late->page++; // answers owed to the page that is gone go nowhere
    const bool again = ++impl->endsBeforeLoad < kMaxEndsBeforeLoad;
    const auto& delegate = impl->config.delegate;
    if (delegate.onPageProcessEnded)
      delegate.onPageProcessEnded(EndedReason(reason), again);
    if (again) {
      // WebKit's reload does nothing for a view that has not committed a page yet.
      if (!impl->committed && !impl->asked.empty())
        webkit_web_view_load_uri(view, impl->asked.c_str());
      else
        webkit_web_view_reload(view);
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (delegate.onLoadFailed)
      delegate.onLoadFailed(uri ? uri : "", "the page's process ended " +
                                                std::to_string(impl->endsBeforeLoad) +
                                                " times before the page could load");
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

void WebKitView::DrawPagesWithoutGpu() {
  PagesWithoutGpu() = true;
}

bool WebKitView::PagesDrawnWithoutGpu() {
  return PagesWithoutGpu();
}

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
  if (!impl_->config.messageHandlerName.empty())
    AddScript(impl_->content, kLateAnswerScript + JsonText(Json(impl_->config.messageHandlerName)) +
                                  ", \"" + impl_->late->key + "\", " +
                                  std::to_string(LateAnswers::kMaxWaiting) + ");\n");
  if (!impl_->config.userScript.empty())
    AddScript(impl_->content, impl_->config.userScript);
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
  impl_->late->view = impl_->view;
  if (PagesWithoutGpu())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl_->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), impl_.get());
  g_signal_connect(impl_->view, "create", G_CALLBACK(Impl::OnCreate), impl_.get());
  g_signal_connect(impl_->view, "load-failed", G_CALLBACK(Impl::OnLoadFailed), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Impl::OnLoadChanged), impl_.get());
  g_signal_connect(impl_->view, "run-file-chooser", G_CALLBACK(Impl::OnFileChooser), impl_.get());
  g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(Impl::OnProcessEnded),
                   impl_.get());
}

WebKitView::~WebKitView() {
  CheckMainThread(impl_->main);
  *impl_->alive = false;
  impl_->late->view = nullptr;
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
  impl_->asked = uri;
  impl_->committed = false;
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
