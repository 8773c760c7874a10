#pragma once
// The lab's stand-in for the connect flow: instead of signing in against the account services it
// reads the lab's client config file (rendezvous URLs, machine id, session token) and drives the
// session controller through its link. Built only into builds that carry the lab trust set, and
// replaced by the real connect flow once that signs in against the lab's HTTPS services.
//
// Threads: main thread only.

#include "app/shell/MethodServices.h"
#include "app/stream/StreamManager.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Entry {

struct LabClientConfig {
  std::vector<std::string> rendezvousUrls;
  std::string machineId;
  std::string sessionToken;
};
// None, with the reason in `error`, when the file is unreadable or lacks a field. The token is
// never put into the error text.
std::optional<LabClientConfig> ReadLabClientConfig(const std::string& path, std::string* error);
std::optional<LabClientConfig> ParseLabClientConfig(const std::string& text, std::string* error);

class LabConnectFlow final : public Shell::ConnectFlow,
                             public std::enable_shared_from_this<LabConnectFlow> {
public:
  LabConnectFlow(std::shared_ptr<Stream::StreamManager> manager, LabClientConfig config,
                 std::string traceId);

  void SetOnStage(
      std::function<void(const std::string&, int64_t, const std::string&)> onStage) override {
    onStage_ = std::move(onStage);
  }
  void SetRequestPowerOn(std::function<void(std::function<void(Shell::PowerOnRequest)>)>) override {
  }
  void Run(const std::string& machineUuid,
           std::function<void(Shell::ConnectOutcome)> done) override;
  void Cancel() override;

private:
  void Stage(const std::string& stage, const std::string& detail = "");
  void Finish(bool ok, bool cancelled, std::optional<std::string> code);
  int64_t ElapsedMs() const;

  std::shared_ptr<Stream::StreamManager> manager_;
  LabClientConfig config_;
  std::string traceId_;
  std::function<void(const std::string&, int64_t, const std::string&)> onStage_;
  std::function<void(Shell::ConnectOutcome)> done_;
  std::string lastStage_ = "connecting";
  std::chrono::steady_clock::time_point started_;
  bool sawConnecting_ = false;
  Platform::Subscription watch_;
};

} // namespace Quorvane::Entry
