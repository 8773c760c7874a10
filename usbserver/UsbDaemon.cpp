#include "usbserver/UsbDaemon.h"

#include "platform/ipc/AdmittedWriter.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/PeerCredentials.h"
#include "usbserver/DeviceRules.h"
#include "usbserver/UsbLog.h"
#include "usbserver/UsbdOwnInstall.h"
#include "usbserver/UsbdRefusalMemory.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Quorvane::Usb {
namespace {

using Clock = std::chrono::steady_clock;
using Platform::Ipc::FrameDecoder;
using namespace std::chrono_literals;

// Whatever one local account does, the rightful program must still get a connection and an
// answer: connections are counted per user and in all, a frame may hold one descriptor (a
// serve's bridge socket) and a request's worth of bytes, and must be whole within a time.
constexpr size_t kMaxConnections = 32;
constexpr size_t kMaxRefusedConnections = 16;
constexpr size_t kMaxConnectionsPerUser = 4;
constexpr size_t kMaxHeldDescriptors = 1;
constexpr size_t kMaxRequestBytes = 8192;
constexpr int kAcceptBatch = 64;
constexpr auto kFrameLimit = 5s;
// A refused caller is answered once, for a request it sends within this time, then closed.
constexpr auto kRefusedLimit = 10s;

struct Connection {
  explicit Connection(size_t outboxLimit) : outbox(outboxLimit) {}
  int fd = -1;
  uint64_t peer = 0;
  uid_t uid = 0;
  // The process admitted: every byte the daemon reads must come from it. None when refused.
  std::optional<Platform::Ipc::AdmittedWriter> writer;
  std::string refusal; // why the caller may not use the daemon; empty when admitted
  Clock::time_point opened;
  std::optional<Clock::time_point> frameStarted; // an unfinished frame is held since then
  FrameDecoder decoder;
  std::deque<int> descriptors; // received with the frames, oldest first
  UsbdOutbox outbox;           // replies the caller has not taken yet
};

void CloseAll(std::deque<int>& fds) {
  for (int fd : fds)
    close(fd);
  fds.clear();
}

// Reads what is there, keeping descriptors that came with it. False when the peer is gone or
// someone other than the admitted process wrote it.
bool ReadSome(Connection& c) {
  char buffer[16384];
  alignas(cmsghdr) char
      control[CMSG_SPACE(sizeof(int) * 4) + Platform::Ipc::AdmittedWriter::kControlSpace];
  iovec iov{buffer, sizeof buffer};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(c.fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return true;
  for (cmsghdr* h = CMSG_FIRSTHDR(&msg); n >= 0 && h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
      continue;
    size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      c.descriptors.push_back(fd);
    }
  }
  if (msg.msg_flags & MSG_CTRUNC)
    USB_LOG_WARN("peer %llu sent more descriptors than a request carries; extra ones dropped",
                 (unsigned long long)c.peer);
  if (n <= 0)
    return false;
  std::string why;
  if (c.writer && !c.writer->Wrote(msg, size_t(n), &why)) {
    USB_LOG_ERR("peer %llu: %s; disconnecting", (unsigned long long)c.peer, why.c_str());
    return false;
  }
  c.decoder.Feed(std::string_view(buffer, size_t(n)));
  return true;
}

// Queues the reply and sends what the socket takes now; the rest goes out as the caller reads.
// False when the caller is to be dropped: it left, or it let its replies pile up unread.
bool Send(Connection& c, const nlohmann::json& reply) {
  auto frame = Platform::Ipc::EncodeFrame(reply);
  if (!frame) {
    USB_LOG_ERR("peer %llu: the reply does not fit in a frame; disconnecting",
                (unsigned long long)c.peer);
    return false;
  }
  if (!c.outbox.Add(*frame)) {
    USB_LOG_WARN("peer %llu does not read its replies (%zu bytes waiting); disconnecting",
                 (unsigned long long)c.peer, c.outbox.Waiting());
    return false;
  }
  return c.outbox.Flush(c.fd) != UsbdOutbox::Sent::kGone;
}

bool Answer(Connection& c, Usbd::Core& core, const nlohmann::json* object) {
  Usbd::Reply reply;
  if (!object) {
    reply.code = 1;
    reply.error = "bad request";
  } else {
    Usbd::Request request = RequestFromJson(*object);
    SocketHandoff handoff;
    if (request.op == "serve" && !c.descriptors.empty()) {
      handoff.fd = c.descriptors.front();
      c.descriptors.pop_front();
    }
    core.Handle(c.peer, request, &handoff, reply);
    if (handoff.fd >= 0 && !handoff.adopted)
      close(handoff.fd);
  }
  // A descriptor that no serve took is not kept for a later request.
  CloseAll(c.descriptors);
  return Send(c, ReplyToJson(reply));
}

// The one answer a refused caller gets, to its first request. Nothing was sent to it before, so
// the socket takes it whole; the connection is closed after it either way.
void Refuse(Connection& c) {
  CloseAll(c.descriptors);
  nlohmann::json reply = {
      {"ok", false}, {"code", 1}, {"error", "not permitted"}, {"reason", c.refusal}};
  Send(c, reply);
}

// False when the caller holds more than a request may: the connection is to be closed.
bool WithinBounds(const Connection& c) {
  if (c.descriptors.size() > kMaxHeldDescriptors) {
    USB_LOG_WARN("peer %llu sent %zu descriptors with one request; disconnecting",
                 (unsigned long long)c.peer, c.descriptors.size());
    return false;
  }
  if (c.decoder.Buffered() > kMaxRequestBytes) {
    USB_LOG_WARN("peer %llu sent a request over %zu bytes; disconnecting",
                 (unsigned long long)c.peer, kMaxRequestBytes);
    return false;
  }
  return true;
}

// False when the connection is to be closed.
bool Service(Connection& c, Usbd::Core& core) {
  if (!ReadSome(c) || !WithinBounds(c))
    return false;
  for (;;) {
    nlohmann::json object;
    switch (c.decoder.Next(&object)) {
    case FrameDecoder::Result::kNeedMore:
      if (c.decoder.Buffered() == 0 && c.descriptors.empty())
        c.frameStarted.reset();
      else if (!c.frameStarted)
        c.frameStarted = Clock::now();
      return true;
    case FrameDecoder::Result::kObject:
      if (!c.refusal.empty()) {
        Refuse(c);
        return false;
      }
      if (!Answer(c, core, &object))
        return false;
      break;
    case FrameDecoder::Result::kBad:
      if (!c.refusal.empty()) {
        Refuse(c);
        return false;
      }
      if (!Answer(c, core, nullptr))
        return false;
      break;
    case FrameDecoder::Result::kTooLarge:
      USB_LOG_WARN("peer %llu sent an oversized frame; disconnecting", (unsigned long long)c.peer);
      return false;
    }
  }
}

// When the connection has to be done with what it started (a frame, or a refused caller's one
// request); nothing when it may stay idle.
std::optional<Clock::time_point> DeadlineOf(const Connection& c) {
  if (!c.refusal.empty())
    return c.opened + kRefusedLimit;
  if (c.frameStarted)
    return *c.frameStarted + kFrameLimit;
  return std::nullopt;
}

// Whether one more connection of this user (admitted or refused) fits beside those there are.
bool UserHasRoom(const std::map<int, Connection>& connections, uid_t uid) {
  size_t mine = 0;
  for (const auto& [fd, c] : connections)
    mine += c.uid == uid;
  if (mine < kMaxConnectionsPerUser)
    return true;
  USB_LOG_WARN("uid %u: too many connections; closing the newest", unsigned(uid));
  return false;
}

// Whether one more admitted (or refused) connection fits beside those there are.
bool KindHasRoom(const std::map<int, Connection>& connections, uid_t uid, bool refused) {
  size_t alike = 0;
  for (const auto& [fd, c] : connections)
    alike += c.refusal.empty() != refused;
  if (alike < (refused ? kMaxRefusedConnections : kMaxConnections))
    return true;
  USB_LOG_WARN("uid %u: too many %s connections; closing the newest", unsigned(uid),
               refused ? "refused" : "admitted");
  return false;
}

void MakeNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0)
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The process the kernel recorded at connect still lives, so its pid did not pass to another
// process while /proc was read for it. Kernels without peer pidfds keep only the start-time
// check made around those reads.
bool ConnectedProcessAlive(int fd) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0)
    return errno == ENOPROTOOPT;
  const bool alive = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
  close(pidfd);
  return alive;
}

// Why the caller may not use the daemon; nothing when it may. Root and the group's members are
// known from the credentials alone; only for others is the seat asked of logind, and an account
// refused a moment ago is refused again from memory, so that reconnecting over and over costs
// the daemon no bus round trip each time.
std::optional<std::string> RefusalOf(const UsbdCaller& caller, const UsbdCallerRules& rules,
                                     UsbdRefusalMemory& refusals) {
  if (caller.uid == 0 || (rules.usbGroup && std::find(caller.groups.begin(), caller.groups.end(),
                                                      *rules.usbGroup) != caller.groups.end()))
    return std::nullopt;
  if (auto remembered = refusals.Recall(caller.uid))
    return remembered;
  auto refusal = UsbdCallerRefusal(caller, rules);
  if (refusal)
    refusals.Remember(caller.uid, *refusal);
  return refusal;
}

// Nothing when the caller may not connect at all; a connection (refused or admitted) otherwise.
// The cheap checks come first: a caller that reconnects as fast as it can must cost less than it
// spends.
std::optional<Connection> Admit(int fd, uint64_t peer, const std::map<int, Connection>& connections,
                                const DaemonOptions& options, UsbdRefusalMemory& refusals) {
  ucred who{};
  socklen_t length = sizeof who;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &length) != 0 || who.pid <= 0) {
    USB_LOG_ERR("peer %llu: no credentials; dropping it", (unsigned long long)peer);
    return std::nullopt;
  }
  Connection c(options.outboxLimit);
  c.fd = fd;
  c.peer = peer;
  c.uid = who.uid;
  c.opened = Clock::now();
  // Counted before logind is asked: an account over its limit costs the daemon nothing more.
  if (!UserHasRoom(connections, who.uid))
    return std::nullopt;
  UsbdCaller caller{who.uid, Platform::Ipc::ReadPeerGroups(fd, who.gid)};
  if (auto refusal = RefusalOf(caller, options.callers, refusals)) {
    if (!KindHasRoom(connections, who.uid, true))
      return std::nullopt;
    USB_LOG_ERR("peer %llu (pid %d): %s; refused", (unsigned long long)peer, int(who.pid),
                refusal->c_str());
    c.refusal = *refusal;
    return c;
  }
  if (!KindHasRoom(connections, who.uid, false))
    return std::nullopt;
  std::string why;
  bool program = Platform::Ipc::PeerRunsTrustedExecutable(who.pid, options.apps, &why) ||
                 UsbdRunsOwnInstall(who.pid, who.uid);
  // The checks were of the process that connected: what it writes is told apart from what any
  // other holder of the connection writes. Begun before that process is known to live, so that
  // what is recorded of it is its own.
  if (program && !(c.writer = Platform::Ipc::AdmittedWriter::Begin(fd, who.pid, &why)))
    program = false;
  if (program && !ConnectedProcessAlive(fd)) {
    program = false;
    why = "the process that connected is gone";
  }
  if (!program) {
    USB_LOG_ERR("peer %llu (pid %d) is not the installed app (%s); rejected",
                (unsigned long long)peer, int(who.pid), why.c_str());
    return std::nullopt;
  }
  USB_LOG_INFO("peer %llu (pid %d) connected", (unsigned long long)peer, int(who.pid));
  return c;
}

void Drop(std::map<int, Connection>& connections, std::map<int, Connection>::iterator it,
          Usbd::Core& core) {
  if (it->second.refusal.empty()) {
    USB_LOG_INFO("peer %llu disconnected", (unsigned long long)it->second.peer);
    core.PeerGone(it->second.peer);
  }
  CloseAll(it->second.descriptors);
  close(it->first);
  connections.erase(it);
}

int PollTimeout(const std::map<int, Connection>& connections) {
  std::optional<Clock::time_point> first;
  for (const auto& [fd, c] : connections)
    if (auto d = DeadlineOf(c); d && (!first || *d < *first))
      first = d;
  if (!first)
    return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first - Clock::now());
  return int(std::max<int64_t>(0, left.count()) + 1);
}

void DropExpired(std::map<int, Connection>& connections, Usbd::Core& core) {
  const auto now = Clock::now();
  for (auto it = connections.begin(); it != connections.end();) {
    auto next = std::next(it);
    if (auto d = DeadlineOf(it->second); d && *d <= now) {
      if (it->second.refusal.empty())
        USB_LOG_WARN("peer %llu did not finish a request in time; disconnecting",
                     (unsigned long long)it->second.peer);
      Drop(connections, it, core);
    }
    it = next;
  }
}

} // namespace

Usbd::Request RequestFromJson(const nlohmann::json& object) {
  Usbd::Request r;
  auto op = object.find("op");
  if (op != object.end() && op->is_string())
    r.op = op->get<std::string>();
  auto devices = object.find("devices");
  if (devices != object.end() && devices->is_array()) {
    r.devicesGiven = true;
    for (const auto& d : *devices)
      if (d.is_string())
        r.devices.push_back(d.get<std::string>());
  }
  auto ids = object.find("ids");
  if (ids != object.end() && ids->is_array())
    for (const auto& d : *ids)
      if (d.is_string())
        r.ids.push_back(d.get<std::string>());
  return r;
}

nlohmann::json ReplyToJson(const Usbd::Reply& reply) {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = reply.ok;
  if (!reply.ok) {
    j["code"] = reply.code;
    j["error"] = reply.error;
  }
  if (reply.hasVersion) {
    j["version"] = reply.version;
    j["protocol"] = reply.protocol;
  }
  if (reply.hasDevices)
    j["devices"] = DeviceRules::DevicesJson(reply.devices);
  if (reply.hasServe) {
    j["served"] = reply.served;
    nlohmann::json refused = nlohmann::json::array();
    for (const auto& r : reply.refused)
      refused.push_back({{"id", r.id}, {"reason", r.reason}});
    j["refused"] = refused;
  }
  if (reply.hasReports)
    j["reports"] = nlohmann::json::array();
  return j;
}

int RunUsbDaemonLoop(int listenFd, int signalFd, Usbd::Core& core, const DaemonOptions& options) {
  std::map<int, Connection> connections;
  UsbdRefusalMemory refusals([] { return Clock::now(); }, options.refusalMemory);
  uint64_t nextPeer = 0;
  MakeNonBlocking(listenFd);
  if (!Platform::Ipc::AdmittedWriter::NameWritersOn(listenFd))
    USB_LOG_WARN("the listening socket will not name writers: %s", strerror(errno));
  for (;;) {
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (auto& [fd, c] : connections)
      fds.push_back({fd, short(POLLIN | (c.outbox.Empty() ? 0 : POLLOUT)), 0});
    if (poll(fds.data(), fds.size(), PollTimeout(connections)) < 0) {
      if (errno == EINTR)
        continue;
      USB_LOG_ERR("poll failed: %s", strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == ssize_t(sizeof info)) {
        USB_LOG_INFO("signal %u: releasing every device and exiting", info.ssi_signo);
        break;
      }
    }
    // Waiting connections are taken a batch at a time, so that a caller that connects over and
    // over cannot fill the queue the rightful program waits in.
    for (int taken = 0; (fds[1].revents & POLLIN) && taken < kAcceptBatch; ++taken) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0)
        break;
      auto admitted = Admit(fd, ++nextPeer, connections, options, refusals);
      if (admitted)
        connections.emplace(fd, std::move(*admitted));
      else
        close(fd);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents)
        continue;
      auto it = connections.find(fds[i].fd);
      if (it == connections.end())
        continue;
      bool keep = true;
      if (fds[i].revents & POLLOUT)
        keep = it->second.outbox.Flush(it->first) != UsbdOutbox::Sent::kGone;
      if (keep && (fds[i].revents & ~POLLOUT))
        keep = Service(it->second, core);
      if (!keep)
        Drop(connections, it, core);
    }
    DropExpired(connections, core);
  }
  for (auto& [fd, c] : connections) {
    CloseAll(c.descriptors);
    close(fd);
  }
  core.StopAll();
  return 0;
}

} // namespace Quorvane::Usb
