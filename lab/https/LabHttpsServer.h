#pragma once
// A small HTTPS server for the lab's web services, on 127.0.0.1 with a lab certificate. Routes are
// registered by exact path or by prefix; each route answers from its handler unless a script of
// next replies is queued for it (status and body, a 200 HTML page as a captive portal sends, a
// hang, a dropped connection). Every request is recorded with what it was answered.
//
// Threads: the server runs its own GLib main context on one owned thread (joined by Stop).
// Handlers run on that thread and must not block; everything else is callable from any thread.

#include "platform/core/Mutex.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;
typedef struct _GSocket GSocket;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace Quorvane::Lab {

using LabHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpsReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  LabHeaders headers; // extra response headers
  int hangMs = 0;     // hold the answer this long; -1: until the server stops
  bool drop = false;  // close the connection without answering

  static HttpsReply Json(int status, std::string body);
  static HttpsReply Status(int status); // no body
  // What a captive portal answers in place of the service: 200 with an HTML page.
  static HttpsReply Html(std::string page = "<html><head><title>Sign in to the network</title>"
                                            "</head><body>Please log in</body></html>");
  static HttpsReply Hang(int ms = -1, int status = 200, std::string body = {});
  static HttpsReply Drop();
};

struct HttpsRequest {
  std::string method, path, query; // query without the '?', empty when there is none
  LabHeaders headers;
  std::string body;
  int status = 0;     // what the server answered; 0: dropped, or still hanging when recorded
  int remotePort = 0; // the client's side of the connection: equal ports, one reused connection
  // The connection it came on, numbered from 1 in the order the server first saw each: unlike a
  // port, a number is never given to two connections.
  int connection = 0;

  std::optional<std::string> Header(const std::string& name) const; // case-insensitive
};

class LabHttpsServer {
public:
  struct Options {
    std::filesystem::path certFile, keyFile;
  };
  using Handler = std::function<HttpsReply(const HttpsRequest&)>;

  explicit LabHttpsServer(Options options);
  ~LabHttpsServer();
  LabHttpsServer(const LabHttpsServer&) = delete;
  LabHttpsServer& operator=(const LabHttpsServer&) = delete;

  bool Start(std::string* error); // listens on 127.0.0.1, port 0
  void Stop();                    // drops hanging requests; idempotent
  int Port() const { return port_; }
  std::string BaseUrl() const; // https://127.0.0.1:<port>

  // An exact path wins over a prefix; among prefixes the longest wins. A later registration of the
  // same key replaces the handler and keeps its script. Unrouted paths are answered 404.
  void Route(const std::string& path, Handler handler);
  void RoutePrefix(const std::string& prefix, Handler handler);
  // Queues replies taken, one per request, before the route's handler is asked. `key` is a path
  // or prefix registered with Route/RoutePrefix, or an exact path that then answers only from
  // its script (404 once it runs out).
  void Script(const std::string& key, std::vector<HttpsReply> replies);
  void ClearScripts();
  // A paused service: for `length` from now every request outside `exemptPrefix` is held until
  // the pause is over and then refused with 503, as an overloaded service's would be. A zero
  // length resumes at once and refuses the requests held so far right away, as a service back
  // from its overload works off its queue: a caller that gave up on one meanwhile asks again and
  // is answered, and one still waiting is not kept past the pause it was told of. Called from a
  // handler or while the server runs.
  void Pause(std::chrono::milliseconds length, std::string exemptPrefix);

  std::vector<HttpsRequest> Requests() const;
  std::vector<HttpsRequest> Requests(const std::string& path) const; // exact path
  size_t RequestCount() const;
  void ClearRequests();
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;
  // The numbers (HttpsRequest::connection) of the connections that carried a request and are
  // still open: one either side closed leaves this set, whether or not the server has read it.
  std::set<int> OpenConnections() const;

  // Called by the server's request callback, on the server thread.
  void Handle(SoupServerMessage* message, const char* path);

private:
  struct RouteEntry {
    std::string key;
    bool prefix = false;
    Handler handler;
    std::deque<HttpsReply> script;
  };
  RouteEntry* FindRoute(const std::string& path) QV_REQUIRES(mutex_);
  RouteEntry& EntryFor(const std::string& key, bool prefix) QV_REQUIRES(mutex_);
  void Answer(SoupServerMessage* message, const HttpsReply& reply, HttpsRequest received,
              bool heldByPause = false);
  // On thread_: the requests a pause holds answered now; or (at the end) only let go.
  void ReleasePauseHolds(bool answer);
  static int AnswerPauseHolds(void* self); // a GSourceFunc
  // The number of the connection under `socket`, given the first time it carries a request.
  int ConnectionOf(GSocket* socket);
  void PruneClosed() const QV_REQUIRES(mutex_); // lets go of the connections seen closed

  Options options_;
  int port_ = 0;
  std::thread thread_; // runs loop_; joined by Stop
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr; // touched only on thread_

  mutable Platform::Mutex mutex_; // leaf lock, never held while a handler runs
  mutable Platform::CondVar changed_;
  std::vector<std::unique_ptr<RouteEntry>> routes_ QV_GUARDED_BY(mutex_);
  std::vector<HttpsRequest> requests_ QV_GUARDED_BY(mutex_);
  // The connections not yet seen closed: each one's socket (a reference held) and number.
  mutable std::vector<std::pair<GSocket*, int>> open_ QV_GUARDED_BY(mutex_);
  int connectionsSeen_ QV_GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point pausedUntil_ QV_GUARDED_BY(mutex_){};
  std::string pauseExempt_ QV_GUARDED_BY(mutex_);
  // The requests a pause holds, each with the timer that answers it (a reference to both kept):
  // touched only on thread_.
  std::vector<std::pair<GSource*, SoupServerMessage*>> pauseHolds_;
};

} // namespace Quorvane::Lab
