#pragma once
// Test support: the lab's account service on loopback HTTPS and an ApiClient wired to it, with a
// manual main executor, a fake clock, the app's network-health object and a recorded log.
// Linked only by tests.

#include "app/account/ApiClient.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "lab/accounts/LabAccounts.h"
#include "lab/pki/LabPki.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/http/HttpClient.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Account::Testing {

class RecordedLog {
public:
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

private:
  mutable std::mutex mutex_; // guards lines_; leaf
  std::vector<std::string> lines_;
};

class AccountsLab {
public:
  // Starts the service (fails the calling test when it cannot).
  explicit AccountsLab(Lab::LabAccounts::Options options = {});
  ~AccountsLab();

  Lab::LabAccounts& Service() { return *service_; }
  Lab::LabHttpsServer& Https() { return service_->Https(); }
  const Lab::LoopbackPki::Files& Files() const { return files_; }
  ApiClient::Environment Environment(); // every origin is the lab's
  ApiClient& Api() { return *api_; }
  size_t RunMain() { return main_.RunPending(); }
  // Runs `work` on a thread of its own and waits for it: once RunMain has run, this thread is
  // the main thread, where requests must not be made.
  template <class Work> auto OffMain(Work work) {
    return std::async(std::launch::async, std::move(work)).get();
  }

  Platform::ManualExecutor main_;
  Platform::FakeClock clock_;
  Health::Testing::TestNetworkHealth health_{main_, clock_};
  RecordedLog log_;

private:
  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabAccounts> service_;
  std::unique_ptr<Platform::SoupHttpClient> http_;
  std::unique_ptr<ApiClient> api_;
};

} // namespace Quorvane::Account::Testing
