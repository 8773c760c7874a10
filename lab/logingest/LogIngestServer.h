#pragma once
// A stand-in for the log-ingest service and the update service's log-configuration endpoint, on
// loopback HTTPS with the lab certificate. Scriptable: each request takes the next scripted reply
// (status, Retry-After, a hang, a dropped connection); once the script runs out the default reply
// holds. It checks what it receives as the real service would (bearer token, content type, gzip,
// GELF lines) and records the decompressed lines. It is a pair of routes on an HTTPS server of its
// own (`quorvane-lab logingest`, the tests) or on a running lab's (`quorvane-lab up`, where the
// configuration answers under the update service's address and a file keeps the record).
//
// Threads: the routes run on the server's thread; everything else is callable from any thread.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

struct ScriptedReply {
  int status = 202;
  std::optional<std::string> retryAfter; // Retry-After header value
  std::string body;                      // for the configuration endpoint: the JSON answer
  int hangMs = 0;                        // hold the answer this long; -1: until the server stops
  bool dropConnection = false;           // close the connection without answering
  std::optional<std::string> location;   // Location header (redirects)

  static ScriptedReply Status(int status, std::optional<std::string> retryAfter = std::nullopt) {
    ScriptedReply r;
    r.status = status;
    r.retryAfter = std::move(retryAfter);
    return r;
  }
  static ScriptedReply Json(std::string body, int status = 200) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static ScriptedReply Hang(int ms, int status = 202) {
    ScriptedReply r;
    r.status = status;
    r.hangMs = ms;
    return r;
  }
  static ScriptedReply Redirect(int status, std::string location) {
    ScriptedReply r;
    r.status = status;
    r.location = std::move(location);
    return r;
  }
  static ScriptedReply Drop() {
    ScriptedReply r;
    r.dropConnection = true;
    return r;
  }
};

struct ReceivedRequest {
  std::string method, path;
  std::string authorization, contentType, contentEncoding, accept;
  size_t wireBytes = 0;
  size_t bodyBytes = 0;           // decompressed
  std::string gzipHeader;         // the first ten bytes of a gzip body, as hex
  std::vector<std::string> lines; // decompressed GELF lines, without line feeds
  int status = 0;                 // what the server answered (0: dropped or hung)
  double at = 0;                  // when it came, seconds since 1970
};

class LogIngestServer {
public:
  struct Options {
    std::filesystem::path certFile, keyFile;
    // Requests must carry "Bearer " + this token; anything else is answered 401.
    std::string token = "lab-token";
  };
  static constexpr const char* kIngestPath = "/api/v1/logs";
  static constexpr const char* kConfigPath = "/api/v1/log-config";

  // The routes on a running lab's server. `server` must outlive this object's routes (stop it
  // before this object goes).
  struct Mount {
    std::string ingestPath = kIngestPath;
    std::string configPath = kConfigPath; // the update service's base path + kConfigPath
    // Whether an Authorization header carries a bearer the lab's account service issued.
    std::function<bool(const std::string& authorization)> accepts;
    // Each request as it came, one JSON object a line, without its credential; its lines are then
    // kept there only. Empty: in memory only.
    std::filesystem::path recordFile;
  };

  explicit LogIngestServer(Options options); // a server of its own
  LogIngestServer(LabHttpsServer& server, Mount mount);
  ~LogIngestServer();
  LogIngestServer(const LogIngestServer&) = delete;
  LogIngestServer& operator=(const LogIngestServer&) = delete;

  // A server of its own listens on 127.0.0.1, port 0; on a mounted one both do nothing.
  bool Start(std::string* error);
  void Stop();
  int Port() const { return https_->Port(); }
  std::string BaseUrl() const { return https_->BaseUrl(); } // https://127.0.0.1:<port>
  std::string IngestUrl() const { return BaseUrl() + ingestPath_; }
  std::string ConfigUrl() const { return BaseUrl() + configPath_; }

  void ScriptIngest(std::vector<ScriptedReply> replies);
  void ScriptConfig(std::vector<ScriptedReply> replies);
  void SetDefaultConfig(ScriptedReply reply);

  std::vector<ReceivedRequest> IngestRequests() const;
  std::vector<ReceivedRequest> ConfigRequests() const;
  // Lines of the requests that were accepted (2xx), in arrival order.
  std::vector<std::string> AcceptedLines() const;
  bool WaitForAcceptedLines(size_t count, std::chrono::milliseconds limit) const;

  // A request as the record file keeps it: one JSON object (its GELF lines parsed where they
  // parse), never its credential.
  static std::string RecordLine(const ReceivedRequest& received, bool ingest, bool authorized);

private:
  void AddRoutes();
  HttpsReply Handle(const HttpsRequest& request, bool ingest); // on the server thread
  void Record(ReceivedRequest received, bool ingest, bool authorized);

  std::unique_ptr<LabHttpsServer> own_; // a server of its own, or none when mounted
  LabHttpsServer* https_;               // own_ or the lab's
  std::string ingestPath_, configPath_;
  std::function<bool(const std::string&)> accepts_;
  std::filesystem::path recordFile_;

  mutable Platform::Mutex mutex_; // leaf lock
  mutable Platform::CondVar changed_;
  std::deque<ScriptedReply> ingestScript_ QV_GUARDED_BY(mutex_);
  std::deque<ScriptedReply> configScript_ QV_GUARDED_BY(mutex_);
  ScriptedReply defaultConfig_ QV_GUARDED_BY(mutex_) = ScriptedReply::Json("{}");
  std::vector<ReceivedRequest> ingestRequests_ QV_GUARDED_BY(mutex_);
  std::vector<ReceivedRequest> configRequests_ QV_GUARDED_BY(mutex_);
};

// Lower-case hex of `bytes`.
std::string HexBytes(const std::string& bytes);

// `quorvane-lab log-ingest [--dir DIR] [--certs DIR] [--token TOKEN] [--config JSON]`: runs the
// service until interrupted, printing its address, the CA file and every received line. --certs
// names a lab's certificate folder (ca.pem, server.pem, server.key) to serve with.
int RunLogIngestCommand(int argc, char** argv);

} // namespace Quorvane::Lab
