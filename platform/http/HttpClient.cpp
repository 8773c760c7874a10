#include "platform/http/HttpClient.h"

#include <libsoup/soup.h>
#include <strings.h>

#include "base/WipingAllocator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace Quorvane::Platform {

namespace {
std::optional<std::string> FindHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return std::nullopt;
}

constexpr gsize kReadChunk = 64 * 1024;
// How long past its deadline a request waits for libsoup to report the cancel. libsoup has been
// seen never to call back at all after a cancel, so the wait must end without it.
constexpr guint kCancelGraceMs = 1000;

// One request on a private main context: send, then read the body in chunks so that the size cap
// holds while it streams in, not after the whole answer is in memory. Held by shared_ptr: each
// libsoup operation in flight holds a reference (handed over as its callback's data), so a
// callback that comes only after Send gave up and returned still finds it, and only cleans up.
// Every field but calledOff is touched on the context's thread only.
struct Exchange {
  SoupMessage* message = nullptr;      // owned
  GCancellable* cancellable = nullptr; // owned
  size_t cap = 0;
  bool done = false;
  bool tooLarge = false;
  bool gaveUp = false;    // the deadline and its grace passed without libsoup calling back
  bool abandoned = false; // Send has returned
  std::atomic<bool> calledOff{false}; // the caller's cancel (any thread)
  GInputStream* stream = nullptr;     // owned
  GError* error = nullptr;
  std::string body;

  Exchange(SoupMessage* m, GCancellable* c, size_t bodyCap)
      : message(m), cancellable(c), cap(bodyCap) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    WipeString(body); // an answer may carry a token; one nobody took goes zeroed
    if (stream)
      g_object_unref(stream);
    g_clear_error(&error);
    g_object_unref(message);
    g_object_unref(cancellable);
  }
  bool Waiting() const { return !done && !gaveUp && !calledOff; }
  void Finish(GError* failure) {
    if (!abandoned && !error)
      error = failure;
    else
      g_clear_error(&failure);
    done = true;
  }
  static void ReadNext(std::shared_ptr<Exchange> ex);
  static gpointer Hold(std::shared_ptr<Exchange> ex) { return new std::shared_ptr<Exchange>(ex); }
  static std::shared_ptr<Exchange> Take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Exchange>> held(static_cast<std::shared_ptr<Exchange>*>(data));
    return std::move(*held);
  }
  static void OnSent(GObject* source, GAsyncResult* result, gpointer data);
  static void OnRead(GObject* source, GAsyncResult* result, gpointer data);
};

// Appends to `body`; when it must grow, the old block is zeroed before it is freed (an answer may
// carry a token).
void AppendZeroingOld(std::string& body, const char* data, size_t size) {
  if (body.size() + size > body.capacity()) {
    std::string grown;
    grown.reserve(std::max(body.size() + size, 2 * body.capacity()));
    grown.append(body);
    WipeString(body);
    body = std::move(grown);
  }
  body.append(data, size);
}

// What the request's headers named a credential: its value in the HTTP library's copy of the
// headers is zeroed once the request is done. (The library's other copies, the bytes it wrote and
// the TLS layer's, are not reachable from here.)
void WipeCredentialHeaders(SoupMessage* message) {
  SoupMessageHeaders* out = soup_message_get_request_headers(message);
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"})
    if (const char* value = soup_message_headers_get_one(out, name))
      WipeMemory(const_cast<char*>(value), std::strlen(value));
}

void Exchange::ReadNext(std::shared_ptr<Exchange> ex) {
  GInputStream* stream = ex->stream;
  GCancellable* cancellable = ex->cancellable;
  g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable,
                                  &Exchange::OnRead, Hold(std::move(ex)));
}

void Exchange::OnSent(GObject* source, GAsyncResult* result, gpointer data) {
  std::shared_ptr<Exchange> ex = Take(data);
  GError* error = nullptr;
  ex->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!ex->stream || ex->abandoned)
    return ex->Finish(error);
  SoupMessageHeaders* in = soup_message_get_response_headers(ex->message);
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<uint64_t>(soup_message_headers_get_content_length(in)) > ex->cap) {
    ex->tooLarge = true;
    return ex->Finish(nullptr);
  }
  ReadNext(std::move(ex));
}

void Exchange::OnRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::shared_ptr<Exchange> ex = Take(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes || ex->abandoned) {
    if (bytes)
      g_bytes_unref(bytes);
    return ex->Finish(error);
  }
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0 || ex->body.size() + size > ex->cap) {
    ex->tooLarge = size != 0;
    g_bytes_unref(bytes);
    return ex->Finish(nullptr);
  }
  AppendZeroingOld(ex->body, chunk, size);
  // The chunk is this read's alone; what it held leaves no copy in freed memory.
  WipeMemory(const_cast<char*>(chunk), size);
  g_bytes_unref(bytes);
  ReadNext(std::move(ex));
}
} // namespace

void HttpCancellation::Cancel() {
  MutexLock lock(mutex_);
  if (cancelled_)
    return;
  cancelled_ = true;
  for (auto& [id, abort] : aborts_)
    abort();
}

bool HttpCancellation::IsCancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

uint64_t HttpCancellation::AddAbort(std::function<void()> abort) {
  MutexLock lock(mutex_);
  uint64_t id = nextId_++;
  if (cancelled_)
    abort();
  else
    aborts_.emplace_back(id, std::move(abort));
  return id;
}

void HttpCancellation::RemoveAbort(uint64_t id) {
  MutexLock lock(mutex_);
  for (auto it = aborts_.begin(); it != aborts_.end(); ++it)
    if (it->first == id) {
      aborts_.erase(it);
      return;
    }
}

std::string BearerAuthorization(std::string_view token) {
  static constexpr std::string_view kScheme = "Bearer ";
  std::string value;
  value.reserve(kScheme.size() + token.size());
  value.append(kScheme).append(token);
  return value;
}

void WipeRequestSecrets(HttpRequest& request) {
  for (auto& [name, value] : request.headers)
    if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
        strcasecmp(name.c_str(), "Proxy-Authorization") == 0)
      WipeString(value);
  WipeString(request.body);
}

std::shared_ptr<const HttpRequest> HoldRequest(HttpRequest&& request) {
  return std::shared_ptr<const HttpRequest>(new HttpRequest(std::move(request)),
                                            [](HttpRequest* held) {
                                              WipeRequestSecrets(*held);
                                              delete held;
                                            });
}

std::optional<std::string> HttpRequest::Header(const std::string& name) const {
  return FindHeader(headers, name);
}

std::optional<std::string> HttpResponse::Header(const std::string& name) const {
  return FindHeader(headers, name);
}

namespace {
// The private main context each thread sends on (a libsoup session belongs to the context it was
// made under, and a thread's requests must not run another thread's callbacks).
//
// Every request gets a session of its own, closed when it ends: no connection outlives its
// request. Kept-alive connections reused across requests on these contexts were seen, under
// load, to make libsoup call through a freed message I/O when the next request completed (a
// crash inside its send) or never to report the next request at all; a request costs a TLS
// handshake more, which these API calls can afford.
class ThreadContext {
public:
  ThreadContext() : context_(g_main_context_new()) {}
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext() {
    g_main_context_push_thread_default(context_);
    Drain();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* Context() const { return context_; }
  // Runs what is ready now. Bounded: a source that is ready again each time must not hold the
  // thread here for good.
  void Drain() {
    for (int i = 0; i < kMaxDrainRounds && g_main_context_pending(context_); ++i)
      g_main_context_iteration(context_, FALSE);
  }

private:
  static constexpr int kMaxDrainRounds = 1000;
  GMainContext* context_;
};

// Set once this thread's context is destroyed (the thread is ending, or the process exits on the
// main thread): a request after that makes a context of its own for just that request.
thread_local bool threadContextGone = false;

struct ThreadContextHolder {
  ThreadContext context;
  ~ThreadContextHolder() { threadContextGone = true; }
};

ThreadContext* ContextOfThisThread() {
  if (threadContextGone)
    return nullptr;
  thread_local ThreadContextHolder holder;
  return &holder.context;
}

} // namespace

SoupHttpClient::SoupHttpClient() = default;
SoupHttpClient::SoupHttpClient(Options options) : options_(std::move(options)) {}
SoupHttpClient::~SoupHttpClient() = default;

SoupHttpClient& SoupHttpClient::Shared() {
  static SoupHttpClient* client = new SoupHttpClient(); // never destroyed: used during exit
  return *client;
}

// Called with the thread's context pushed. Null with `error` set when the trust file is unreadable.
static SoupSession* NewSession(const std::string& caFile, guint idleSeconds, std::string* error) {
  GTlsDatabase* database = nullptr;
  if (!caFile.empty()) {
    GError* gerror = nullptr;
    database = g_tls_file_database_new(caFile.c_str(), &gerror);
    if (!database) {
      *error = std::string("cannot read the trusted certificates: ") +
               (gerror ? gerror->message : "unknown");
      g_clear_error(&gerror);
      return nullptr;
    }
  }
  SoupSession* session = soup_session_new_with_options(
      "timeout", idleSeconds, "idle-timeout", idleSeconds, "user-agent", "QuorvaneStream", nullptr);
  if (database) {
    soup_session_set_tls_database(session, database);
    g_object_unref(database);
  }
  return session;
}

static void CancelOnContext(GCancellable* cancellable, GMainContext* context) {
  GSource* now = g_idle_source_new();
  g_source_set_callback(
      now,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(cancellable), g_object_unref);
  g_source_attach(now, context);
  g_source_unref(now);
}

// A timeout source on `context` that runs `fire` with `ex` once.
static GSource* AttachTimer(GMainContext* context, guint ms, GSourceFunc fire, Exchange* ex) {
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(timer, fire, ex, nullptr);
  g_source_attach(timer, context);
  return timer;
}

static void ReadOutcome(Exchange& exchange, const HttpRequest& request, HttpResponse& response) {
  if (!exchange.done) {
    // libsoup never reported the end: given up past the deadline, or called off by the caller
    // (which the caller's check below names).
    response.timedOut = exchange.gaveUp;
    response.error = exchange.gaveUp ? "timed out" : "cancelled";
  } else if (exchange.error) {
    // The deadline cancels the request; libsoup's own idle time-out reports TIMED_OUT.
    bool cancelled = g_error_matches(exchange.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    response.timedOut =
        cancelled || g_error_matches(exchange.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    response.refused = g_error_matches(exchange.error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    response.error = cancelled ? "timed out" : exchange.error->message;
    g_clear_error(&exchange.error);
  } else if (exchange.tooLarge) {
    response.error = "answer larger than " + std::to_string(request.maxBodyBytes) + " bytes";
  } else {
    response.answered = true;
    response.status = static_cast<int>(soup_message_get_status(exchange.message));
    SoupMessageHeaders* in = soup_message_get_response_headers(exchange.message);
    soup_message_headers_foreach(
        in,
        [](const char* name, const char* value, gpointer data) {
          static_cast<HttpHeaders*>(data)->emplace_back(name, value);
        },
        &response.headers);
    response.body = std::move(exchange.body);
  }
}

HttpResponse SoupHttpClient::Send(const HttpRequest& request) {
  HttpResponse response;
  if (request.cancellation && request.cancellation->IsCancelled()) {
    response.error = "cancelled";
    return response;
  }
  GUri* uri = g_uri_parse(request.url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri || (g_strcmp0(g_uri_get_scheme(uri), "https") != 0 &&
               g_strcmp0(g_uri_get_scheme(uri), "http") != 0)) {
    if (uri)
      g_uri_unref(uri);
    response.error = "not an http(s) address";
    response.notSent = true;
    return response;
  }

  std::optional<ThreadContext> ending; // this request's own, when the thread's is gone
  ThreadContext* kept = ContextOfThisThread();
  if (!kept)
    kept = &ending.emplace();
  ThreadContext& thread = *kept;
  GMainContext* context = thread.Context();
  g_main_context_push_thread_default(context);

  guint idle = static_cast<guint>(std::clamp(std::ceil(request.idleTimeoutSeconds), 1.0, 3600.0));
  SoupSession* session = NewSession(options_.caFile, idle, &response.error);
  if (!session) {
    response.notSent = true;
    g_uri_unref(uri);
    g_main_context_pop_thread_default(context);
    return response;
  }

  SoupMessage* message = soup_message_new_from_uri(request.method.c_str(), uri);
  g_uri_unref(uri);
  soup_message_set_flags(
      message, static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT |
                                             (request.repeatable ? SOUP_MESSAGE_IDEMPOTENT : 0)));
  SoupMessageHeaders* out = soup_message_get_request_headers(message);
  for (const auto& [k, v] : request.headers)
    soup_message_headers_replace(out, k.c_str(), v.c_str());
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // The body may carry a secret: the library's copy is one of ours, zeroed when it lets it go.
    auto* copy = new WipedBytes(request.body.begin(), request.body.end());
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer held) { delete static_cast<WipedBytes*>(held); },
        copy);
    soup_message_set_request_body_from_bytes(message, nullptr, bytes);
    g_bytes_unref(bytes);
  }

  auto ex = std::make_shared<Exchange>(message, g_cancellable_new(), request.maxBodyBytes);
  soup_session_send_async(session, message, G_PRIORITY_DEFAULT, ex->cancellable, &Exchange::OnSent,
                          Exchange::Hold(ex));

  // The deadline cancels the exchange; if libsoup has not called back a grace later, the wait
  // ends without it. Both sources go before this returns, so they may point at the exchange.
  auto totalMs = static_cast<guint>(std::clamp(request.totalTimeoutSeconds, 0.001, 3600.0) * 1000);
  GSource* deadline = AttachTimer(
      context, totalMs,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<Exchange*>(data)->cancellable);
        return G_SOURCE_REMOVE;
      },
      ex.get());
  GSource* giveUp = AttachTimer(
      context, totalMs + kCancelGraceMs,
      [](gpointer data) -> gboolean {
        static_cast<Exchange*>(data)->gaveUp = true;
        return G_SOURCE_REMOVE;
      },
      ex.get());
  // Cancelling from another thread wakes this context and cancels the exchange on it; the wait
  // ends then whether or not libsoup reports the cancel.
  uint64_t abortId = 0;
  if (request.cancellation)
    abortId = request.cancellation->AddAbort([ex, context] {
      ex->calledOff = true;
      CancelOnContext(ex->cancellable, context);
    });

  while (ex->Waiting())
    g_main_context_iteration(context, TRUE);
  for (GSource* timer : {deadline, giveUp}) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (request.cancellation)
    request.cancellation->RemoveAbort(abortId);
  ReadOutcome(*ex, request, response);
  WipeCredentialHeaders(ex->message);
  // A caller's cancel also ends in GLib's cancelled error: it is no time-out.
  if (request.cancellation && !response.answered && request.cancellation->IsCancelled()) {
    response.error = "cancelled";
    response.timedOut = false;
  }
  ex->abandoned = true;
  if (!ex->done) {
    // libsoup still holds the exchange: a later callback finds it and only cleans up.
    g_cancellable_cancel(ex->cancellable);
  } else if (ex->stream) {
    // An answer left unread (too large) is closed before its session goes.
    g_input_stream_close(ex->stream, nullptr, nullptr);
  }
  ex.reset();
  soup_session_abort(session);
  g_object_unref(session);
  thread.Drain();
  g_main_context_pop_thread_default(context);
  return response;
}

} // namespace Quorvane::Platform
