/*
 * Wires one RemoteLog to members the test can reach, so that time, settings, token and HTTP
 * answers are in the test's hands. A test calls Start, feeds messages through Add, drives the
 * clock and the queue itself, then reads what was posted with PostedBatches and what was reported
 * locally with Debug.
 */
#pragma once
// A remote log over fakes: fake clock, in-memory settings, route-table HTTP, a manual queue, a
// seeded random source and a temporary spool folder.

#include "app/logging/Gzip.h"
#include "app/logging/RemoteLog.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <random>

namespace Quorvane::Logging::Testing {

class FixedUpdateInfo final : public UpdateServiceInfo {
public:
  std::string base = "https://127.0.0.1:9/update";
  std::string ServiceBase() override { return base; }
  std::string InstallId() override { return "0b9c3c1e-6c2b-4f5e-9a0e-0d3f2c1b4a59"; }
};

struct RemoteLogRig {
  static constexpr const char* kEndpoint = "https://127.0.0.1:9/api/v1/logs";

  // With realHttp given, the log sends through that client, so PostedBatches, which reads the
  // fake, sees none of its requests.
  explicit RemoteLogRig(Platform::HttpClient* realHttp = nullptr) {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string; each rig gets a folder of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-remotelog-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    RemoteLog::Environment env{.clock = &clock,
                               .settings = &settings,
                               .http = realHttp ? realHttp : &http,
                               .queue = &queue,
                               .update = &update,
                               .spoolDirectory = dir / "Spool",
                               .uniform =
                                   [this](double a, double b) {
                                     return std::uniform_real_distribution<double>(a, b)(random);
                                   },
                               .debugLocal =
                                   [this](std::string_view m) {
                                     std::lock_guard<std::mutex> lock(debugMutex);
                                     debug.emplace_back(m);
                                   },
                               .deviceName = [] { return std::string("lab-host"); },
                               .processId = 4711};
    log = std::make_unique<RemoteLog>(std::move(env));
  }
  ~RemoteLogRig() {
    // The log goes first because it works in the spool folder and holds pointers to the other
    // members; waiting for member destruction would be too late, as that runs after this body.
    log.reset();
    std::filesystem::remove_all(dir);
  }

  void Start(std::optional<std::string> endpoint = std::string(kEndpoint)) {
    log->Start(endpoint, [this]() -> std::optional<WipedString> {
      // The token is read at each call, so a test can change or clear it after Start.
      if (!token)
        return std::nullopt;
      return WipedString(*token);
    });
  }
  void Add(const std::string& message, CSLevel level = CSLevel::info, bool verbose = false) {
    // Messages carry the fake clock's time, so a test sets their timestamps by moving the clock.
    log->Enqueue(message, level, verbose, clock.WallSeconds());
  }
  std::vector<std::string> Debug() {
    std::lock_guard<std::mutex> lock(debugMutex);
    return debug;
  }
  // Every request body that reached the fake, decompressed and cut into parsed lines.
  std::vector<std::vector<nlohmann::json>> PostedBatches() const;
  static std::vector<nlohmann::json> ParseLines(const std::string& body);

  std::filesystem::path dir;
  Platform::FakeClock clock{1767225600.0};
  Platform::MemorySettings settings;
  Platform::FakeHttpClient http;
  Platform::ManualSerialQueue queue;
  FixedUpdateInfo update;
  std::mt19937_64 random{42};
  std::optional<std::string> token = std::string("user-token");
  std::mutex debugMutex;
  std::vector<std::string> debug;
  std::unique_ptr<RemoteLog> log;
};

// What a body marked gzip that is not one reads as, so that the check on its lines fails.
inline constexpr const char* kNotGzip = "(not a whole gzip member)";

} // namespace Quorvane::Logging::Testing
