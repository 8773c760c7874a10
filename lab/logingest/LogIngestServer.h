#pragma once
// A stand-in for the log-ingest service and the update service's log-configuration endpoint, on
// loopback HTTPS with the lab certificate. Scriptable: each request takes the next scripted reply
// (status, Retry-After, a hang, a dropped connection); once the script runs out the default reply
// holds. It checks what it receives as the real service would (bearer token, content type, gzip,
// GELF lines) and records the decompressed lines. It is a pair of routes on the lab's HTTPS server.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <deque>
#include <filesystem>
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
  std::vector<std::string> lines; // decompressed GELF lines, without line feeds
  int status = 0;                 // what the server answered (0: dropped or hung)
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

  explicit LogIngestServer(Options options);
  ~LogIngestServer();

  bool Start(std::string* error); // listens on 127.0.0.1, port 0
  void Stop();
  int Port() const { return https_.Port(); }
  std::string BaseUrl() const { return https_.BaseUrl(); } // https://127.0.0.1:<port>
  std::string IngestUrl() const { return BaseUrl() + kIngestPath; }

  void ScriptIngest(std::vector<ScriptedReply> replies);
  void ScriptConfig(std::vector<ScriptedReply> replies);
  void SetDefaultConfig(ScriptedReply reply);

  std::vector<ReceivedRequest> IngestRequests() const;
  std::vector<ReceivedRequest> ConfigRequests() const;
  // Lines of the requests that were accepted (2xx), in arrival order.
  std::vector<std::string> AcceptedLines() const;
  bool WaitForAcceptedLines(size_t count, std::chrono::milliseconds limit) const;

  // Decompresses one gzip member; none when it is not a whole, valid member.
  static std::optional<std::string> Gunzip(const std::string& bytes);

private:
  HttpsReply Handle(const HttpsRequest& request, bool ingest); // on the server thread
  void Record(ReceivedRequest received, bool ingest);

  Options options_;
  LabHttpsServer https_;

  mutable Platform::Mutex mutex_; // leaf lock
  mutable Platform::CondVar changed_;
  std::deque<ScriptedReply> ingestScript_ QV_GUARDED_BY(mutex_);
  std::deque<ScriptedReply> configScript_ QV_GUARDED_BY(mutex_);
  ScriptedReply defaultConfig_ QV_GUARDED_BY(mutex_) = ScriptedReply::Json("{}");
  std::vector<ReceivedRequest> ingestRequests_ QV_GUARDED_BY(mutex_);
  std::vector<ReceivedRequest> configRequests_ QV_GUARDED_BY(mutex_);
};

// `quorvane-lab log-ingest [--dir DIR] [--certs DIR] [--token TOKEN] [--config JSON]`: runs the
// service until interrupted, printing its address, the CA file and every received line. --certs
// names a lab's certificate folder (ca.pem, server.pem, server.key) to serve with.
int RunLogIngestCommand(int argc, char** argv);

} // namespace Quorvane::Lab
