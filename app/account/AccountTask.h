#pragma once
// Account work that blocks (a service request, the credential store) runs on a worker queue and
// hands its result back on the main executor. The handle cancels the work's requests; a cancelled
// task still delivers its (unanswered) result, so callers always hear back once.

#include "app/account/ApiClient.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"

#include <functional>
#include <memory>
#include <utility>

namespace Quorvane::Account {

template <class T>
CancelHandle RunAccountTask(Platform::SerialQueue& worker, Platform::MainExecutor& main,
                            std::function<T(const CancelHandle&)> work,
                            std::function<void(T)> done) {
  auto cancel = std::make_shared<Platform::HttpCancellation>();
  worker.Post([cancel, &main, work = std::move(work), done = std::move(done)]() mutable {
    auto result = std::make_shared<T>(work(cancel));
    main.Post([result, done = std::move(done)] { done(std::move(*result)); });
  });
  return cancel;
}

} // namespace Quorvane::Account
