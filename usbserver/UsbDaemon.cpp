#include "usbserver/UsbDaemon.h"

#include "platform/ipc/IpcFrame.h"
#include "usbserver/DeviceRules.h"
#include "usbserver/UsbLog.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Platform::Ipc::FrameDecoder;
using Platform::Ipc::IoResult;

constexpr std::chrono::milliseconds kReplyLimit{2000};

struct Connection {
  int fd = -1;
  uint64_t peer = 0;
  FrameDecoder decoder;
  std::deque<int> descriptors; // received with the frames, oldest first
};

void CloseAll(std::deque<int>& fds) {
  for (int fd : fds)
    close(fd);
  fds.clear();
}

// Reads what is there, keeping descriptors that came with it. False when the peer is gone.
bool ReadSome(Connection& c) {
  char buffer[16384];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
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
  c.decoder.Feed(std::string_view(buffer, size_t(n)));
  return true;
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
  return Platform::Ipc::WriteFrame(c.fd, ReplyToJson(reply), kReplyLimit) == IoResult::kOk;
}

// False when the connection is to be closed.
bool Service(Connection& c, Usbd::Core& core) {
  if (!ReadSome(c))
    return false;
  for (;;) {
    nlohmann::json object;
    switch (c.decoder.Next(&object)) {
    case FrameDecoder::Result::kNeedMore:
      return true;
    case FrameDecoder::Result::kObject:
      if (!Answer(c, core, &object))
        return false;
      break;
    case FrameDecoder::Result::kBad:
      if (!Answer(c, core, nullptr))
        return false;
      break;
    case FrameDecoder::Result::kTooLarge:
      USB_LOG_WARN("peer %llu sent an oversized frame; disconnecting", (unsigned long long)c.peer);
      return false;
    }
  }
}

bool Admit(int fd, uint64_t peer, const DaemonOptions& options) {
  Platform::Ipc::PeerIdentity who;
  if (!Platform::Ipc::ReadPeerIdentity(fd, &who)) {
    USB_LOG_ERR("peer %llu: no credentials; dropping it", (unsigned long long)peer);
    return false;
  }
  std::string why;
  if (!Platform::Ipc::PeerRunsTrustedExecutable(who.pid, options.apps, &why)) {
    USB_LOG_ERR("peer %llu (pid %d) is not the installed app (%s); rejected",
                (unsigned long long)peer, int(who.pid), why.c_str());
    return false;
  }
  USB_LOG_INFO("peer %llu (pid %d) connected", (unsigned long long)peer, int(who.pid));
  return true;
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
  uint64_t nextPeer = 0;
  for (;;) {
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (auto& [fd, c] : connections)
      fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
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
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        uint64_t peer = ++nextPeer;
        if (Admit(fd, peer, options)) {
          Connection& c = connections[fd];
          c.fd = fd;
          c.peer = peer;
        } else {
          close(fd);
        }
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents)
        continue;
      auto it = connections.find(fds[i].fd);
      if (it == connections.end() || Service(it->second, core))
        continue;
      USB_LOG_INFO("peer %llu disconnected", (unsigned long long)it->second.peer);
      core.PeerGone(it->second.peer);
      CloseAll(it->second.descriptors);
      close(it->first);
      connections.erase(it);
    }
  }
  for (auto& [fd, c] : connections) {
    CloseAll(c.descriptors);
    close(fd);
  }
  core.StopAll();
  return 0;
}

} // namespace Quorvane::Usb
