#include "kioskhelper/KioskServer.h"

#include "kioskhelper/KioskLog.h"
#include "platform/ipc/IpcFrame.h"

#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;
using Platform::Ipc::IoResult;

// A connection that says nothing for this long is closed.
constexpr auto kIdleLimit = 120s;
constexpr auto kWriteLimit = 10s;

json BadRequest() {
  return {{"ok", false}, {"error", "bad_request"}};
}

} // namespace

KioskServer::KioskServer(int listenFd, KioskDaemon& daemon, Platform::SerialQueue& queue,
                         Options options)
    : listenFd_(listenFd), daemon_(daemon), queue_(queue), options_(std::move(options)) {}

KioskServer::~KioskServer() {
  Stop();
}

void KioskServer::Stop() {
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& connection : connections_)
      shutdown(connection->fd, SHUT_RDWR);
  }
}

void KioskServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished) {
    if (connection->thread.joinable())
      connection->thread.join();
    close(connection->fd);
  }
}

void KioskServer::Run() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    int n = poll(&p, 1, 1000);
    Reap(false);
    if (n <= 0 || stopping_)
      continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    Platform::Ipc::PeerIdentity peer;
    if (!Platform::Ipc::ReadPeerIdentity(fd, &peer)) {
      close(fd);
      continue;
    }
    std::string why;
    // Root may always ask (administration tools); everyone else must run the application.
    if (peer.uid != 0 && !Platform::Ipc::PeerRunsTrustedExecutable(peer.pid, options_.apps, &why)) {
      KioskLogError(
          Format("pid %d failed the executable check (%s); rejected", int(peer.pid), why.c_str()));
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw, peer] {
      KioskPeer kioskPeer{uint32_t(peer.uid), peer.session};
      Platform::Ipc::FrameDecoder decoder;
      for (;;) {
        json request;
        auto read = Platform::Ipc::ReadFrame(raw->fd, decoder, &request, kIdleLimit);
        if (read == IoResult::kBad) {
          Platform::Ipc::WriteFrame(raw->fd, BadRequest(), kWriteLimit);
          continue;
        }
        if (read == IoResult::kTooLarge) {
          Platform::Ipc::WriteFrame(raw->fd, BadRequest(), kWriteLimit);
          break;
        }
        if (read != IoResult::kOk)
          break;
        json reply;
        if (request.contains("cmd") && request["cmd"] == "status") {
          reply = daemon_.Status(kioskPeer.uid);
        } else {
          auto promise = std::make_shared<std::promise<json>>();
          auto future = promise->get_future();
          queue_.Post([this, promise, request, kioskPeer] {
            promise->set_value(daemon_.Handle(request, kioskPeer));
          });
          reply = future.get();
        }
        if (Platform::Ipc::WriteFrame(raw->fd, reply, kWriteLimit) != IoResult::kOk &&
            Platform::Ipc::WriteFrame(raw->fd, json{{"ok", false}}, kWriteLimit) != IoResult::kOk)
          break;
      }
      shutdown(raw->fd, SHUT_RDWR);
      raw->done = true;
    });
  }
  Reap(true);
}

} // namespace Quorvane::Kiosk
