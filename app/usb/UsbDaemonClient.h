#pragma once
// The app's client of the root USB daemon (QuorvaneUSBServer --daemon behind
// quorvane-usbd.socket): list devices, serve a set of them over a socket the app hands over, and
// stop. One connection, made on first request and made again after it is lost; requests and
// replies are platform/ipc frames, a serve carrying the bridge socket as SCM_RIGHTS.
//
// The daemon is trusted only when the kernel says root serves its socket (SO_PEERCRED): anyone
// could bind a socket at a path the daemon has not taken yet.
//
// Threads: every use of the connection happens on the client's own thread ("qv-usb-daemon"),
// which also watches the idle connection for loss. enumerate and serve wait on the caller's
// thread (never the main thread) up to the request limit; stop returns at once; close waits for
// the queue. onServeLost runs on the client's thread; the receiver hops to its own.

#include "app/usb/UsbDevice.h"
#include "app/usb/UsbLog.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/ipc/IpcFrame.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace Quorvane::Usb {

struct UsbServeResult {
  bool ok = false;
  int64_t code = 0;
  bool busy = false;
  std::string error;
  std::vector<std::string> served;
  std::vector<std::pair<std::string, std::string>> refused; // id, reason
};

// A serve reply read as the controller needs it; lenient about entry types.
UsbServeResult ServeResultFromReply(const nlohmann::json& reply);
// An enumerate reply's devices ("devices" as an array, or a string holding one).
DeviceListResult DevicesFromReply(const nlohmann::json& reply);

// What the redirection controller uses of the daemon; UsbDaemonClient in the app, fakes in tests.
class UsbDaemon {
public:
  virtual ~UsbDaemon() = default;
  virtual std::optional<std::vector<UsbDevice>> Enumerate() = 0;
  virtual std::optional<UsbServeResult> Serve(const std::vector<std::string>& ids, int fd) = 0;
  virtual void Stop() = 0;
  virtual void Close() = 0;
};

class UsbDaemonClient final : public UsbDaemon {
public:
  static constexpr const char* kSocketPath = "/run/quorvane/usbd.sock";

  struct Options {
    std::string socketPath = kSocketPath;
    uid_t requiredUid = 0; // who must serve the socket: root
    std::chrono::milliseconds requestLimit{10000};
    Platform::Required<UsbLogFn> log;
  };

  UsbDaemonClient(Options options, std::function<void()> onServeLost);
  ~UsbDaemonClient() override; // closes the connection and joins the thread

  std::optional<std::vector<UsbDevice>> Enumerate() override;
  // The descriptor stays the caller's: the daemon gets its own copy.
  std::optional<UsbServeResult> Serve(const std::vector<std::string>& ids, int fd) override;
  void Stop() override;
  void Close() override;

  bool Serving(); // waits for the queue; tests

private:
  using Task = std::function<void()>;
  void Post(Task task);
  bool RunAndWait(Task task, std::chrono::milliseconds limit);
  void Loop();
  bool ConnectLocked(std::string* why);
  void DropConnection(bool invalidated);
  std::optional<nlohmann::json> Exchange(const nlohmann::json& request, int fd,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::string* why);
  // onLoopThread sees the reply (or none) on the connection's thread, before it polls again.
  using ReplyHook = std::function<void(const std::optional<nlohmann::json>&)>;
  std::optional<nlohmann::json> Request(const nlohmann::json& message, int fd,
                                        ReplyHook onLoopThread = {});
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt) const;

  Options options_;
  std::function<void()> onServeLost_;
  // Queue: mutex_ guards tasks_ and quit_ (leaf). wakeFd_ ends the thread's poll.
  Platform::Mutex mutex_;
  std::deque<Task> tasks_ QV_GUARDED_BY(mutex_);
  bool quit_ QV_GUARDED_BY(mutex_) = false;
  int wakeFd_ = -1;
  // The client's thread only.
  int connFd_ = -1;
  Platform::Ipc::FrameDecoder decoder_;
  bool serving_ = false;
  std::thread thread_;
};

} // namespace Quorvane::Usb
