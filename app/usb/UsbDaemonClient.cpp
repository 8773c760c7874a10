/*
 * Runs requests to the USB daemon over one unix socket on a single worker thread. Public calls
 * become tasks: Post queues them and wakes Loop, which runs them in order and polls the socket
 * only after a pass that found none. Request hands Exchange to that thread; Exchange connects when
 * needed, sends one frame and reads one reply. connFd_, decoder_ and serving_ carry no lock
 * because they belong to the worker, while mutex_ covers the queue and the quit flag. A caller may
 * give up waiting while its task still runs, so what the two share lives behind shared_ptr.
 */
#include "app/usb/UsbDaemonClient.h"
#include "platform/core/JsonText.h"

#include "platform/ipc/PeerCredentials.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Clock = std::chrono::steady_clock;
using Platform::Ipc::IoResult;

// Clamped at zero because poll takes a negative timeout as wait forever; a deadline already passed
// must give an immediate check instead.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Writes the frame; the first part carries the descriptor when there is one.
bool SendFrame(int sock, const std::string& frame, int fd, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < frame.size()) {
    pollfd p{sock, POLLOUT, 0};
    if (poll(&p, 1, int(Left(deadline).count())) <= 0)
      return false;
    ssize_t n;
    // The descriptor goes with the first bytes only. If sendmsg takes 60 of 100 bytes, sent
    // becomes 60 and the last 40 go through plain send; attaching it again would hand the peer a
    // second copy.
    if (sent == 0 && fd >= 0) {
      iovec iov{const_cast<char*>(frame.data()), frame.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
      n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      n = send(sock, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Nothing was taken, so sent is unchanged: a first part that hit EAGAIN goes back through
    // sendmsg with its descriptor.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return false;
    sent += size_t(n);
  }
  return true;
}

std::string Describe(const nlohmann::json& reply) {
  return Platform::JsonText(reply);
}

} // namespace

// Each field is taken only when it has the expected type and otherwise keeps its default, so a
// missing or mistyped ok reads as a refusal.
UsbServeResult ServeResultFromReply(const nlohmann::json& reply) {
  UsbServeResult r;
  if (!reply.is_object())
    return r;
  if (auto it = reply.find("ok"); it != reply.end() && it->is_boolean())
    r.ok = it->get<bool>();
  if (auto it = reply.find("code"); it != reply.end() && it->is_number_integer())
    r.code = it->get<int64_t>();
  if (auto it = reply.find("error"); it != reply.end() && it->is_string())
    r.error = it->get<std::string>();
  if (auto it = reply.find("served"); it != reply.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string())
        r.served.push_back(id.get<std::string>());
  if (auto it = reply.find("refused"); it != reply.end() && it->is_array())
    for (const auto& entry : *it) {
      if (!entry.is_object())
        continue;
      auto id = entry.find("id");
      if (id == entry.end() || !id->is_string())
        continue;
      auto reason = entry.find("reason");
      r.refused.emplace_back(id->get<std::string>(), reason != entry.end() && reason->is_string()
                                                         ? reason->get<std::string>()
                                                         : std::string());
    }
  r.busy = r.code == 3 || r.error == "busy";
  return r;
}

DeviceListResult DevicesFromReply(const nlohmann::json& reply) {
  auto it = reply.find("devices");
  if (it == reply.end()) {
    DeviceListResult r;
    r.error = "no device list in the reply";
    return r;
  }
  return DecodeDeviceList(*it);
}

UsbDaemonClient::UsbDaemonClient(Options options, std::function<void()> onServeLost)
    : options_(std::move(options)), onServeLost_(std::move(onServeLost)) {
  // The eventfd must exist before the thread starts, since Loop polls it. Its counter keeps a wake
  // that is written before the poll begins.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "qv-usb-daemon");
    Loop();
  });
}

UsbDaemonClient::~UsbDaemonClient() {
  {
    // Work already queued still runs: Loop leaves only after a pass that finds quit_ set and no
    // tasks. The join comes before wakeFd_ is closed because the loop uses it until then.
    Platform::MutexLock lock(mutex_);
    quit_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
}

void UsbDaemonClient::Log(std::string_view line, std::optional<CSLevel> level) const {
  options_.log(line, level);
}

void UsbDaemonClient::Post(Task task) {
  {
    Platform::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

// False means the task did not finish in time, not that it was cancelled: it still runs later, so
// it may touch only what outlives this call. On the worker thread itself the wait would block the
// very task it waits for.
bool UsbDaemonClient::RunAndWait(Task task, std::chrono::milliseconds limit) {
  struct Done {
    Platform::Mutex m;
    Platform::CondVar cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  Post([done, task = std::move(task)] {
    task();
    Platform::MutexLock lock(done->m);
    done->done = true;
    done->cv.NotifyAll();
  });
  Platform::MutexLock lock(done->m);
  return done->cv.WaitFor(lock, limit, [&] { return done->done; });
}

void UsbDaemonClient::Loop() {
  for (;;) {
    std::deque<Task> tasks;
    bool quit;
    {
      Platform::MutexLock lock(mutex_);
      // The batch is taken under the lock and run outside it, so callers can Post while a slow
      // exchange is under way.
      tasks.swap(tasks_);
      quit = quit_;
    }
    for (auto& task : tasks)
      task();
    if (quit && tasks.empty())
      break;
    if (!tasks.empty())
      continue;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {connFd_, POLLIN, 0}};
    int n = poll(fds, connFd_ >= 0 ? 2 : 1, -1);
    if (n <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    if (connFd_ >= 0 && fds[1].revents) {
      // Nothing is owed while idle: readable means the daemon went away (or spoke out of turn).
      char scratch[512];
      ssize_t r = recv(connFd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
        DropConnection(false);
    }
  }
  // Closing on quit skips DropConnection, so destroying a client that is serving does not call
  // onServeLost_.
  if (connFd_ >= 0)
    ::close(connFd_);
  connFd_ = -1;
}

bool UsbDaemonClient::ConnectLocked(std::string* why) {
  if (connFd_ >= 0)
    return true;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero: with 108 bytes on Linux, the longest usable path
  // is 107.
  if (fd < 0 || options_.socketPath.size() >= sizeof addr.sun_path) {
    *why = "cannot open a socket to " + options_.socketPath;
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *why = "connect " + options_.socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The peer is checked before connFd_ is set, so no request or descriptor is sent to a socket
  // served by another uid.
  Platform::Ipc::PeerIdentity peer;
  if (!Platform::Ipc::ReadPeerIdentity(fd, &peer) || peer.uid != options_.requiredUid) {
    *why = "the socket " + options_.socketPath + " is not served by uid " +
           std::to_string(options_.requiredUid) + " (peer uid " + std::to_string(peer.uid) +
           "); refusing it";
    ::close(fd);
    return false;
  }
  connFd_ = fd;
  // Bytes left over from the previous connection would otherwise be parsed as the start of this
  // one's first reply.
  decoder_ = Platform::Ipc::FrameDecoder();
  return true;
}

void UsbDaemonClient::DropConnection(bool invalidated) {
  Log(std::string("[USB] daemon connection ") + (invalidated ? "invalidated" : "interrupted"),
      CSLevel::warning);
  if (connFd_ >= 0)
    ::close(connFd_);
  connFd_ = -1;
  // serving_ is cleared before the callback, so one session is reported lost at most once; a drop
  // with no session is only logged.
  if (serving_) {
    serving_ = false;
    if (onServeLost_)
      onServeLost_();
  }
}

std::optional<nlohmann::json> UsbDaemonClient::Exchange(const nlohmann::json& message, int fd,
                                                        Clock::time_point deadline,
                                                        std::string* why) {
  if (!ConnectLocked(why))
    return std::nullopt;
  auto frame = Platform::Ipc::EncodeFrame(message);
  if (!frame) {
    *why = "request too large";
    return std::nullopt;
  }
  if (!SendFrame(connFd_, *frame, fd, deadline)) {
    *why = "send failed";
    DropConnection(false);
    return std::nullopt;
  }
  nlohmann::json reply;
  // The deadline was set by the caller, so time spent queued, connecting and sending shortens the
  // wait for the reply.
  IoResult io = Platform::Ipc::ReadFrame(connFd_, decoder_, &reply, Left(deadline));
  if (io == IoResult::kOk)
    return reply;
  *why = io == IoResult::kTimeout ? "no reply" : "connection lost";
  // A late or broken reply would be read as the answer to the next request: start afresh.
  DropConnection(io != IoResult::kTimeout && io != IoResult::kClosed);
  return std::nullopt;
}

std::optional<nlohmann::json> UsbDaemonClient::Request(const nlohmann::json& message, int fd,
                                                       ReplyHook onLoopThread) {
  struct Box {
    std::optional<nlohmann::json> reply;
    std::string why;
  };
  auto box = std::make_shared<Box>();
  auto deadline = Clock::now() + options_.requestLimit;
  // The duplicate is made on the caller's thread, so the caller may close its own descriptor once
  // this returns, even after a timeout with the task still queued. The task closes the duplicate
  // whether or not the exchange worked.
  int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd >= 0 && own < 0) {
    Log("[USB] daemon serve: the descriptor cannot be duplicated", CSLevel::error);
    return std::nullopt;
  }
  bool answered = RunAndWait(
      [this, box, message, own, deadline, onLoopThread] {
        box->reply = Exchange(message, own, deadline, &box->why);
        if (own >= 0)
          ::close(own);
        if (onLoopThread)
          onLoopThread(box->reply);
      },
      options_.requestLimit);
  if (!answered) {
    Log("[USB] daemon did not answer within " +
            std::to_string(options_.requestLimit.count() / 1000) + "s",
        CSLevel::error);
    return std::nullopt;
  }
  if (!box->reply || !box->reply->is_object()) {
    Log("[USB] daemon request failed: " + (box->why.empty() ? "no reply" : box->why),
        CSLevel::error);
    return std::nullopt;
  }
  return box->reply;
}

std::optional<std::vector<UsbDevice>> UsbDaemonClient::Enumerate() {
  auto reply = Request({{"op", "enumerate"}}, -1);
  if (!reply)
    return std::nullopt;
  auto ok = reply->find("ok");
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>() && reply->contains("devices")) {
    DeviceListResult list = DevicesFromReply(*reply);
    if (!list.devices) {
      Log("[USB] daemon enumerate output unreadable: " + list.error, CSLevel::error);
      return std::nullopt;
    }
    return list.devices;
  }
  Log("[USB] daemon enumerate failed: " + Describe(*reply), CSLevel::error);
  return std::nullopt;
}

// nullopt means no usable answer came; a refusal is a result with ok false.
std::optional<UsbServeResult> UsbDaemonClient::Serve(const std::vector<std::string>& ids, int fd) {
  // Whether a session runs is settled on the loop thread straight after the reply, before it
  // polls the connection again: a daemon that grants and then goes away is reported as lost.
  auto reply = Request({{"op", "serve"}, {"devices", ids}}, fd,
                       [this](const std::optional<nlohmann::json>& answer) {
                         serving_ = answer && answer->is_object() &&
                                    ServeResultFromReply(*answer).ok && connFd_ >= 0;
                       });
  if (!reply)
    return std::nullopt;
  UsbServeResult result = ServeResultFromReply(*reply);
  if (!result.ok)
    Log("[USB] daemon serve refused: " + Describe(*reply), CSLevel::warning);
  return result;
}

void UsbDaemonClient::Stop() {
  Post([this] {
    if (connFd_ < 0)
      return;
    // Cleared first, so a connection lost during the stop exchange is not reported as a lost
    // session.
    serving_ = false;
    std::string why;
    (void)Exchange({{"op", "stop"}}, -1, Clock::now() + options_.requestLimit, &why);
  });
}

void UsbDaemonClient::Close() {
  // An intended close gives neither the log line nor the onServeLost_ call of DropConnection. The
  // next request connects again.
  RunAndWait(
      [this] {
        serving_ = false;
        if (connFd_ >= 0)
          ::close(connFd_);
        connFd_ = -1;
      },
      options_.requestLimit);
}

bool UsbDaemonClient::Serving() {
  // The question queues behind earlier tasks, so after Stop it sees the state that stop left; a
  // timeout reads as false.
  auto value = std::make_shared<bool>(false);
  RunAndWait([this, value] { *value = serving_; }, options_.requestLimit);
  return *value;
}

} // namespace Quorvane::Usb
