#pragma once
// Letting go of a session controller in a test that runs it over a real link. The link's
// ingest lanes reach the controller through a weak reference that they lock for the length of
// one hand-over; when the test drops its reference during one, the controller ends on that lane
// a moment later, after the test's own reset. Its destructor stops the pipeline, whose decodes
// still write to the stand-ins (the frame trace among them), so a fixture has to wait for that
// end before its members go, or the next test meets a decode writing to freed memory.
//
// Threads: the test's thread, which is the manual executor's main one.

#include "app/stream/session/StreamManager.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace Quorvane::Stream::Testing {

class ControllerRelease {
public:
  // Call once env.platform.log is set: the log is wrapped so that its last copy goes with the
  // controller's environment (the route of the feature parts it holds), which its destructor
  // releases only after its body has run.
  void Watch(StreamSessionEnvironment& env) {
    auto token = std::make_shared<int>(0);
    token_ = token;
    env.platform.log = [log = env.platform.log.Get(), token](std::string_view line) { log(line); };
  }

  // Drops `manager` and runs `pump` (the main loop's turn) until the controller is destroyed;
  // false if that takes longer than `limit` (then something holds it with no bound).
  bool ReleasePumping(std::shared_ptr<StreamManager>& manager, const std::function<void()>& pump,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    manager.reset();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (token_.expired())
        return true;
      if (std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool Release(std::shared_ptr<StreamManager>& manager, Platform::ManualExecutor& exec,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return ReleasePumping(
        manager, [&exec] { exec.RunPending(); }, limit);
  }

private:
  std::weak_ptr<int> token_;
};

} // namespace Quorvane::Stream::Testing
