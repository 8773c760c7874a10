#pragma once

#include "platform/http/HttpClient.h"

#include <algorithm>

namespace Quorvane::Platform {

// Passes requests on with their time-outs raised to a floor. For tests that check what a lab
// service answers, not how fast: a sanitized build beside other work can take seconds over a
// first TLS handshake, and the product's own short limits would then report a healthy service as
// silent. The limits themselves are checked with a fake clock or a service that never answers.
class PatientHttpClient final : public HttpClient {
public:
  explicit PatientHttpClient(HttpClient& inner, double floorSeconds = 120)
      : inner_(inner), floorSeconds_(floorSeconds) {}

  HttpResponse Send(const HttpRequest& request) override {
    HttpRequest patient = request;
    patient.totalTimeoutSeconds = std::max(request.totalTimeoutSeconds, floorSeconds_);
    patient.idleTimeoutSeconds = std::max(request.idleTimeoutSeconds, floorSeconds_);
    return inner_.Send(patient);
  }

private:
  HttpClient& inner_;
  double floorSeconds_;
};

} // namespace Quorvane::Platform
