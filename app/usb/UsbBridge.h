#pragma once
// The app's end of the local link to the USB server. Every bridge frame the server writes becomes
// one stream message of type 19 for the machine, and every USB message from the machine becomes
// one bridge frame for the server; the packets themselves are never looked into.
//
// Two ways for the server to reach it: the user-level helper connects to a socket file in a
// private temporary directory (only a peer with our uid and the launched helper's pid is
// accepted), or the daemon's end of a socket pair is attached directly. At most one server
// connection is attached at a time; a newer one replaces the older.
//
// Threads: the writer thread (always, while running), the accept thread (helper path; it also
// reads the helper's connection), one read thread per Attach(), the transport's I/O thread
// (sendToHelper) and the main thread (control). All are joined by the destructor, which callers
// reach only after Stop(). toHost is called outside the lock on the thread that read the frame.
// Lock: mutex_ guards every field below it; cond_ is broadcast on every change a waiter needs.

#include "app/usb/UsbLog.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "wireformat/UsbPackets.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Quorvane::Usb {

class UsbBridge {
public:
  static constexpr size_t kMaxPacket = kMaxFrameLength;
  static constexpr size_t kMaxBacklog = 8 * 1024 * 1024;

  struct Options {
    // Where the private directory is made; $TMPDIR (else /tmp) when empty.
    std::string tempDir;
    Platform::Required<UsbLogFn> log;
    // The stream link's monotonic clock in nanoseconds; CLOCK_MONOTONIC when none.
    std::function<uint64_t()> ticks;
  };

  struct Counters {
    uint64_t framesIn = 0;
    uint64_t framesOut = 0;
    uint64_t droppedNoHelper = 0;
    uint64_t droppedMalformed = 0; // empty, or longer than a frame may carry
  };

  explicit UsbBridge(Options options);
  ~UsbBridge(); // stops if still running, then joins every thread
  UsbBridge(const UsbBridge&) = delete;
  UsbBridge& operator=(const UsbBridge&) = delete;

  void Start();
  bool Listen();
  void Attach(int fd);
  void SendToHelper(std::span<const uint8_t> packet);
  void SetToHost(std::function<void(std::vector<uint8_t>)> toHost);
  void SetExpectedPid(int pid);
  void DetachHelper();
  // The number of the latest attachment made or asked for (attach() or an accepted helper).
  uint64_t Attachment() const;
  // Cuts the current connection, unless a newer attachment than `onlyAttachment` was made or
  // asked for since; the expected pid is left alone. A server told to stop keeps its connection
  // for its last words until it closes it, and only that connection is cut if it lingers.
  void DetachHelper(uint64_t onlyAttachment);
  // Runs `then` once that attachment's connection has ended and everything read from it has
  // gone to toHost: at once on this thread when it already has (or never was), else on the
  // thread that served it, outside the lock.
  void WhenEnded(uint64_t attachment, std::function<void()> then);
  void Stop();

  std::string Path() const;
  std::string DirPath() const;
  bool Attached() const;
  Counters GetCounters() const;

private:
  void WriterLoop();
  void AcceptLoop(int listenFd, int wakeFd);
  void ServeConnection(int fd, uint64_t attachment);
  void EndAttachment(uint64_t attachment);
  void ReadLoop(int fd);
  void ClearQueueLocked();
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt) const;
  void Spawn(const char* name, std::function<void()> body);

  Options options_;
  mutable Platform::Mutex mutex_;
  Platform::CondVar cond_;
  std::string path_;
  std::string dirPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1; // eventfd that ends the accept thread's poll at stop
  bool running_ = false;
  bool stopped_ = false;
  int connFd_ = -1;
  bool writerBusy_ = false;
  int expectedPid_ = 0;
  uint64_t attachments_ = 0;
  uint64_t connAttachment_ = 0; // the attachment connFd_ belongs to
  uint64_t cutThrough_ = 0;     // attachments up to this one are cut, begun or not
  std::vector<uint64_t> live_;  // attachments whose connection has not ended yet
  std::vector<std::pair<uint64_t, std::function<void()>>> endWaiters_;
  std::deque<std::vector<uint8_t>> outQueue_;
  size_t outBytes_ = 0;
  std::function<void(std::vector<uint8_t>)> toHost_;
  Counters counters_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> threads_; // joined by Spawn() once ended, the rest by the destructor
};

} // namespace Quorvane::Usb
