#pragma once
// The portal's kiosk API for the lab: pairing codes that an "administrator" (the test) claims or
// lets expire, the check-in with the device's sign-in options, name, exit password, branding and
// policies (or 401 "revoked" / "unknown"), and branding photos by digest. It checks what it
// receives as the real portal would: no token on pairing calls, the device's bearer token on the
// others, the Accept header, and exactly the four check-in keys. Hangs, drops and failures are
// scripted on the underlying server.
//
// Threads: handlers run on the HTTPS server's thread; every method is callable from any thread.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>

namespace Quorvane::Lab {

class LabPortal {
public:
  struct Device {
    std::string token;
    bool revoked = false;
    nlohmann::json answer = nlohmann::json::object(); // fields added to {"status":"enrolled"}
    std::vector<nlohmann::json> checkIns;             // request bodies received
  };

  explicit LabPortal(LabHttpsServer::Options options);
  bool Start(std::string* error);
  void Stop();
  std::string BaseUrl() const { return server_.BaseUrl(); }
  LabHttpsServer& Server() { return server_; }

  // Pairing: the last code handed out; claiming it issues a device token with this answer.
  std::string LastCode() const;
  std::string Claim(const std::string& code, nlohmann::json answer = nlohmann::json::object());
  void Expire(const std::string& code);
  // Devices by token.
  void SetAnswer(const std::string& token, nlohmann::json answer);
  void Revoke(const std::string& token);
  void Forget(const std::string& token); // the next check-ins answer 401 "unknown"
  Device DeviceFor(const std::string& token) const;
  // Photos served by digest (the bytes need not match: that is how a bad photo is made).
  void SetPhoto(const std::string& digest, std::string bytes);

private:
  HttpsReply Pair(const HttpsRequest& request);
  HttpsReply PairCheck(const HttpsRequest& request);
  HttpsReply CheckIn(const HttpsRequest& request);
  HttpsReply Photo(const HttpsRequest& request);

  LabHttpsServer server_;
  mutable Platform::Mutex mutex_; // guards the fields below; leaf lock
  enum class CodeState { kPending, kClaimed, kCollected, kExpired };
  struct Code {
    CodeState state = CodeState::kPending;
    std::string token;
  };
  std::map<std::string, Code> codes_ QV_GUARDED_BY(mutex_);
  std::string lastCode_ QV_GUARDED_BY(mutex_);
  std::map<std::string, Device> devices_ QV_GUARDED_BY(mutex_);
  std::map<std::string, std::string> photos_ QV_GUARDED_BY(mutex_);
  unsigned counter_ QV_GUARDED_BY(mutex_) = 0;
};

// Answers SNTP client requests (mode 3) on a UDP port with the local time plus an offset.
class SntpResponder {
public:
  explicit SntpResponder(double offsetSeconds = 0) : offset_(offsetSeconds) {}
  ~SntpResponder();
  bool Start(int port, std::string* error); // 127.0.0.1; port 0 picks one
  void Stop();
  int Port() const { return port_; }

private:
  double offset_;
  int fd_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

int RunPortalCommand(int argc, char** argv);

} // namespace Quorvane::Lab
