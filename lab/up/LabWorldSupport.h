#pragma once
// The diagnostics and update services beside `quorvane-lab up`'s account service, on its HTTPS
// server: a health page, the download host's endpoint list naming the lab's own services (the
// account service, the rendezvous' health page, a relay echo responder and the world's STUN
// server), the update service and its three witness stores, which take the account service's
// bearers as the real update service takes a signed-in user's, the log-ingest service and the
// update service's log configuration (the same bearers), and support's replies to the user's
// reports on request.
//
// Threads: Start on the caller's; the routes run on the server's thread.

#include "lab/accounts/LabAccounts.h"
#include "lab/logingest/LogIngestServer.h"
#include "lab/relayecho/RelayEchoResponder.h"
#include "lab/support/LabSupportPortal.h"
#include "lab/update/ReleaseSigner.h"
#include "lab/update/UpdateLab.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Lab {

class LabWorldSupport {
public:
  static constexpr const char* kHealthPath = "/health";
  static constexpr const char* kEndpointListPath = "/diagnostics/endpoints.json";

  // The control route a person or a test answers the user's newest report with (as support
  // staff would): POST {"body", "reference"?}; 404 when there is no such report.
  static constexpr const char* kSupportReplyPath = "/lab/support/reply";
  // The control route a person or a test publishes a release with, as the maker's release
  // pipeline would (signed with the build's lab release key, on the three witness stores, in
  // the feed): POST {"version", "archive": base64 of the release's .tar.gz, "tamper"?: true to
  // serve the archive with one byte flipped}.
  static constexpr const char* kUpdatePublishPath = "/lab/updates/publish";
  // The control route a person or a test sets the log services' answers with, as the service's
  // operators would: POST {"config"?: the log configuration's answer from now on (an object),
  // "ingest"?: the ingest's next answers, each {"status", "retryAfter"?: text}}.
  static constexpr const char* kLogScriptPath = "/lab/logs";

  // `rendezvousUrl` (wss://host:port/) and `stunEndpoint` (host:port) are the world's; `portal`
  // the account service's support routes; `dir` the lab's folder, where the ingest keeps its
  // record (ingest.jsonl).
  static std::unique_ptr<LabWorldSupport>
  Start(LabAccounts& accounts, LabSupportPortal& portal, const std::string& rendezvousUrl,
        const std::string& stunEndpoint, const std::filesystem::path& dir, std::string* error);
  ~LabWorldSupport();

  // The config with where these services are: "diagnosticsList", "updates" {"base",
  // "witnesses"} and "logs" {"ingest", "config", "record"}.
  std::string AddToConfig(const std::string& configJson) const;
  UpdateLab& Updates() { return *updates_; }
  LogIngestServer& Logs() { return *logs_; }
  const std::filesystem::path& LogRecord() const { return logRecord_; }

private:
  LabWorldSupport() = default;

  std::string origin_;
  RelayEchoResponder relayEcho_;
  std::unique_ptr<ReleaseSigner> signer_; // outlives the update service, which signs with it
  std::unique_ptr<UpdateLab> updates_;
  std::unique_ptr<LogIngestServer> logs_;
  std::filesystem::path logRecord_;
};

// https://host:port/health for wss://host:port/...; empty when the address has no authority.
std::string RendezvousHealthUrl(const std::string& rendezvousUrl);

} // namespace Quorvane::Lab
