#include "kioskhelper/KioskServer.h"

#include "kioskhelper/KioskLog.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/PeerCredentials.h"

#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Kiosk {
namespace {

using namespace std::chrono_literals;
using Platform::Ipc::IoResult;

// A connection that says nothing for this long is closed.
constexpr auto kIdleLimit = 120s;
constexpr auto kWriteLimit = 10s;
// A refused caller gets one answer, to a request it sends within this time.
constexpr auto kRefusedLimit = 10s;

json BadRequest() {
  return {{"ok", false}, {"error", "bad_request"}};
}

} // namespace

KioskServer::KioskServer(int listenFd, KioskDaemon& daemon, Platform::SerialQueue& queue,
                         Options options)
    : listenFd_(listenFd), daemon_(daemon), queue_(queue), options_(std::move(options)),
      refusals_(options_.clock ? *options_.clock : Platform::SystemClock::Shared(), {}),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KioskServer::~KioskServer() {
  Stop();
  // A flood of refusals that ended leaves its count held back; it is told before the end.
  refusals_.Flush();
  close(wakeFd_);
}

// The listening socket is the service manager's, handed to every start of the helper: shut down,
// it would stop listening for the next start too. The loop is woken through its own descriptor.
void KioskServer::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
  {
    Platform::MutexLock lock(connectionsMutex_);
    for (auto& connection : connections_)
      shutdown(connection->fd, SHUT_RDWR);
  }
}

void KioskServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    Platform::MutexLock lock(connectionsMutex_);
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

std::optional<KioskServer::Admission> KioskServer::Admit(int fd) {
  Admission admission;
  if (!Platform::Ipc::ReadPeerIdentity(fd, &admission.peer))
    return std::nullopt;
  const auto& peer = admission.peer;
  KioskCaller caller{peer.uid, Platform::Ipc::ReadPeerGroups(fd, peer.gid), peer.session};
  if (auto refusal = KioskCallerRefusal(caller, options_.callers)) {
    refusals_.Error("rejected", Format("pid %d: %s; rejected", int(peer.pid), refusal->c_str()));
    admission.refused = true; // told so in answer to its request
    return admission;
  }
  std::string why;
  // Root may always ask (administration tools); everyone else must run the application.
  if (peer.uid != 0 && !Platform::Ipc::PeerRunsTrustedExecutable(peer.pid, options_.apps, &why)) {
    refusals_.Error("executable check", Format("pid %d failed the executable check (%s); rejected",
                                               int(peer.pid), why.c_str()));
    return std::nullopt;
  }
  // The check was of the process that connected: what another holder of the connection writes
  // (one forked before that process went on to run the program) is not taken for its.
  if (peer.uid != 0 &&
      !(admission.writer = Platform::Ipc::AdmittedWriter::Begin(fd, peer.pid, &why))) {
    refusals_.Error("executable check", Format("pid %d: %s; rejected", int(peer.pid), why.c_str()));
    return std::nullopt;
  }
  return admission;
}

void KioskServer::Run() {
  // Connections made from now on carry the writer of every byte from their first (the socket
  // unit asks so from boot: PassCredentials).
  Platform::Ipc::AdmittedWriter::NameWritersOn(listenFd_);
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = poll(p, 2, 1000);
    Reap(false);
    if (n <= 0 || stopping_ || !(p[0].revents & POLLIN))
      continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    auto admission = Admit(fd);
    if (!admission) {
      close(fd);
      continue;
    }
    Platform::MutexLock lock(connectionsMutex_);
    // Refused callers have slots of their own: one account can connect under many uids (its
    // subordinate ones), and those must not take the connections of the callers that are served.
    size_t mine = 0, alike = 0;
    for (const auto& c : connections_) {
      mine += c->uid == admission->peer.uid;
      alike += c->refused == admission->refused;
    }
    if (alike >= kMaxConnections || mine >= kMaxConnectionsPerUid) {
      refusals_.Error("too many connections",
                      Format("uid %u: too many connections; closing the newest",
                             unsigned(admission->peer.uid)));
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->uid = admission->peer.uid;
    connection->refused = admission->refused;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread =
        std::thread([this, raw, admission = *admission]() mutable { Serve(*raw, admission); });
  }
  Reap(true);
}

void KioskServer::Serve(Connection& connection, Admission& admission) {
  Connection* raw = &connection;
  KioskPeer kioskPeer{uint32_t(admission.peer.uid), admission.peer.session};
  Platform::Ipc::FrameDecoder decoder;
  for (;;) {
    json request;
    const auto limit = admission.refused ? kRefusedLimit : kIdleLimit;
    std::string why;
    auto read = admission.writer ? Platform::Ipc::ReadFrameFrom(raw->fd, decoder, &request, limit,
                                                                *admission.writer, &why)
                                 : Platform::Ipc::ReadFrame(raw->fd, decoder, &request, limit);
    if (!why.empty()) {
      refusals_.Error("another writer", Format("uid %u: %s; disconnected",
                                               unsigned(admission.peer.uid), why.c_str()));
      break;
    }
    if (admission.refused) {
      // The request is read before the answer so that closing does not reset the connection
      // under the reply.
      if (read != IoResult::kClosed && read != IoResult::kTimeout)
        Platform::Ipc::WriteFrame(raw->fd, json{{"ok", false}, {"error", "not_permitted"}},
                                  kWriteLimit);
      break;
    }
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
}

} // namespace Quorvane::Kiosk
