#pragma once
// The power methods' HTTPS requests over the platform HTTP client: JSON body, bearer token, the
// trace id header, a time-out; the exchange runs on a serial queue and answers on the main thread.
// Like every API request, each tells network health whether the services were reachable (any
// HTTP answer) or not.
//
// Threads: Post, the answers and the health reports on the main thread; the exchange on the
// given queue.

#include "app/health/NetworkHealth.h"
#include "app/shell/MethodServices.h"
#include "platform/core/BackgroundWork.h"
#include "platform/core/Required.h"
#include "platform/http/HttpClient.h"

namespace Quorvane::Shell {

class HttpApiRequester final : public ApiRequester {
public:
  struct Environment {
    // Optional: portalBase, machineManagementBase.
    Platform::Required<Platform::HttpClient*> http;
    Platform::Required<Platform::SerialQueue*> queue;
    Platform::Required<Platform::MainExecutor*> main;
    std::string portalBase;            // https://host[:port], no trailing slash
    std::string machineManagementBase; // likewise
    Platform::Required<Health::NetworkHealth*> health;
  };
  explicit HttpApiRequester(Environment env);
  void Post(ApiHost host, const std::string& path, const Json& body, const std::string& bearer,
            const std::optional<std::string>& traceId, std::chrono::seconds timeout,
            std::function<void(ApiResponse)> done) override;

private:
  Environment env_;
  Platform::BackgroundWork work_;
};

} // namespace Quorvane::Shell
