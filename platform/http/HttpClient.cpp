#include "platform/http/HttpClient.h"

#include "base/WipingAllocator.h"
#include "platform/http/SoupExchange.h"
#include "platform/http/SoupSessionThread.h"

#include <glib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace Quorvane::Platform {

namespace {
std::optional<std::string> FindHeader(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0)
      return v;
  return std::nullopt;
}

// How long past its deadline a request waits for libsoup to report the cancel. libsoup has been
// seen never to call back at all after a cancel, so the wait must end without it.
constexpr auto kCancelGrace = std::chrono::seconds(1);

bool SendableAddress(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  bool ok = uri && (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 ||
                    g_strcmp0(g_uri_get_scheme(uri), "http") == 0);
  if (uri)
    g_uri_unref(uri);
  return ok;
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

SoupHttpClient::SoupHttpClient() : SoupHttpClient(Options{}) {}
SoupHttpClient::SoupHttpClient(Options options)
    : options_(std::move(options)), thread_(std::make_unique<SoupSessionThread>(options_.caFile)) {}
SoupHttpClient::~SoupHttpClient() = default;

SoupHttpClient& SoupHttpClient::Shared() {
  static SoupHttpClient* client = new SoupHttpClient(); // never destroyed: used during exit
  return *client;
}

void SoupHttpClient::ForgetConnections() {
  thread_->Forget();
}

HttpResponse SoupHttpClient::Send(const HttpRequest& request) {
  HttpResponse response;
  if (request.cancellation && request.cancellation->IsCancelled()) {
    response.error = "cancelled";
    return response;
  }
  if (!SendableAddress(request.url)) {
    response.error = "not an http(s) address";
    response.notSent = true;
    return response;
  }
  const auto start = std::chrono::steady_clock::now();
  auto wait = std::make_shared<HttpWait>();
  // The session thread's own copy, zeroed when the last of its holders lets it go: the caller's
  // request is gone once this returns, while the exchange may live on.
  std::shared_ptr<const HttpRequest> held(new HttpRequest(request), [](HttpRequest* copy) {
    WipeRequestSecrets(*copy);
    delete copy;
  });
  SoupSessionThread* thread = thread_.get();
  thread->Post([thread, held, wait] { StartSoupExchange(*thread, held, wait); });
  // Cancelling from another thread ends the wait at once and cancels the exchange on its thread,
  // whether or not libsoup reports the cancel.
  uint64_t abortId = 0;
  if (request.cancellation)
    abortId = request.cancellation->AddAbort([thread, wait] {
      wait->CallOff();
      thread->Post([wait] { CancelSoupExchange(wait); });
    });
  auto total = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(request.totalTimeoutSeconds, 0.001, 3600.0)));
  HttpWait::Outcome outcome = wait->WaitUntil(start + total + kCancelGrace);
  if (request.cancellation)
    request.cancellation->RemoveAbort(abortId);
  switch (outcome) {
  case HttpWait::Outcome::answered:
    response = wait->TakeResponse();
    break;
  case HttpWait::Outcome::gaveUp:
    // libsoup never reported the end past the deadline: the exchange stays with it, cancelled,
    // and only cleans up should it ever call back.
    thread->Post([wait] { CancelSoupExchange(wait); });
    response.timedOut = true;
    response.error = "timed out";
    break;
  case HttpWait::Outcome::calledOff:
    response.error = "cancelled";
    break;
  }
  // A caller's cancel also ends in GLib's cancelled error: it is no time-out.
  if (request.cancellation && !response.answered && request.cancellation->IsCancelled()) {
    response.error = "cancelled";
    response.timedOut = false;
  }
  return response;
}

} // namespace Quorvane::Platform
