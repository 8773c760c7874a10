#include "app/shell/HttpApiRequester.h"
#include "platform/core/JsonText.h"

#include <cassert>

namespace Quorvane::Shell {

HttpApiRequester::HttpApiRequester(Environment env)
    : env_(std::move(env)), work_(*env_.queue, *env_.main) {}

void HttpApiRequester::Post(ApiHost host, const std::string& path, const Json& body,
                            const std::string& bearer, const std::optional<std::string>& traceId,
                            std::chrono::seconds timeout, std::function<void(ApiResponse)> done) {
  Platform::HttpRequest request;
  request.headers.reserve(4); // grown, it would leave the bearer token behind in the old block
  request.method = "POST";
  request.url = (host == ApiHost::portal ? env_.portalBase : env_.machineManagementBase) + path;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  if (!bearer.empty())
    request.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (traceId && !traceId->empty())
    request.headers.emplace_back("X-Quorvane-Trace-Id", *traceId);
  request.body = Platform::JsonText(body);
  request.totalTimeoutSeconds = double(timeout.count());
  request.idleTimeoutSeconds = double(timeout.count());
  Platform::HttpClient* http = env_.http;
  Health::NetworkHealth* health = env_.health;
  // The answer is bounded by this requester's life (BackgroundWork drops it once we are gone).
  // The request waits for the worker in one place, its token zeroed when the task goes.
  work_
      .Run<Platform::HttpResponse>([http, held = Platform::HoldRequest(std::move(request))](
                                       const Platform::CancelFlag&) { return http->Send(*held); },
                                   [done, health](Platform::HttpResponse response) {
                                     // One that never left this device says
                                     // nothing of the network or the service.
                                     if (response.refused)
                                       health->RecordRefused(Health::HealthSource::api);
                                     else if (!response.notSent)
                                       health->Record(Health::HealthSource::api, response.answered);
                                     ApiResponse answer;
                                     if (response.answered)
                                       answer.status = response.status;
                                     answer.body = std::move(response.body);
                                     done(std::move(answer));
                                   })
      .Detach();
}

} // namespace Quorvane::Shell
