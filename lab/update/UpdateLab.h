#pragma once
// The update service and three witness stores on one lab HTTPS server: the check (an offer, 204,
// 500 or a malformed answer), a report recorder, the feed and the downloads (a tampered file on
// demand), and per store the signed release block, its signature and the component digest, each
// store able to leave a file out or serve another one.
//
// Threads: routes run on the server's thread; the setters are callable from any thread.

#include "lab/https/LabHttpsServer.h"
#include "lab/update/ReleaseSigner.h"
#include "platform/core/Mutex.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

class UpdateLab {
public:
  UpdateLab(LabHttpsServer& server, const ReleaseSigner& signer,
            std::string component = "client-linux", std::string token = "lab-token");
  // The service's routes ask `accepts` about the request's whole Authorization header (the
  // account service's own bearers, when it shares the server).
  UpdateLab(LabHttpsServer& server, const ReleaseSigner& signer, std::string component,
            std::function<bool(const std::string&)> accepts);

  std::string ServiceBase() const;               // https://127.0.0.1:<port>/updates
  std::vector<std::string> WitnessBases() const; // three stores under /witness<n>

  // Offers `version` with the release tarball (and a notes file) on the channel; signs the block.
  void Publish(const std::string& version, const std::string& tarball,
               const std::string& channel = "prod");
  void NoUpdate(); // the check answers 204
  void CheckAnswer(int status, std::string body);
  void TamperDownload(bool on); // flips one byte of the tarball as served
  // Store n (1..3) answers 404 for the file ("block", "sig" or "sha256"), or serves `body`.
  void WitnessMissing(int n, const std::string& file);
  void WitnessServe(int n, const std::string& file, std::string body);

  std::vector<std::string> Reports() const; // bodies of the reports received
  int Checks() const;

private:
  HttpsReply Route(const HttpsRequest& request);

  LabHttpsServer& server_;
  const ReleaseSigner& signer_;
  const std::string component_;
  const std::function<bool(const std::string&)> accepts_;
  mutable Platform::Mutex mutex_; // guards everything below
  std::optional<HttpsReply> check_ QV_GUARDED_BY(mutex_);
  std::map<std::string, std::string> files_ QV_GUARDED_BY(mutex_); // path -> body
  std::string tarballPath_ QV_GUARDED_BY(mutex_);
  bool tamper_ QV_GUARDED_BY(mutex_) = false;
  std::vector<std::string> reports_ QV_GUARDED_BY(mutex_);
  int checks_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Lab
