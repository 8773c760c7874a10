/*
 * Turns one request into one reply by its op, and keeps owner_ in step with the serve host's
 * session. owner_ is 0 when no peer holds the devices. A session can end inside the host without
 * the core being told, so owner_ counts only together with host_.Serving(). The ownership check
 * and the host call that follows it run under one hold of mutex_, so no other peer's serve or stop
 * can come between them.
 */
#include "usbserver/UsbdCore.h"

#include "usbserver/UsbLog.h"

#include <algorithm>

namespace Quorvane::Usb::Usbd {
namespace {

void Fail(Reply& reply, int64_t code, std::string error) {
  reply.ok = false;
  reply.code = code;
  reply.error = std::move(error);
}

} // namespace

void Core::ReapLocked() {
  if (owner_ != 0 && !host_.Serving())
    owner_ = 0;
}

uint64_t Core::Owner() {
  Platform::MutexLock lock(mutex_);
  ReapLocked();
  return owner_;
}

void Core::StopAll() {
  Platform::MutexLock lock(mutex_);
  host_.Stop();
  owner_ = 0;
}

void Core::PeerGone(uint64_t peer) {
  Platform::MutexLock lock(mutex_);
  if (owner_ == 0)
    return;
  // The session ended by itself, so there is nothing to stop and the stale owner is cleared,
  // whichever peer left.
  if (!host_.Serving()) {
    owner_ = 0;
    return;
  }
  if (owner_ != peer)
    return;
  USB_LOG_INFO("owning peer went away; releasing every device");
  host_.Stop();
  owner_ = 0;
}

void Core::Handle(uint64_t peer, const Request& request, void* serveContext, Reply& reply) {
  reply = Reply{};
  const std::string& op = request.op;
  if (op.empty())
    return Fail(reply, 1, "missing op");
  if (op == "serve") {
    Platform::MutexLock lock(mutex_);
    ServeLocked(peer, request, serveContext, reply);
  } else if (op == "version") {
    reply.ok = true;
    reply.hasVersion = true;
    reply.version = version_;
    reply.protocol = kProtocol;
  } else if (op == "reports") {
    reply.ok = true;
    reply.hasReports = true;
    reply.reports = host_.PendingReports(kMaxReports);
  } else if (op == "enumerate") {
    if (host_.Enumerate(reply.devices)) {
      reply.ok = true;
      reply.hasDevices = true;
    } else {
      // The host may have added entries before it failed; a partial list must not go out.
      reply.devices.clear();
      Fail(reply, 1, "USB enumeration failed");
    }
  } else if (op == "ackReports") {
    host_.AcknowledgeReports(request.ids);
    reply.ok = true;
  } else if (op == "stop") {
    Platform::MutexLock lock(mutex_);
    // Only another peer's running session refuses a stop. With no owner, or after the session
    // ended by itself, a stop from any peer succeeds.
    if (owner_ != 0 && owner_ != peer && host_.Serving())
      return Fail(reply, 3, "busy");
    host_.Stop();
    owner_ = 0;
    reply.ok = true;
  } else {
    USB_LOG_WARN("unknown op '%s'", op.c_str());
    Fail(reply, 1, "unknown op");
  }
}

void Core::ServeLocked(uint64_t peer, const Request& request, void* serveContext, Reply& reply) {
  if (owner_ != 0) {
    if (!host_.Serving()) {
      owner_ = 0;
    } else if (owner_ != peer) {
      USB_LOG_WARN("serve refused: another peer owns the captured devices");
      return Fail(reply, 3, "busy");
    }
  }
  if (!request.devicesGiven || request.devices.empty())
    return Fail(reply, 1, "devices must be a non-empty array of ids");
  std::vector<std::string> taken;
  std::vector<Refusal> refused;
  // Takes the first 16 distinct ids in request order and refuses each later one once. For 18
  // distinct ids, the 17th and 18th are refused and the rest still go to the host.
  for (const auto& id : request.devices) {
    if (std::find(taken.begin(), taken.end(), id) != taken.end())
      continue;
    bool alreadyRefused =
        std::any_of(refused.begin(), refused.end(), [&](const Refusal& r) { return r.id == id; });
    if (taken.size() < kMaxServeIds)
      taken.push_back(id);
    else if (!alreadyRefused)
      refused.push_back({id, "too many devices at once"});
  }
  std::vector<std::string> served;
  std::string error;
  const bool started = host_.Serve(peer, taken, serveContext, served, refused, error);
  for (const auto& r : refused)
    USB_LOG_WARN("device %s refused: %s", r.id.c_str(), r.reason.c_str());
  // Read from the host and not from started: Serve ends the old session first, so a failed serve,
  // or one that captured nothing, must leave no owner.
  owner_ = host_.Serving() ? peer : 0;
  // Filled in before the two failure exits, so a failed serve still tells the caller which ids
  // were refused and why.
  reply.hasServe = true;
  reply.refused = refused;
  if (!started)
    return Fail(reply, 1, error.empty() ? "serve failed" : error);
  if (served.empty())
    return Fail(reply, 2, "no requested device could be captured");
  reply.ok = true;
  reply.served = std::move(served);
}

} // namespace Quorvane::Usb::Usbd
