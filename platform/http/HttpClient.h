#pragma once
// HTTPS requests, each blocking its calling thread until it ends. Redirects are never followed:
// a 3xx answer is returned as it is, so a bearer token can never be carried to another address.

#include "platform/core/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A handle that aborts a request from another thread: Cancel() stops a request in flight (its
// Send returns unanswered with the error "cancelled") and keeps any later request that carries
// the same handle from being sent. Thread-safe.
class HttpCancellation {
public:
  void Cancel();
  bool IsCancelled() const;

  // For clients: `abort` runs at once when already cancelled, else from Cancel() (on the
  // cancelling thread). After RemoveAbort returns, `abort` is not running and never will.
  uint64_t AddAbort(std::function<void()> abort);
  void RemoveAbort(uint64_t id);

private:
  mutable Mutex mutex_; // held while an abort runs (leaf)
  bool cancelled_ QV_GUARDED_BY(mutex_) = false;
  uint64_t nextId_ QV_GUARDED_BY(mutex_) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> aborts_ QV_GUARDED_BY(mutex_);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  double idleTimeoutSeconds = 10;  // no progress for this long fails the request
  double totalTimeoutSeconds = 20; // the whole exchange, connection included
  // The largest answer body read. A longer one (announced or as it streams in) ends the exchange
  // unanswered, so a broken or hostile server cannot make us hold an unbounded answer.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  static constexpr size_t kDefaultMaxBodyBytes = 32u << 20;
  std::shared_ptr<HttpCancellation> cancellation; // optional
  // Whether sending the request twice does no harm. GET, HEAD, PUT and DELETE are by their
  // method; a POST only when the caller says so. Only such a request goes on a kept-alive
  // connection, since one the server closed meanwhile makes the client send it again.
  bool repeatable = false;

  std::optional<std::string> Header(const std::string& name) const; // case-insensitive
};

// The Authorization value for a bearer token, made in one block so that no outgrown copy of the
// token is freed behind it; WipeRequestSecrets zeroes it with the request.
std::string BearerAuthorization(std::string_view token);
// Zeroes what a request may carry in confidence (its credential headers' values and its body):
// for a request that is done, before it is freed.
void WipeRequestSecrets(HttpRequest& request);
// The request on the heap for work that runs later, its secrets zeroed when the last holder lets
// it go.
std::shared_ptr<const HttpRequest> HoldRequest(HttpRequest&& request);

struct HttpResponse {
  bool answered = false; // an HTTP answer arrived; status is 0 otherwise
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string error;     // why there is no answer; never holds request headers
  bool timedOut = false; // no answer because a time-out of the request passed
  // No answer because the far host refused the connection: the network reached it, nothing
  // listens there.
  bool refused = false;
  // No answer because the request never left this device (its trusted certificates could not be
  // read, its address is not one to send to): no evidence about any network or service.
  bool notSent = false;

  std::optional<std::string> Header(const std::string& name) const; // case-insensitive
};

class HttpClient {
public:
  virtual ~HttpClient() = default;
  // Callable from any thread; blocks that thread for at most the request's total time-out (and
  // about a second more should the HTTP library not report the end of a cancelled exchange), or
  // until the request's cancellation is cancelled.
  virtual HttpResponse Send(const HttpRequest& request) = 0;
  // The signed-in account changed: no connection kept for the last one carries a request made
  // after this returns. Any thread. A client that keeps no connections has nothing to do.
  virtual void ForgetConnections() {}
};

class SoupSessionThread;

// libsoup-3.0 with GnuTLS through glib-networking. The client's sessions (in memory only: no
// cookies or cache on disk) live on a thread of its own, which runs their main context; callers'
// requests are handed to it, so repeatable requests reuse kept-alive connections (one TLS
// handshake for a flow of them) and libsoup is only ever used from that one thread (see
// SoupSessionThread.h).
class SoupHttpClient final : public HttpClient {
public:
  struct Options {
    // PEM file of the certificate authorities to trust instead of the system's (tests and the
    // lab); empty: the system store. Verification is always on.
    std::string caFile;
  };
  SoupHttpClient();
  explicit SoupHttpClient(Options options);
  ~SoupHttpClient() override;
  SoupHttpClient(const SoupHttpClient&) = delete;
  SoupHttpClient& operator=(const SoupHttpClient&) = delete;
  static SoupHttpClient& Shared();
  HttpResponse Send(const HttpRequest& request) override;
  void ForgetConnections() override;

private:
  Options options_;
  std::unique_ptr<SoupSessionThread> thread_;
};

} // namespace Quorvane::Platform
