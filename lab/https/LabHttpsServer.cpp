#include "lab/https/LabHttpsServer.h"

#include <libsoup/soup.h>
#include <poll.h>
#include <strings.h>

#include <future>

namespace Quorvane::Lab {

namespace {
void HandleRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                   gpointer self) {
  static_cast<LabHttpsServer*>(self)->Handle(message, path);
}

gboolean QuitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Ends the hold of a paused message. Returning G_SOURCE_REMOVE destroys the timer, which is how
// ReleasePauseHolds knows the request was answered.
gboolean Unpause(gpointer message) {
  soup_server_message_unpause(static_cast<SoupServerMessage*>(message));
  return G_SOURCE_REMOVE;
}
} // namespace

HttpsReply HttpsReply::Json(int status, std::string body) {
  HttpsReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpsReply HttpsReply::Status(int status) {
  HttpsReply r;
  r.status = status;
  return r;
}

HttpsReply HttpsReply::Html(std::string page) {
  HttpsReply r;
  r.status = 200;
  r.body = std::move(page);
  r.contentType = "text/html; charset=utf-8";
  return r;
}

// Status and body are prepared as usual and only the sending waits. A positive ms is the length of
// the hold, a negative one holds with no timer to end it, and 0 answers at once.
HttpsReply HttpsReply::Hang(int ms, int status, std::string body) {
  HttpsReply r;
  r.status = status;
  r.body = std::move(body);
  r.hangMs = ms;
  return r;
}

// The connection is closed without a response, so Answer never looks at the other fields.
HttpsReply HttpsReply::Drop() {
  HttpsReply r;
  r.drop = true;
  return r;
}

// HTTP header names ignore case. Of a repeated header the first value is returned.
std::optional<std::string> HttpsRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return std::nullopt;
}

LabHttpsServer::LabHttpsServer(Options options) : options_(std::move(options)) {}

// A std::thread destroyed while still joinable ends the process, so the server is stopped here if
// nobody did.
LabHttpsServer::~LabHttpsServer() {
  Stop();
}

std::string LabHttpsServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Returns once the thread has reported: an empty string when it is listening, otherwise the reason
// it failed. Calling it on a running server changes nothing and returns true.
bool LabHttpsServer::Start(std::string* error) {
  if (thread_.joinable())
    return true;
  std::promise<std::string> started;
  auto result = started.get_future();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // started lives in Start's stack frame, so the thread must not touch it after reporting: Start
  // may have returned by then.
  thread_ = std::thread([this, &started] {
    // libsoup attaches its sources to the thread's default context, so without this the requests
    // would not be handled by the loop run below.
    g_main_context_push_thread_default(context_);
    GError* gerror = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_files(options_.certFile.c_str(),
                                                             options_.keyFile.c_str(), &gerror);
    if (!cert) {
      started.set_value(std::string("certificate: ") + (gerror ? gerror->message : "?"));
      g_clear_error(&gerror);
      g_main_context_pop_thread_default(context_);
      return;
    }
    server_ = soup_server_new("tls-certificate", cert, "server-header", "quorvane-lab", nullptr);
    g_object_unref(cert);
    // A null path makes this the default handler: every path reaches Handle, and FindRoute does
    // the routing.
    soup_server_add_handler(server_, nullptr, &HandleRequest, this, nullptr);
    GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
    // Port 0 lets the system pick a free port, which is read back from the server's URIs below.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    bool ok = soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, &gerror);
    g_object_unref(address);
    if (!ok) {
      started.set_value(std::string("listen: ") + (gerror ? gerror->message : "?"));
      g_clear_error(&gerror);
      g_object_unref(server_);
      server_ = nullptr;
      g_main_context_pop_thread_default(context_);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris)
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    // Reported only after port_ is set, so BaseUrl is right as soon as Start returns.
    started.set_value("");
    g_main_loop_run(loop_);
    // The loop no longer runs, so the held requests are let go unanswered, on the thread that owns
    // them and before the server disconnects.
    ReleasePauseHolds(false);
    soup_server_disconnect(server_);
    // Runs whatever the disconnect left ready, without blocking, while server_ still exists for
    // the callbacks.
    while (g_main_context_pending(context_))
      g_main_context_iteration(context_, FALSE);
    g_object_unref(server_);
    server_ = nullptr;
    g_main_context_pop_thread_default(context_);
  });
  std::string failure = result.get();
  if (!failure.empty()) {
    // After the join thread_ is no longer joinable, so Stop does nothing and Start can be tried
    // again. The null context_ also keeps Pause from attaching a source to it.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
    if (error)
      *error = failure;
    return false;
  }
  return true;
}

void LabHttpsServer::Stop() {
  if (!thread_.joinable())
    return;
  g_main_context_invoke(context_, &QuitLoop, loop_);
  // The thread uses loop_ and context_ up to its last statement, so both are released only after
  // the join. Routes, scripts and the record are kept and can still be read.
  thread_.join();
  Platform::MutexLock lock(mutex_);
  for (const auto& [socket, number] : open_)
    g_object_unref(socket);
  open_.clear();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

// Called with mutex_ held. An exact route and a prefix route with the same key are separate
// entries. Entries are held by pointer, so a reference stays valid when routes_ grows.
LabHttpsServer::RouteEntry& LabHttpsServer::EntryFor(const std::string& key, bool prefix) {
  for (auto& route : routes_)
    if (route->key == key && route->prefix == prefix)
      return *route;
  routes_.push_back(std::make_unique<RouteEntry>());
  routes_.back()->key = key;
  routes_.back()->prefix = prefix;
  return *routes_.back();
}

// An exact route wins wherever it stands in the list, otherwise the longest matching prefix does:
// with prefixes /a/ and /a/b/, the path /a/b/c takes /a/b/. A prefix is compared as plain text, so
// /a also matches /ab. Called with mutex_ held.
LabHttpsServer::RouteEntry* LabHttpsServer::FindRoute(const std::string& path) {
  RouteEntry* best = nullptr;
  for (auto& route : routes_) {
    if (!route->prefix && route->key == path)
      return route.get();
    if (route->prefix && path.compare(0, route->key.size(), route->key) == 0 &&
        (!best || route->key.size() > best->key.size()))
      best = route.get();
  }
  return best;
}

// Replaces the handler only; scripted replies still queued for the path are used up first.
void LabHttpsServer::Route(const std::string& path, Handler handler) {
  Platform::MutexLock lock(mutex_);
  EntryFor(path, false).handler = std::move(handler);
}

void LabHttpsServer::RoutePrefix(const std::string& prefix, Handler handler) {
  Platform::MutexLock lock(mutex_);
  EntryFor(prefix, true).handler = std::move(handler);
}

// Replaces what is left of an earlier script. An exact route with this key is preferred to a
// prefix route with it; if only the prefix route exists, its script is used up by whichever paths
// resolve to it.
void LabHttpsServer::Script(const std::string& key, std::vector<HttpsReply> replies) {
  Platform::MutexLock lock(mutex_);
  RouteEntry* entry = nullptr;
  for (auto& route : routes_)
    if (route->key == key && (!entry || !route->prefix))
      entry = route.get();
  if (!entry) {
    // One path under a prefix route: once its script has run out, the prefix route's handler
    // answers it again, as it did before.
    RouteEntry* covering = FindRoute(key);
    // A copy: a later RoutePrefix does not change what this path falls back to. With no covering
    // route the handler is empty and the path answers 404 after its script.
    Handler handler = covering ? covering->handler : Handler();
    entry = &EntryFor(key, false);
    entry->handler = std::move(handler);
  }
  entry->script.assign(replies.begin(), replies.end());
}

void LabHttpsServer::ClearScripts() {
  Platform::MutexLock lock(mutex_);
  for (auto& route : routes_)
    route->script.clear();
}

std::vector<HttpsRequest> LabHttpsServer::Requests() const {
  Platform::MutexLock lock(mutex_);
  return requests_;
}

std::vector<HttpsRequest> LabHttpsServer::Requests(const std::string& path) const {
  Platform::MutexLock lock(mutex_);
  std::vector<HttpsRequest> out;
  for (const auto& r : requests_)
    if (r.path == path)
      out.push_back(r);
  return out;
}

size_t LabHttpsServer::RequestCount() const {
  Platform::MutexLock lock(mutex_);
  return requests_.size();
}

void LabHttpsServer::ClearRequests() {
  Platform::MutexLock lock(mutex_);
  requests_.clear();
}

// Counts everything recorded since the last ClearRequests, not just new arrivals: with 3 on
// record, waiting for 3 returns at once and waiting for one more takes 4.
bool LabHttpsServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  Platform::MutexLock lock(mutex_);
  return changed_.WaitFor(lock, limit,
                          [&]() QV_REQUIRES(mutex_) { return requests_.size() >= count; });
}

namespace {
// Whether either side has closed the connection: the server's socket closed, or the client's end
// hung up. An idle kept-alive connection the client closes is not read by the server until its
// next request would be, so the hang-up is looked for without reading.
bool Closed(GSocket* socket) {
  // Asked first, because a closed GSocket has no descriptor left to poll.
  if (g_socket_is_closed(socket))
    return true;
  // A timeout of 0 only looks and never waits. POLLHUP and POLLERR are reported unasked, but
  // POLLRDHUP has to be requested.
  pollfd watch{g_socket_get_fd(socket), POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
} // namespace

// Called with mutex_ held. Each entry owns a reference to its socket, given back just before the
// entry is erased.
void LabHttpsServer::PruneClosed() const {
  std::erase_if(open_, [](const auto& entry) {
    if (!Closed(entry.first))
      return false;
    g_object_unref(entry.first);
    return true;
  });
}

// A connection is numbered at its first request, so a client that has connected but sent nothing
// is not in the set.
std::set<int> LabHttpsServer::OpenConnections() const {
  Platform::MutexLock lock(mutex_);
  PruneClosed();
  std::set<int> out;
  for (const auto& [socket, number] : open_)
    out.insert(number);
  return out;
}

// Numbers start at 1 and are not reused; later requests on a kept-alive connection get the same
// one.
int LabHttpsServer::ConnectionOf(GSocket* socket) {
  int number = 0;
  {
    Platform::MutexLock lock(mutex_);
    PruneClosed(); // a long-running lab holds no socket of a connection long closed
    for (const auto& [known, n] : open_)
      if (known == socket)
        return n;
    number = ++connectionsSeen_;
    // Held, so that the socket is still the one looked at when the connection has closed.
    open_.emplace_back(G_SOCKET(g_object_ref(socket)), number);
  }
  return number;
}

// Until the time is up, requests outside exemptPrefix are held and then answered 503. A length of
// 0 ends the pause and answers the held ones early. Any other length changes the end for later
// requests only, as those already held keep their timers.
void LabHttpsServer::Pause(std::chrono::milliseconds length, std::string exemptPrefix) {
  {
    Platform::MutexLock lock(mutex_);
    pausedUntil_ = std::chrono::steady_clock::now() + length;
    pauseExempt_ = std::move(exemptPrefix);
  }
  if (length.count() != 0 || context_ == nullptr)
    return;
  // The held requests live on the server thread: they are answered there, after this handler's
  // own answer.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, &AnswerPauseHolds, this, nullptr);
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

int LabHttpsServer::AnswerPauseHolds(void* self) {
  static_cast<LabHttpsServer*>(self)->ReleasePauseHolds(true);
  return G_SOURCE_REMOVE;
}

// Runs on the server thread, since pauseHolds_ has no lock. With answer false it only gives back
// the references, as the server is going down.
void LabHttpsServer::ReleasePauseHolds(bool answer) {
  for (auto& [timer, message] : pauseHolds_) {
    // A timer that has fired answered its request already.
    if (answer && !g_source_is_destroyed(timer)) {
      g_source_destroy(timer); // drops the timer's reference to the message; ours keeps it
      soup_server_message_unpause(message);
    }
    g_source_unref(timer);
    g_object_unref(message);
  }
  pauseHolds_.clear();
}

void LabHttpsServer::Handle(SoupServerMessage* message, const char* path) {
  HttpsRequest received;
  received.method = soup_server_message_get_method(message);
  received.path = path ? path : "";
  if (GSocketAddress* remote = soup_server_message_get_remote_address(message);
      remote && G_IS_INET_SOCKET_ADDRESS(remote))
    received.remotePort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(remote));
  if (GSocket* socket = soup_server_message_get_socket(message))
    received.connection = ConnectionOf(socket);
  GUri* uri = soup_server_message_get_uri(message);
  if (uri && g_uri_get_query(uri))
    received.query = g_uri_get_query(uri);
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(message),
      [](const char* name, const char* value, gpointer data) {
        static_cast<LabHeaders*>(data)->emplace_back(name, value);
      },
      &received.headers);
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (body) {
    // Flattening returns a reference to give back. An empty body may have null data, which must
    // not be passed to assign.
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    received.body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }

  // The reply is chosen under the lock but the handler runs after it is released, since a handler
  // may call Pause, Script or Route, which take mutex_ themselves.
  std::optional<HttpsReply> scripted;
  Handler handler;
  bool heldByPause = false;
  {
    Platform::MutexLock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < pausedUntil_ && received.path.compare(0, pauseExempt_.size(), pauseExempt_) != 0) {
      // Rounded up, because a hangMs of 0 would answer at once: 0.4 ms left becomes 1, not 0. A
      // paused request leaves the route's script untouched.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pausedUntil_ - now);
      scripted = HttpsReply::Hang(static_cast<int>(left.count()), 503,
                                  R"({"code":"service_unavailable","message":"paused"})");
      heldByPause = true;
    } else if (RouteEntry* route = FindRoute(received.path)) {
      if (!route->script.empty()) {
        // Each scripted reply serves one request, in order; the handler takes over when none is
        // left.
        scripted = route->script.front();
        route->script.pop_front();
      } else {
        handler = route->handler;
      }
    }
  }
  HttpsReply reply;
  if (scripted)
    reply = std::move(*scripted);
  else if (handler)
    reply = handler(received);
  else
    reply = HttpsReply::Json(404, R"({"code":"not_found","message":"no such route"})");
  Answer(message, reply, std::move(received), heldByPause);
}

void LabHttpsServer::Answer(SoupServerMessage* message, const HttpsReply& reply,
                            HttpsRequest received, bool heldByPause) {
  // Takes mutex_, so Answer must be called without it. The notification is what wakes
  // WaitForRequests.
  auto record = [this](HttpsRequest r) {
    Platform::MutexLock lock(mutex_);
    requests_.push_back(std::move(r));
    changed_.NotifyAll();
  };
  if (reply.drop) {
    // Taking the connection from libsoup keeps it from sending a response. The stream is then ours
    // to close and release.
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (stream) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    record(std::move(received));
    return;
  }
  soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(message);
  for (const auto& [k, v] : reply.headers)
    soup_message_headers_replace(out, k.c_str(), v.c_str());
  // The bytes are copied because the reply is gone when Handle returns, while a held message is
  // sent later. The content type set here replaces one given among the reply's headers.
  if (!reply.body.empty())
    soup_server_message_set_response(message, reply.contentType.c_str(), SOUP_MEMORY_COPY,
                                     reply.body.data(), reply.body.size());
  if (reply.hangMs != 0) {
    // Recorded before the hold, so a test can wait for the request while its client is still
    // waiting for the answer.
    record(std::move(received)); // status 0: not answered when recorded
    soup_server_message_pause(message);
    if (reply.hangMs > 0) {
      // This reference belongs to the timer, which drops it through g_object_unref when destroyed,
      // whether it fired or was cancelled.
      g_object_ref(message);
      GSource* timer = g_timeout_source_new(static_cast<guint>(reply.hangMs));
      g_source_set_callback(timer, &Unpause, message, g_object_unref);
      g_source_attach(timer, context_);
      if (heldByPause) {
        // Those answered meanwhile are let go first: a long pause holds many requests.
        std::erase_if(pauseHolds_, [](const auto& held) {
          if (!g_source_is_destroyed(held.first))
            return false;
          g_source_unref(held.first);
          g_object_unref(held.second);
          return true;
        });
        // The hold keeps references of its own to the timer and the message, so both can still be
        // examined after the timer has fired. A scripted hang is not listed, so ending a pause
        // does not cut it short.
        pauseHolds_.emplace_back(timer, SOUP_SERVER_MESSAGE(g_object_ref(message)));
      } else {
        g_source_unref(timer);
      }
    }
    return;
  }
  received.status = reply.status;
  record(std::move(received));
}

} // namespace Quorvane::Lab
