/*
 * Stands in for the network in tests: Send looks up a request's exact method and URL and returns
 * what the handler found there makes of it. One mutex guards the table and the record of requests.
 * The static makers build answers for handlers to return, and the failures among them all start
 * from NoAnswer.
 */
#include "platform/http/testing/FakeHttpClient.h"

#include <string>
#include <utility>

namespace Quorvane::Platform {

void FakeHttpClient::Route(const std::string& method, const std::string& url, Handler handler) {
  MutexLock lock(mutex_);
  // Replacing in place keeps one entry per pair, so Send's scan, which does not stop at a match,
  // finds at most one.
  for (auto& route : routes_)
    if (route.first == std::make_pair(method, url)) {
      route.second = std::move(handler);
      return;
    }
  routes_.push_back({{method, url}, std::move(handler)});
}

HttpResponse FakeHttpClient::Reply(int status, std::string body, HttpHeaders headers) {
  HttpResponse r;
  r.answered = true;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

HttpResponse FakeHttpClient::NoAnswer(std::string error) {
  HttpResponse r;
  r.error = std::move(error);
  return r;
}

HttpResponse FakeHttpClient::TimedOut() {
  HttpResponse r = NoAnswer("timed out");
  r.timedOut = true;
  return r;
}

HttpResponse FakeHttpClient::Refused() {
  HttpResponse r = NoAnswer("Could not connect: Connection refused");
  r.refused = true;
  return r;
}

HttpResponse FakeHttpClient::NotSent() {
  HttpResponse r = NoAnswer("cannot read the trusted certificates");
  r.notSent = true;
  return r;
}

HttpResponse FakeHttpClient::Send(const HttpRequest& request) {
  if (request.cancellation && request.cancellation->IsCancelled())
    return NoAnswer("cancelled"); // never sent, so not recorded
  // A copy taken under the lock: the handler can then call Route or Send itself without deadlock,
  // and a replaced route cannot destroy it mid-run.
  Handler handler;
  {
    MutexLock lock(mutex_);
    // Recorded before the lookup, so a request without a route counts too.
    requests_.push_back(request);
    for (const auto& route : routes_)
      if (route.first == std::make_pair(request.method, request.url))
        handler = route.second;
  }
  if (!handler)
    return NoAnswer("no route");
  HttpResponse response = handler(request);
  // The same cap as the real client, so a caller's own limit is exercised on the fake too.
  if (response.answered && response.body.size() > request.maxBodyBytes)
    return NoAnswer("answer larger than " + std::to_string(request.maxBodyBytes) + " bytes");
  return response;
}

std::vector<HttpRequest> FakeHttpClient::Requests() const {
  MutexLock lock(mutex_);
  return requests_;
}

size_t FakeHttpClient::RequestCount() const {
  MutexLock lock(mutex_);
  return requests_.size();
}

} // namespace Quorvane::Platform
