#pragma once
// The client side of the update service: the check and its report, and the confirmation of an
// offer by three witness stores and the release signature.
//
// Threads: every member blocks its caller on network waits; UpdateController calls them on its
// worker queue, one at a time. The service keeps no state between calls.

#include "app/support/ReleaseSignature.h"
#include "base/LogSink.h"
#include "base/WipingAllocator.h"
#include "platform/http/HttpClient.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Support {

struct UpdateCheckOutcome {
  enum Kind { available, failed, none, notSignedIn } kind = none;
  std::string version;   // available
  std::string feedToken; // available
  std::string digest;    // available: release digest computed from the offer
  std::string reason;    // failed
};

struct WitnessVerdict {
  bool accepted = false;
  std::string digest; // accepted: the witnessed digest
  std::string reason; // refused
};

// What the build fixes (hosts, keys) and what the caller knows about this client.
struct UpdateServiceConfig {
  std::string serviceBase;               // "https://..." without a trailing slash
  std::vector<std::string> witnessBases; // three, in order
  std::vector<Bytes> releaseKeys;
  std::string component = "client-linux";
  std::string currentVersion; // the running build's version
  // Aborts the check, the witness fetches and the report from another thread; none: never.
  std::shared_ptr<Platform::HttpCancellation> cancellation{};
};

// What this build fixes: the update base, the three witness stores and the release keys.
UpdateServiceConfig BuiltInUpdateConfig(const std::string& currentVersion);
// The operating system's name and version for the check (PRETTY_NAME of /etc/os-release).
std::string OsBuild(const std::string& osReleasePath = "/etc/os-release");
std::string OsBuildFromText(const std::string& osRelease); // PRETTY_NAME, else NAME VERSION

struct CheckRequest {
  WipedString accessToken; // empty: nobody is signed in
  std::string channel;     // "dev", "beta" or "prod"
  std::string installId;
  std::string osBuild;
};

// Release versions read "YYYY-MM-DD-NNNN"; nothing else may reach a witness address.
bool IsReleaseVersion(std::string_view version);
// Canonical digest of an offer's "files" array; none when the list is unusable.
std::optional<std::string> ReleaseDigest(const std::string& version, const std::string& component,
                                         const nlohmann::json& files);
std::string HexSha256(std::string_view bytes);
// The digest a release block states for a component, or none.
std::optional<std::string> ReleaseBlockDigest(const std::string& component,
                                              const std::string& version, const std::string& block);
// Reads a check answer's body (status 200) the way RequestCheck does; exposed for the fuzzer.
UpdateCheckOutcome ParseCheckAnswer(const std::string& body, const UpdateServiceConfig& config,
                                    const Base::LogSink& log);

class UpdateService {
public:
  using Log = Base::LogSink;
  UpdateService(Platform::HttpClient& http, UpdateServiceConfig config, Log log);

  UpdateCheckOutcome RequestCheck(const CheckRequest& request);
  // Best effort: nothing is sent without a token or to an address that is not https.
  void SendReport(std::string_view accessToken, const std::string& from, const std::string& to,
                  const std::string& result, const std::string& detail);
  WitnessVerdict ConfirmWithWitnesses(const std::string& version, const std::string& channel,
                                      const std::string& digest);
  // The body of a 200 answer, or none.
  std::optional<std::string> FetchWitnessFile(const std::string& url);

  const UpdateServiceConfig& Config() const { return config_; }

private:
  bool EndpointUsable() const;

  Platform::HttpClient& http_;
  UpdateServiceConfig config_;
  Log log_;
};

} // namespace Quorvane::Support
