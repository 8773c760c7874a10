/*
 * Turns a list of device ids and a handed-over socket into one running capture session. Serve
 * takes over the descriptor, ends the previous session, opens a fresh back-end for each id it
 * accepts, then starts a thread that runs RunSession. That thread reports its end through the done
 * flag, which Serving checks and EndSession waits for; one of the two joins the thread before
 * session_ is dropped. Unplugs seen during a session are recorded in watch_, which a later Serve
 * consults.
 */
#include "usbserver/UsbdServeHost.h"

#include "usbserver/ServerMain.h"
#include "usbserver/UsbLog.h"

#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

// A monotonic clock, so that setting the system time cannot move a departure into or out of the
// reappear window.
uint64_t SteadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The bridge is a stream between two local processes; anything else cannot carry the link.
bool IsUnixStream(int fd) {
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
    return false;
  // getsockopt overwrote length with the size it returned, so it is set again.
  length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

UsbdServeHost::UsbdServeHost(BackendFactory factory, CaptureServices services)
    : factory_(std::move(factory)), services_(std::move(services)) {}

UsbdServeHost::~UsbdServeHost() {
  EndSession();
}

bool UsbdServeHost::Enumerate(std::vector<UsbDeviceEntry>& out) {
  auto backend = factory_ ? factory_() : nullptr;
  return backend && backend->Enumerate(out);
}

bool UsbdServeHost::Serve(uint64_t, const std::vector<std::string>& ids, void* serveContext,
                          std::vector<std::string>& served, std::vector<Usbd::Refusal>& refused,
                          std::string& error) {
  auto* handoff = static_cast<SocketHandoff*>(serveContext);
  if (!handoff || handoff->fd < 0) {
    error = "fd missing";
    return false;
  }
  // Set before anything can fail: from here each exit closes the descriptor or has given it to the
  // link, and the caller must not close it.
  handoff->adopted = true;
  const int fd = handoff->fd;
  // The old session has to let go of its devices before the same ids are opened below.
  EndSession();
  std::vector<UsbDeviceEntry> listed;
  if (auto lister = factory_ ? factory_() : nullptr)
    lister->Enumerate(listed);

  auto session = std::make_shared<Session>();
  for (const auto& id : ids) {
    const UsbDeviceEntry* entry = nullptr;
    for (const auto& e : listed)
      if (e.id == id)
        entry = &e;
    if (entry && entry->policyRefused) {
      refused.push_back({id, entry->reason});
      continue;
    }
    uint16_t previous = 0;
    if (entry && watch_.Take(id, entry->vendorId, entry->productId, SteadyMs(), &previous)) {
      USB_LOG_WARN("%s came back as %04x:%04x within %llus of leaving as %04x:%04x; it stays on "
                   "this computer until selected again",
                   id.c_str(), entry->vendorId, entry->productId,
                   (unsigned long long)(QuorvaneUsbReappearWatch::kWindowMs / 1000),
                   entry->vendorId, previous);
      refused.push_back(
          {id, "it restarted as a different USB device; select it again to share it"});
      continue;
    }
    auto backend = factory_ ? factory_() : nullptr;
    if (!backend || !backend->Open(id)) {
      std::string by = backend ? backend->LastOpenRefusedBy() : std::string();
      refused.push_back({id, by.empty() ? "could not be captured" : by});
      continue;
    }
    // A device the enumeration did not list still gets the policy, from its own descriptors.
    std::string reason;
    if (RefusedByOwnDescriptors(*backend, id, listed, reason)) {
      backend->Close();
      refused.push_back({id, reason});
      continue;
    }
    CapturedDevice d;
    // Counts captured devices only, so refusals leave no gap: with the second of three ids
    // refused, the third gets number 2.
    d.number = uint32_t(session->devices.size() + 1);
    d.id = id;
    d.backend = std::move(backend);
    USB_LOG_INFO("device %u is %s", d.number, id.c_str());
    served.push_back(id);
    session->devices.push_back(std::move(d));
  }
  // Still a success: the caller learns the outcome from refused and an empty served, and no thread
  // starts.
  if (session->devices.empty()) {
    close(fd);
    return true;
  }
  const bool usable = IsUnixStream(fd);
  if (!usable)
    close(fd); // Adopt closes it on its own failures
  if (!usable || !session->link.Adopt(fd)) {
    // The loop above already filled served, so it is emptied along with the captures.
    for (auto& d : session->devices)
      d.backend->Close();
    served.clear();
    error = "socket unusable";
    return false;
  }
  session_ = session;
  // The lambda's own shared_ptr keeps the Session alive for as long as the thread uses it.
  session->thread = std::thread([this, session] { RunSession(*session); });
  return true;
}

void UsbdServeHost::RunSession(Session& session) {
  SessionOptions options;
  options.stop = [&session] { return session.stop.load(); };
  options.onUnplugged = [this](CapturedDevice& d) {
    watch_.Departed(d.id, d.vendorId, d.productId, SteadyMs());
  };
  options.services = services_;
  int code = RunCaptureSession(session.link, session.devices, options);
  session.link.Close();
  for (auto& d : session.devices) {
    if (!d.backend->IsOpen())
      continue;
    d.backend->Close();
    USB_LOG_INFO("device %u (%s) released", d.number, d.id.c_str());
  }
  USB_LOG_INFO("session ended: %s", code == kSessionStopped    ? "stop"
                                    : code == kSessionNoDevice ? "no device left"
                                                               : "socket closed");
  // The thread's last step, so whoever sees done can join without a long wait.
  Platform::MutexLock lock(session.mutex);
  session.done = true;
  session.doneChanged.NotifyAll();
}

bool UsbdServeHost::Serving() {
  if (!session_)
    return false;
  {
    Platform::MutexLock lock(session_->mutex);
    if (!session_->done)
      return true;
  }
  session_->thread.join();
  session_.reset();
  return false;
}

void UsbdServeHost::EndSession() {
  if (!session_)
    return;
  auto session = session_;
  session->stop = true;
  {
    Platform::MutexLock lock(session->mutex);
    if (!session->doneChanged.WaitFor(lock, std::chrono::milliseconds(kEndSessionMs),
                                      [&]()
                                          QV_REQUIRES(session->mutex) { return session->done; })) {
      USB_LOG_WARN("session did not stop within %ums; cutting the socket", kEndSessionMs);
      session->link.Shutdown();
    }
  }
  // The lock is released by now; joining under it would deadlock, as RunSession needs the mutex to
  // set done.
  session->thread.join();
  session_.reset();
}

} // namespace Quorvane::Usb
