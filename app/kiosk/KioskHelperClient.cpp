/*
 * Sends one JSON request to the helper over a unix socket and turns the reply into a status
 * record. SendSync does the blocking exchange: connect, check the peer's user, write one frame,
 * read one frame, all against a single deadline. AsyncHelperChannel runs it on a detached thread
 * and posts the answer to the main executor. The request threads share a mutex-guarded link with
 * the channel, and the channel's destructor clears it so that late answers are dropped.
 * FetchKioskHelperStatus and ReportKioskSession work through the HelperChannel interface.
 */
#include "app/kiosk/KioskHelperClient.h"

#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/PeerCredentials.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

namespace Quorvane::Kiosk {

namespace Ipc = Platform::Ipc;
using namespace std::chrono;

namespace {

// Closes the socket on each of SendSync's many return paths; copying is off so that no descriptor
// is closed twice.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

private:
  int fd_;
};

// From Connect, kReply means only that the connection stands.
enum class Outcome { kReply, kTimeout, kNoAnswer };

// Connects with the whole time-out as the send time-out (a unix connect waits on a full backlog
// for at most that long).
Outcome Connect(int fd, const std::string& path, milliseconds limit) {
  sockaddr_un address{};
  // The terminating zero must fit as well, since the copy below takes size + 1 bytes: with Linux's
  // 108-byte field a path of 107 characters passes and one of 108 does not.
  if (path.size() >= sizeof address.sun_path)
    return Outcome::kNoAnswer;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  timeval tv{};
  // For example, 2900 ms becomes 2 s and 900000 µs.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return Outcome::kReply;
  // A unix connect that runs out of its send time-out reports EAGAIN; a missing socket or a
  // refused connection fails at once and counts as no answer.
  return errno == EAGAIN || errno == EINPROGRESS ? Outcome::kTimeout : Outcome::kNoAnswer;
}

// Accepts true and the number 1 (also 1.0). A missing key, null, 2 or the string "1" reads as
// false.
bool ReadsTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end())
    return false;
  if (it->is_boolean())
    return it->get<bool>();
  return it->is_number() && it->get<double>() == 1.0;
}

// The sign-in policy of a terminal whose helper named none.
Json DefaultSignInPolicy() {
  return Json{{"microsoft", true}, {"email", false}, {"extraHosts", Json::array()}};
}

} // namespace

bool KioskHelperClient::Installed() const {
  // With the error_code overload a path that cannot be examined does not throw; it counts as
  // absent and the next one is tried.
  std::error_code error;
  for (const auto& path : options_.unitPaths)
    if (std::filesystem::exists(path, error))
      return true;
  return false;
}

void KioskHelperClient::Log(const std::string& line) const {
  if (options_.log)
    options_.log(line, CSLevel::warning);
}

std::optional<Json> KioskHelperClient::SendSync(const Json& request, double timeoutSeconds) const {
  if (!Installed())
    return std::nullopt;
  // Tried before connecting: a request that cannot be framed gives nothing, and no log line.
  if (!Ipc::EncodeFrame(request))
    return std::nullopt;
  std::string name = "?";
  // Just the command name goes into the log lines, as other members can be passwords. A request
  // without a string "cmd" is logged as "?".
  if (auto it = request.find("cmd"); request.is_object() && it != request.end() && it->is_string())
    name = it->get<std::string>();
  // Written as a negation so that NaN is caught too; zero, negative and infinite values also fall
  // back to 5 seconds.
  if (!(timeoutSeconds > 0) || !std::isfinite(timeoutSeconds))
    timeoutSeconds = kShortHelperTimeout;
  auto limit = duration_cast<milliseconds>(duration<double>(timeoutSeconds));
  // One deadline covers the whole exchange: if connecting takes 1.2 of 5 seconds, writing and
  // reading share the remaining 3.8. The steady clock keeps changes of the wall clock out of it.
  auto deadline = steady_clock::now() + limit;
  auto left = [&] {
    return std::max(milliseconds(0), duration_cast<milliseconds>(deadline - steady_clock::now()));
  };
  auto timedOut = [&] {
    Log("[Kiosk] helper did not answer " + name + " within " +
        std::to_string(static_cast<long long>(timeoutSeconds)) + "s");
    return std::nullopt;
  };
  auto noAnswer = [&] {
    Log("[Kiosk] helper gave no answer to " + name);
    return std::nullopt;
  };

  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0)
    return noAnswer();
  switch (Connect(fd.Get(), options_.socketPath, limit)) {
  case Outcome::kTimeout:
    return timedOut();
  case Outcome::kNoAnswer:
    return noAnswer();
  case Outcome::kReply:
    break;
  }
  // The request carries passwords and tokens: it goes only to a server run by the expected user.
  Ipc::PeerIdentity peer;
  if (!Ipc::ReadPeerIdentity(fd.Get(), &peer) || peer.uid != options_.serverUid)
    return noAnswer();
  switch (Ipc::WriteFrame(fd.Get(), request, left())) {
  case Ipc::IoResult::kOk:
    break;
  case Ipc::IoResult::kTimeout:
    return timedOut();
  default:
    return noAnswer();
  }
  Ipc::FrameDecoder decoder;
  Json reply;
  switch (Ipc::ReadFrame(fd.Get(), decoder, &reply, left())) {
  case Ipc::IoResult::kOk:
    return reply;
  case Ipc::IoResult::kTimeout:
    return timedOut();
  default:
    return noAnswer();
  }
}

// Missing or wrongly typed members keep their defaults. A signIn object is taken whole, not merged
// with the default policy, so members it lacks stay missing.
std::optional<KioskHelperStatus> ParseHelperStatus(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object() || !ReadsTrue(*reply, "ok"))
    return std::nullopt;
  KioskHelperStatus status;
  status.enrolled = ReadsTrue(*reply, "enrolled");
  status.provisioned = ReadsTrue(*reply, "provisioned");
  status.kioskSession = ReadsTrue(*reply, "kioskSession");
  status.maintenance = ReadsTrue(*reply, "maintenance");
  if (auto it = reply->find("error"); it != reply->end() && it->is_string())
    status.error = it->get<std::string>();
  if (auto it = reply->find("signIn"); it != reply->end() && it->is_object())
    status.signIn = *it;
  else
    status.signIn = DefaultSignInPolicy();
  if (auto it = reply->find("terminalName"); it != reply->end() && it->is_string())
    status.terminalName = it->get<std::string>();
  return status;
}

std::optional<KioskHelperStatus> RefusedCallerStatus(const std::optional<Json>& reply) {
  constexpr const char* kRefused = "not_permitted";
  // The object check must come first, because value() throws on other types. Only JSON false
  // passes: a missing "ok" becomes null, and the number 0 is not equal to false.
  if (!reply || !reply->is_object() || reply->value("ok", Json()) != Json(false))
    return std::nullopt;
  auto error = reply->find("error");
  if (error == reply->end() || *error != kRefused)
    return std::nullopt;
  KioskHelperStatus status;
  status.error = kRefused;
  status.signIn = DefaultSignInPolicy();
  return status;
}

Json SessionReport(bool live, bool signedIn) {
  return Json{{"cmd", "session.report"}, {"live", live}, {"signedIn", signedIn}};
}

void FetchKioskHelperStatus(HelperChannel& helper,
                            std::function<void(std::optional<KioskHelperStatus>)> done) {
  helper.Send(Json{{"cmd", "status"}}, kShortHelperTimeout,
              [done = std::move(done)](std::optional<Json> reply) {
                auto status = ParseHelperStatus(reply);
                done(status ? std::move(status) : RefusedCallerStatus(reply));
              });
}

void ReportKioskSession(HelperChannel& helper, bool live, bool signedIn) {
  helper.Send(SessionReport(live, signedIn), kShortHelperTimeout, [](std::optional<Json>) {});
}

AsyncHelperChannel::AsyncHelperChannel(std::shared_ptr<const KioskHelperClient> client,
                                       Platform::MainExecutor& main)
    : client_(std::move(client)) {
  link_->main = &main;
}

// Waits at most for a thread that is posting at this moment, not for requests still under way;
// those find no executor afterwards.
AsyncHelperChannel::~AsyncHelperChannel() {
  Platform::MutexLock lock(link_->mutex);
  link_->main = nullptr;
}

void AsyncHelperChannel::Send(Json request, double timeoutSeconds, Done done) {
  // The thread captures shared pointers and not the channel itself, so client and link stay valid
  // when the channel goes first.
  std::thread([client = client_, link = link_, request = std::move(request), timeoutSeconds,
               done = std::move(done)]() mutable {
    auto reply = client->SendSync(request, timeoutSeconds);
    // Posting under the lock: the executor outlives the channel, which clears it under the lock.
    Platform::MutexLock lock(link->mutex);
    if (!link->main)
      return;
    link->main->Post([link, done = std::move(done), reply = std::move(reply)]() mutable {
      {
        // The channel can go between the posting and this run, so the link is checked again. The
        // lock is released before done runs, because done may destroy the channel, whose
        // destructor takes the same mutex.
        Platform::MutexLock lock(link->mutex);
        if (!link->main)
          return;
      }
      done(std::move(reply));
    });
  }).detach();
}

} // namespace Quorvane::Kiosk
