#pragma once
// The stream link through the real transport against the lab machine in stream mode: a lab world
// with the machine a test describes, a test session connected to it, and what the link logged.

#include "app/stream/testing/StreamHarness.h"
#include "lab/fixtures/FixtureStreams.h"
#include "lab/up/LabWorld.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Quorvane::Stream::Testing {

using Lab::LabWorld;
using Lab::LabWorldOptions;
using Lab::StreamMachineShared;

inline nlohmann::json Json(const std::string& line) {
  return nlohmann::json::parse(line);
}

// The link's own work that was under way when it closed (a connect or a head's attach the
// transport still holds, a message being received) has returned, and what it posted to the main
// thread has run: each such task holds the link while it runs, so once `client` is its only holder
// nothing of the link is left to report.
// A reference kept by mistake would hold the link for ever: the wait is bounded and says so.
inline ::testing::AssertionResult LinkWorkDone(TestSession& session,
                                               const std::shared_ptr<BrokerClient>& client) {
  if (!session.PumpUntil([&] { return client.use_count() == 1; }, std::chrono::seconds(30)))
    return ::testing::AssertionFailure()
           << "the link still has " << client.use_count() - 1
           << " holder(s) besides the test after 30 s: work of the closed link never ended, or "
              "something kept a reference to it";
  session.main.RunPending();
  return ::testing::AssertionSuccess();
}

// The link's receive thread has handled bytes that reached it after this call, and what it
// posted to the main thread meanwhile has run. The control session's bytes and the transport's
// events come on one I/O thread, one callback at a time: bytes counted after this call began come
// from a callback that began after whatever that thread was doing then had returned.
// A connection replaced meanwhile (on a loaded machine the path falls silent and the transport
// renews the session) is such a callback too, and sets `replaced`: the renewed connection carries
// nothing of the machine's until the link's hello opens it, which a link whose session ended
// (a protocol violation) does not send, so no later bytes will come to wait for.
inline ::testing::AssertionResult LaterBytesHandled(TestSession& session,
                                                    bool* replaced = nullptr) {
  const uint64_t before = session.client->RecvBytesTotal();
  const uint64_t connections = session.client->ConnectionsReplaced();
  if (!session.PumpUntil(
          [&] {
            return session.client->RecvBytesTotal() > before ||
                   (replaced && session.client->ConnectionsReplaced() > connections);
          },
          std::chrono::seconds(30)))
    return ::testing::AssertionFailure()
           << "the link received nothing in 30 s after " << before << " bytes";
  if (replaced && session.client->ConnectionsReplaced() > connections)
    *replaced = true;
  session.main.RunPending();
  return ::testing::AssertionSuccess();
}

class BrokerClientLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-stream-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  }
  void TearDown() override {
    if (session_ && session_->client)
      session_->client->Close();
    session_.reset();
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  void StartWorld(std::shared_ptr<StreamMachineShared> stream, LabWorldOptions options = {}) {
    stream_ = std::move(stream);
    options.stream = stream_;
    world_ = std::make_unique<LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
  }

  void Connect(TestSession::Options options = {}) {
    session_ = TestSession::Make(options);
    session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                      world_->SessionToken());
    ASSERT_TRUE(session_->PumpUntil(
        [&] { return session_->establishedPath.has_value() || session_->failure.has_value(); },
        std::chrono::seconds(20)));
    ASSERT_TRUE(session_->establishedPath.has_value()) << session_->failure->second;
  }

  // A link's own environment over the test session's executor and settings, logging nothing.
  BrokerEnvironment SessionEnvironment() const {
    BrokerEnvironment env{.main = &session_->main,
                          .optionalSettings = &session_->settings,
                          .clock = &Platform::SystemClock::Shared(),
                          .pool = &WorkerPool::Shared(),
                          .log = [](std::string_view) {}};
    return env;
  }

  size_t Pictures(uint8_t monitor) { return session_->sinks.at(monitor)->Count(); }
  bool LogHas(const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : session_->LogLines())
      if (std::regex_search(line, re))
        return true;
    return false;
  }
  std::string LogText() {
    std::string out;
    for (const auto& line : session_->LogLines())
      out += line + "\n";
    return out;
  }

  std::string dataHome_;
  std::shared_ptr<StreamMachineShared> stream_;
  std::unique_ptr<LabWorld> world_;
  std::shared_ptr<TestSession> session_;
};

inline std::shared_ptr<StreamMachineShared> Machine(std::vector<std::string> fixtures,
                                                    uint16_t caps2 = 0x0001) {
  auto shared = std::make_shared<StreamMachineShared>();
  shared->options.monitors.clear();
  for (auto& f : fixtures)
    shared->options.monitors.push_back({f});
  shared->options.capabilities2 = caps2;
  return shared;
}

} // namespace Quorvane::Stream::Testing
