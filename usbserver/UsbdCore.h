#pragma once
// The transport-independent half of the USB daemon: one request of one peer becomes one reply;
// the core remembers which peer owns the devices being served, refuses every other peer while
// that owner's session runs, and releases the devices when the owner goes away. Capture itself
// is the serve host's.
//
// Threads: serve, stop, Owner, StopAll and PeerGone hold mutex_ for their whole run, host calls
// included; version, enumerate, reports and ackReports take no lock.

#include "platform/core/Mutex.h"
#include "usbserver/UsbBackend.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Usb::Usbd {

inline constexpr int64_t kProtocol = 1;
inline constexpr size_t kMaxServeIds = 16;
inline constexpr size_t kMaxReports = 50;

struct Request {
  std::string op;
  bool devicesGiven = false;
  std::vector<std::string> devices;
  std::vector<std::string> ids;
};

struct Refusal {
  std::string id;
  std::string reason;
};

struct Reply {
  bool ok = false;
  int64_t code = 0; // 1 error, 2 nothing captured, 3 busy
  std::string error;
  bool hasVersion = false;
  std::string version;
  int64_t protocol = 0;
  bool hasDevices = false;
  std::vector<UsbDeviceEntry> devices;
  bool hasServe = false;
  std::vector<std::string> served;
  std::vector<Refusal> refused;
  bool hasReports = false;
  std::vector<std::string> reports;
};

class ServeHost {
public:
  virtual ~ServeHost() = default;
  virtual bool Enumerate(std::vector<UsbDeviceEntry>& out) = 0;
  // Ends any running session, then captures and serves what it can of ids.
  virtual bool Serve(uint64_t peer, const std::vector<std::string>& ids, void* serveContext,
                     std::vector<std::string>& served, std::vector<Refusal>& refused,
                     std::string& error) = 0;
  virtual void Stop() = 0;
  virtual bool Serving() = 0;
  virtual std::vector<std::string> PendingReports(size_t) { return {}; }
  virtual void AcknowledgeReports(const std::vector<std::string>&) {}
};

class Core {
public:
  Core(ServeHost& host, std::string version) : host_(host), version_(std::move(version)) {}

  // Never throws for a bad request: every failure is a reply.
  void Handle(uint64_t peer, const Request& request, void* serveContext, Reply& reply);
  uint64_t Owner();
  void StopAll();
  void PeerGone(uint64_t peer);

private:
  void ReapLocked() QV_REQUIRES(mutex_);
  void ServeLocked(uint64_t peer, const Request& request, void* serveContext, Reply& reply)
      QV_REQUIRES(mutex_);

  ServeHost& host_;
  const std::string version_;
  Platform::Mutex mutex_;
  uint64_t owner_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Usb::Usbd
