#include "platform/http/SoupExchange.h"

#include "base/WipingAllocator.h"
#include "platform/http/SoupSessionThread.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace Quorvane::Platform {

HttpWait::Outcome HttpWait::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  changed_.WaitUntil(lock, deadline,
                     [this]() QV_REQUIRES(mutex_) { return response_.has_value() || calledOff_; });
  // An answer already in wins over a cancel that came after it.
  Outcome outcome =
      response_ ? Outcome::answered : (calledOff_ ? Outcome::calledOff : Outcome::gaveUp);
  if (outcome != Outcome::answered)
    callerGone_ = true;
  return outcome;
}

HttpResponse HttpWait::TakeResponse() {
  MutexLock lock(mutex_);
  HttpResponse response = std::move(*response_);
  response_.reset();
  return response;
}

void HttpWait::CallOff() {
  MutexLock lock(mutex_);
  calledOff_ = true;
  changed_.NotifyAll();
}

bool HttpWait::CallerGone() const {
  MutexLock lock(mutex_);
  return callerGone_ || calledOff_;
}

void HttpWait::Finish(HttpResponse response) {
  MutexLock lock(mutex_);
  // Past the caller's cancel, even an answer is not taken: it may be what came before the cancel
  // cut the exchange short.
  if (callerGone_ || calledOff_) {
    WipeString(response.body); // an answer may carry a token; one nobody took goes zeroed
    return;
  }
  response_ = std::move(response);
  changed_.NotifyAll();
}

namespace {
constexpr gsize kReadChunk = 64 * 1024;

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

// An exchange its caller stopped waiting for ends as cut off: what came of the answer so far is
// no answer.
GError* CallerGoneError() {
  return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the caller stopped waiting");
}

// `fresh`: on a connection of its own, never a kept one.
SoupMessage* NewMessage(const HttpRequest& request, bool fresh) {
  GUri* uri = g_uri_parse(request.url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    return nullptr;
  SoupMessage* message = soup_message_new_from_uri(request.method.c_str(), uri);
  g_uri_unref(uri);
  if (!message)
    return nullptr;
  // Only a repeatable request may ride a kept-alive connection, since one the server closed
  // meanwhile has it sent again; libsoup gives any other one a connection of its own. Its metrics
  // tell afterwards whether a kept connection carried it (see MaySendAgain).
  int flags = SOUP_MESSAGE_NO_REDIRECT;
  if (request.repeatable)
    flags |= SOUP_MESSAGE_IDEMPOTENT | SOUP_MESSAGE_COLLECT_METRICS;
  if (fresh)
    flags |= SOUP_MESSAGE_NEW_CONNECTION;
  soup_message_set_flags(message, static_cast<SoupMessageFlags>(flags));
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
  return message;
}
} // namespace

// Held by shared_ptr: each libsoup operation in flight holds a reference (handed over as its
// callback's data), so a callback that comes after the caller stopped waiting still finds it,
// and only cleans up. Session thread only.
struct SoupExchange {
  std::shared_ptr<KeptSession> session;
  std::shared_ptr<const HttpRequest> request;
  std::shared_ptr<HttpWait> wait;
  SoupMessage* message;                            // owned
  GCancellable* cancellable = g_cancellable_new(); // owned
  GInputStream* stream = nullptr;                  // owned
  GSource* deadline = nullptr;                     // owned while it may fire
  std::string body;
  bool tooLarge = false;
  bool ended = false;
  bool sentAgain = false;

  SoupExchange(std::shared_ptr<KeptSession> s, std::shared_ptr<const HttpRequest> r,
               std::shared_ptr<HttpWait> w, SoupMessage* m)
      : session(std::move(s)), request(std::move(r)), wait(std::move(w)), message(m) {}
  SoupExchange(const SoupExchange&) = delete;
  SoupExchange& operator=(const SoupExchange&) = delete;
  ~SoupExchange() {
    StopDeadline();
    WipeString(body);
    if (stream)
      g_object_unref(stream);
    g_object_unref(message);
    g_object_unref(cancellable);
  }

  void StopDeadline() {
    if (!deadline)
      return;
    g_source_destroy(deadline);
    g_source_unref(std::exchange(deadline, nullptr));
  }
  void End(GError* error);
  void Read(HttpResponse& response);
  bool MaySendAgain(const GError* error) const;

  static void Send(std::shared_ptr<SoupExchange> ex);
  static void ReadNext(std::shared_ptr<SoupExchange> ex);
  static gpointer Hold(std::shared_ptr<SoupExchange> ex) {
    return new std::shared_ptr<SoupExchange>(std::move(ex));
  }
  static std::shared_ptr<SoupExchange> Take(gpointer data) {
    std::unique_ptr<std::shared_ptr<SoupExchange>> held(
        static_cast<std::shared_ptr<SoupExchange>*>(data));
    return std::move(*held);
  }
  static void OnSent(GObject* source, GAsyncResult* result, gpointer data);
  static void OnRead(GObject* source, GAsyncResult* result, gpointer data);
};

void SoupExchange::Read(HttpResponse& response) {
  response.answered = true;
  response.status = static_cast<int>(soup_message_get_status(message));
  soup_message_headers_foreach(
      soup_message_get_response_headers(message),
      [](const char* name, const char* value, gpointer data) {
        static_cast<HttpHeaders*>(data)->emplace_back(name, value);
      },
      &response.headers);
  response.body = std::move(body);
}

void SoupExchange::End(GError* error) {
  if (ended) {
    g_clear_error(&error);
    return;
  }
  ended = true;
  StopDeadline();
  HttpResponse response;
  if (error) {
    // The deadline cancels the request; libsoup's own I/O time-out reports TIMED_OUT.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    response.timedOut = cancelled || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    response.refused = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    response.error = cancelled ? "timed out" : error->message;
    g_clear_error(&error);
  } else if (tooLarge) {
    response.error = "answer larger than " + std::to_string(request->maxBodyBytes) + " bytes";
  } else {
    Read(response);
  }
  if (stream && (tooLarge || !response.answered)) {
    // An answer left unread would leave its connection mid-body: closing the stream now makes
    // libsoup drop that connection rather than hand it to the next request.
    g_input_stream_close(stream, nullptr, nullptr);
  }
  WipeCredentialHeaders(message);
  wait->Finish(std::move(response));
}

// libsoup sends a request again when the kept-alive connection it went on was closed before any
// of the answer came, but only when the request's method is idempotent by name: a repeatable POST
// would fail instead, whenever a server's close crossed it. Such a request is sent again here, as
// libsoup would, once and on a connection of its own. A request that had a connection made for it
// is not: its failure is the server's or the network's, not a kept connection's.
bool SoupExchange::MaySendAgain(const GError* error) const {
  if (sentAgain || !request->repeatable || !error || error->domain != G_IO_ERROR ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || wait->CallerGone())
    return false;
  SoupMessageMetrics* metrics = soup_message_get_metrics(message);
  return metrics && soup_message_metrics_get_fetch_start(metrics) != 0 &&
         soup_message_metrics_get_dns_start(metrics) == 0 &&
         soup_message_metrics_get_connect_start(metrics) == 0;
}

void SoupExchange::Send(std::shared_ptr<SoupExchange> ex) {
  SoupSession* session = ex->session->Get();
  SoupMessage* message = ex->message;
  GCancellable* cancellable = ex->cancellable;
  soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, &SoupExchange::OnSent,
                          Hold(std::move(ex)));
}

void SoupExchange::ReadNext(std::shared_ptr<SoupExchange> ex) {
  GInputStream* stream = ex->stream;
  GCancellable* cancellable = ex->cancellable;
  g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable,
                                  &SoupExchange::OnRead, Hold(std::move(ex)));
}

void SoupExchange::OnSent(GObject* source, GAsyncResult* result, gpointer data) {
  std::shared_ptr<SoupExchange> ex = Take(data);
  GError* error = nullptr;
  ex->stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (!ex->stream && ex->MaySendAgain(error)) {
    SoupMessage* again = NewMessage(*ex->request, true);
    if (again) {
      g_clear_error(&error);
      WipeCredentialHeaders(ex->message);
      g_object_unref(std::exchange(ex->message, again));
      ex->sentAgain = true;
      return Send(std::move(ex));
    }
  }
  if (!ex->stream)
    return ex->End(error);
  if (ex->wait->CallerGone())
    return ex->End(CallerGoneError());
  SoupMessageHeaders* in = soup_message_get_response_headers(ex->message);
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<uint64_t>(soup_message_headers_get_content_length(in)) >
          ex->request->maxBodyBytes) {
    ex->tooLarge = true;
    return ex->End(nullptr);
  }
  ReadNext(std::move(ex));
}

void SoupExchange::OnRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::shared_ptr<SoupExchange> ex = Take(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes)
    return ex->End(error);
  gsize size = 0;
  const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (ex->wait->CallerGone()) {
    WipeMemory(const_cast<char*>(chunk), size);
    g_bytes_unref(bytes);
    return ex->End(CallerGoneError());
  }
  if (size == 0 || ex->body.size() + size > ex->request->maxBodyBytes) {
    ex->tooLarge = size != 0;
    g_bytes_unref(bytes);
    return ex->End(nullptr);
  }
  AppendZeroingOld(ex->body, chunk, size);
  // The chunk is this read's alone; what it held leaves no copy in freed memory.
  WipeMemory(const_cast<char*>(chunk), size);
  g_bytes_unref(bytes);
  ReadNext(std::move(ex));
}

void StartSoupExchange(SoupSessionThread& thread, std::shared_ptr<const HttpRequest> request,
                       std::shared_ptr<HttpWait> wait) {
  assert(thread.IsCurrent());
  if (wait->CallerGone())
    return;
  guint io = static_cast<guint>(std::clamp(std::ceil(request->idleTimeoutSeconds), 1.0, 3600.0));
  HttpResponse unsent;
  auto session = thread.Session(io, &unsent.error);
  if (!session) {
    unsent.notSent = true;
    return wait->Finish(std::move(unsent));
  }
  SoupMessage* message = NewMessage(*request, false);
  if (!message) {
    unsent.error = "not an http(s) address";
    unsent.notSent = true;
    return wait->Finish(std::move(unsent));
  }
  auto ex = std::make_shared<SoupExchange>(session, std::move(request), wait, message);
  wait->exchange = ex;
  // The deadline cancels the exchange; the caller's own wait ends a grace later should libsoup
  // not report the cancel. The timer goes with the exchange's end, so it may point at it.
  auto totalMs =
      static_cast<guint>(std::clamp(ex->request->totalTimeoutSeconds, 0.001, 3600.0) * 1000);
  ex->deadline = g_timeout_source_new(totalMs);
  g_source_set_callback(
      ex->deadline,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<SoupExchange*>(data)->cancellable);
        return G_SOURCE_REMOVE;
      },
      ex.get(), nullptr);
  g_source_attach(ex->deadline, thread.Context());
  SoupExchange::Send(std::move(ex));
}

void CancelSoupExchange(const std::shared_ptr<HttpWait>& wait) {
  if (auto ex = wait->exchange.lock())
    g_cancellable_cancel(ex->cancellable);
}

} // namespace Quorvane::Platform
