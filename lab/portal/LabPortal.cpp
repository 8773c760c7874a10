/*
 * Plays the kiosk portal over HTTPS and a time server over UDP. Pair creates a code, Claim turns a
 * pending code into a device with a token, PairCheck hands that token to the poller, and CheckIn
 * and Photo look the device up by it. Handlers and test-side methods share this state under
 * mutex_. SntpResponder runs its own thread, which Stop wakes through a pipe. RunPortalCommand
 * starts both with a fresh loopback certificate and waits for SIGINT or SIGTERM.
 */
#include "lab/portal/LabPortal.h"

#include "lab/pki/LabPki.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Lab {
namespace {

using nlohmann::json;

const char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

bool AcceptsJson(const HttpsRequest& request) {
  return request.Header("Accept") == std::optional<std::string>("application/json");
}

} // namespace

LabPortal::LabPortal(LabHttpsServer::Options options) : server_(std::move(options)) {
  // The handlers capture this, so the portal must stay at one address. The path without a trailing
  // slash creates codes; the prefix with it polls one.
  server_.Route("/api/kiosk/pair", [this](const HttpsRequest& r) { return Pair(r); });
  server_.RoutePrefix("/api/kiosk/pair/", [this](const HttpsRequest& r) { return PairCheck(r); });
  server_.Route("/api/kiosk/check-in", [this](const HttpsRequest& r) { return CheckIn(r); });
  server_.RoutePrefix("/api/kiosk/branding/photos/",
                      [this](const HttpsRequest& r) { return Photo(r); });
}

bool LabPortal::Start(std::string* error) {
  return server_.Start(error);
}
void LabPortal::Stop() {
  server_.Stop();
}

std::string LabPortal::LastCode() const {
  Platform::MutexLock lock(mutex_);
  return lastCode_;
}

std::string LabPortal::Claim(const std::string& code, json answer) {
  Platform::MutexLock lock(mutex_);
  auto it = codes_.find(code);
  // An unknown code, or one already claimed, collected or expired, gives an empty string, so a
  // second claim fails.
  if (it == codes_.end() || it->second.state != CodeState::kPending)
    return {};
  // counter_ is shared with Pair: after one pairing, the first claim gets a token starting with
  // "lab-device-2-".
  std::string token = "lab-device-" + std::to_string(++counter_) + "-" + code;
  it->second = {CodeState::kClaimed, token};
  devices_[token] = Device{token, false, std::move(answer), {}};
  return token;
}

void LabPortal::Expire(const std::string& code) {
  Platform::MutexLock lock(mutex_);
  codes_[code].state = CodeState::kExpired;
}

void LabPortal::SetAnswer(const std::string& token, json answer) {
  Platform::MutexLock lock(mutex_);
  // Indexing creates the device if the token is new, so a test can enrol one without pairing; such
  // an entry still needs its token field filled in.
  devices_[token].answer = std::move(answer);
  devices_[token].token = token;
}

void LabPortal::Revoke(const std::string& token) {
  Platform::MutexLock lock(mutex_);
  // The entry stays, so check-ins answer "revoked", whereas Forget removes it and they answer
  // "unknown".
  devices_[token].revoked = true;
}

void LabPortal::Forget(const std::string& token) {
  Platform::MutexLock lock(mutex_);
  devices_.erase(token);
}

LabPortal::Device LabPortal::DeviceFor(const std::string& token) const {
  Platform::MutexLock lock(mutex_);
  auto it = devices_.find(token);
  return it == devices_.end() ? Device{} : it->second;
}

void LabPortal::SetPhoto(const std::string& digest, std::string bytes) {
  Platform::MutexLock lock(mutex_);
  photos_[digest] = std::move(bytes);
}

HttpsReply LabPortal::Pair(const HttpsRequest& request) {
  if (request.method != "POST" || !AcceptsJson(request) || request.Header("Authorization") ||
      request.Header("Content-Type") != std::optional<std::string>("application/json"))
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  // With exceptions off, bad JSON parses to a discarded value, which fails the is_object test
  // below.
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object())
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  for (const char* key : {"hostname", "platform", "osVersion", "appVersion"})
    if (!body.contains(key) || !body[key].is_string())
      return HttpsReply::Json(400, R"({"error":"bad_request"})");
  Platform::MutexLock lock(mutex_);
  std::string code;
  // For counter_ 1 the seed is 2654435761, seed >> 16 is 40503, and 40503 % 32 is 23, which picks
  // Z. The - 1 leaves out the string's terminating zero. Codes depend only on counter_, so the
  // sequence repeats from run to run.
  unsigned seed = ++counter_ * 2654435761u;
  for (int i = 0; i < 8; ++i, seed = seed * 1103515245u + 12345u)
    code.push_back(kCodeAlphabet[(seed >> 16) % (sizeof kCodeAlphabet - 1)]);
  codes_[code] = Code{};
  lastCode_ = code;
  return HttpsReply::Json(200, json{{"pairingCode", code}, {"expiresInSeconds", 900}}.dump());
}

HttpsReply LabPortal::PairCheck(const HttpsRequest& request) {
  if (request.method != "GET" || !AcceptsJson(request) || request.Header("Authorization"))
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  std::string code = request.path.substr(std::strlen("/api/kiosk/pair/"));
  Platform::MutexLock lock(mutex_);
  auto it = codes_.find(code);
  if (it == codes_.end())
    return HttpsReply::Json(404, R"({"error":"not_found"})");
  switch (it->second.state) {
  case CodeState::kPending:
    return HttpsReply::Json(202, R"({"status":"waiting"})");
  case CodeState::kExpired:
    return HttpsReply::Json(410, R"({"error":"expired"})");
  case CodeState::kCollected:
    return HttpsReply::Json(409, R"({"error":"claimed"})");
  case CodeState::kClaimed:
    // The state moves on under the lock, so one poll gets the token and later ones get 409.
    it->second.state = CodeState::kCollected;
    return HttpsReply::Json(200, json{{"deviceToken", it->second.token}}.dump());
  }
  return HttpsReply::Status(500);
}

HttpsReply LabPortal::CheckIn(const HttpsRequest& request) {
  if (request.method != "POST" || !AcceptsJson(request))
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  auto authorization = request.Header("Authorization").value_or("");
  if (authorization.rfind("Bearer ", 0) != 0)
    return HttpsReply::Json(401, R"({"status":"unknown"})");
  std::string token = authorization.substr(7);
  auto body = json::parse(request.body, nullptr, false);
  // Four entries with all four named keys present leave no room for an extra key. The result is
  // used after the token checks, so an unknown or revoked device gets its 401 even with a bad
  // body.
  bool exactKeys = body.is_object() && body.size() == 4;
  for (const char* key : {"appVersion", "powerLocal", "powerError", "osUpdates"})
    exactKeys = exactKeys && body.contains(key);
  Platform::MutexLock lock(mutex_);
  auto it = devices_.find(token);
  if (it == devices_.end())
    return HttpsReply::Json(401, R"({"status":"unknown"})");
  if (it->second.revoked)
    return HttpsReply::Json(401, R"({"status":"revoked"})");
  if (!exactKeys)
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  it->second.checkIns.push_back(body);
  json answer = it->second.answer;
  // Set last and on a copy, so a "status" in the scripted answer cannot replace it. The answer
  // must be an object or null, as other JSON types throw here.
  answer["status"] = "enrolled";
  return HttpsReply::Json(200, answer.dump());
}

HttpsReply LabPortal::Photo(const HttpsRequest& request) {
  if (request.method != "GET" || request.Header("Accept") != std::optional<std::string>("*/*"))
    return HttpsReply::Json(400, R"({"error":"bad_request"})");
  auto authorization = request.Header("Authorization").value_or("");
  Platform::MutexLock lock(mutex_);
  auto device = devices_.find(authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7)
                                                                     : std::string());
  // A revoked device gets "unknown" here too, unlike in CheckIn.
  if (device == devices_.end() || device->second.revoked)
    return HttpsReply::Json(401, R"({"status":"unknown"})");
  auto photo = photos_.find(request.path.substr(std::strlen("/api/kiosk/branding/photos/")));
  if (photo == photos_.end())
    return HttpsReply::Status(404);
  HttpsReply reply = HttpsReply::Json(200, photo->second);
  reply.contentType = "image/jpeg";
  return reply;
}

// ---- SNTP ----

SntpResponder::~SntpResponder() {
  Stop();
}

bool SntpResponder::Start(int port, std::string* error) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // The message is built before Stop, whose close calls could change errno.
    if (error)
      *error = std::string("sntp: ") + std::strerror(errno);
    Stop();
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      // Only Stop writes to the pipe. It is checked before the socket, so waiting requests do not
      // delay the exit.
      if (fds[1].revents)
        return;
      unsigned char packet[512];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n =
          recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 48 || (packet[0] & 7) != 3)
        continue;
      auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 offset_ + 2208988800.0; // NTP era 0 starts in 1900
      // The high 32 bits hold seconds and the low 32 the fraction: half a second becomes
      // 0x80000000. The shift drops seconds bits above 32, so the value wraps as NTP eras do.
      uint64_t stamp = uint64_t(now) << 32 | uint64_t((now - std::floor(now)) * 4294967296.0);
      unsigned char reply[48] = {};
      // A version 4 request byte 0x23 gives 0x20 | 4 = 0x24.
      reply[0] = (packet[0] & 0x38) | 4; // same version, server mode, no leap warning
      reply[1] = 1;                      // stratum 1
      reply[2] = packet[2];
      reply[3] = 0xec; // precision about a microsecond
      std::memcpy(reply + 12, "LAB\0", 4);
      std::memcpy(reply + 24, packet + 40, 8); // originate = client's transmit
      // One stamp fills all three fields, big-endian, so the client sees zero processing time on
      // the server.
      for (int field : {16, 32, 40})           // reference, receive, transmit
        for (int i = 0; i < 8; ++i)
          reply[field + i] = uint8_t(stamp >> (56 - 8 * i));
      sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  });
  return true;
}

void SntpResponder::Stop() {
  // The byte ends the poll, and the join comes before the closes so the thread never uses a closed
  // descriptor. Closed descriptors become -1, which makes a second Stop harmless.
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

int RunPortalCommand(int argc, char** argv) {
  std::filesystem::path dir;
  int sntpPort = 123;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--sntp-port" && i + 1 < argc)
      sntpPort = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: portal [--dir DIR] [--sntp-port PORT]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    // mkdtemp replaces the X characters in place, so dir is taken from tmpl afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-lab-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      return 1;
    dir = tmpl;
  }
  auto files = MakeLoopbackPki().WriteFiles(dir);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the signal mask, so blocking has to precede both Start calls; otherwise a
  // signal could end the process on another thread instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  LabPortal portal({files.serverPem, files.serverKeyPem});
  SntpResponder sntp;
  std::string error;
  if (!portal.Start(&error) || !sntp.Start(sntpPort, &error)) {
    std::fprintf(stderr, "portal: %s\n", error.c_str());
    return 1;
  }
  std::printf("portal %s (CA %s); SNTP on 127.0.0.1:%d\n", portal.BaseUrl().c_str(),
              files.caPem.c_str(), sntp.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}

} // namespace Quorvane::Lab
