#pragma once

#include "platform/core/Mutex.h"
#include "platform/http/HttpClient.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

// Answers from a table of routes and records every request it was sent.
class FakeHttpClient final : public HttpClient {
public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Exact method and URL; a later route for the same pair replaces the earlier one.
  void Route(const std::string& method, const std::string& url, Handler handler);
  static HttpResponse Reply(int status, std::string body = {}, HttpHeaders headers = {});
  static HttpResponse NoAnswer(std::string error = "connection refused");
  static HttpResponse TimedOut(); // no answer, time-out passed
  static HttpResponse Refused();  // no answer, the far host refused the connection
  static HttpResponse NotSent();  // no answer, the request never left this device

  HttpResponse Send(const HttpRequest& request) override;
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;

private:
  mutable Mutex mutex_; // not held while a handler runs
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>>
      routes_ QV_GUARDED_BY(mutex_);
  std::vector<HttpRequest> requests_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
