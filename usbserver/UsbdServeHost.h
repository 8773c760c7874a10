#pragma once
// The daemon's serve host: captures the asked devices with fresh back-ends and runs one capture
// session on the bridge socket the app handed over.
//
// Threads: Enumerate, Serve, Stop and Serving run on the daemon's loop thread (the core holds
// its mutex around Serve and Stop); one session thread per running serve. They share only the
// session's stop flag (atomic), its done flag (under its mutex), the link (Shutdown may cut it
// from the loop) and the reappear watch (its own lock).

#include "platform/core/Mutex.h"
#include "usbserver/CaptureSession.h"
#include "usbserver/UsbdCore.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

namespace Quorvane::Usb {

// The serve context of one request: the descriptor that came with it. Serve sets adopted when it
// takes the descriptor over; otherwise the caller still owns it.
struct SocketHandoff {
  int fd = -1;
  bool adopted = false;
};

class UsbdServeHost : public Usbd::ServeHost {
public:
  static constexpr uint32_t kEndSessionMs = 3000;

  UsbdServeHost(BackendFactory factory, CaptureServices services);
  ~UsbdServeHost() override; // EndSession

  bool Enumerate(std::vector<UsbDeviceEntry>& out) override;
  bool Serve(uint64_t peer, const std::vector<std::string>& ids, void* serveContext,
             std::vector<std::string>& served, std::vector<Usbd::Refusal>& refused,
             std::string& error) override;
  void Stop() override { EndSession(); }
  bool Serving() override;
  void EndSession();

private:
  struct Session {
    std::vector<CapturedDevice> devices;
    BridgeSocketLink link;
    std::atomic<bool> stop{false};
    Platform::Mutex mutex;
    Platform::CondVar doneChanged;
    bool done QV_GUARDED_BY(mutex) = false;
    std::thread thread;
  };
  void RunSession(Session& session);

  BackendFactory factory_;
  CaptureServices services_;
  std::shared_ptr<Session> session_;
  QuorvaneUsbReappearWatch watch_;
};

} // namespace Quorvane::Usb
