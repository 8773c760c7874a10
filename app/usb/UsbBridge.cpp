/*
 * Carries USB packets both ways between a helper on a local stream socket and a host callback.
 * Connections come from AcceptLoop() or Attach(), get a rising attachment number and go through
 * ServeConnection(), which reads frames until the socket ends and then releases the descriptor. In
 * the other direction SendToHelper() queues frames that the one writer thread sends. Whoever wants
 * a connection gone only shuts the socket down; the thread serving it notices, closes it and
 * reports the end. Start() must come before Listen() or Attach(), and a stopped bridge cannot be
 * started again.
 */
#include "app/usb/UsbBridge.h"
#include "wire/StreamMessages.h"
#include "wireformat/Envelope.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

constexpr auto kPeerPidWait = std::chrono::milliseconds(500);

uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Exactly n bytes; false on end of file or an error other than EINTR.
bool ReadExactly(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that could end the
// process. The descriptor must be a socket, and a partial send continues from where it left off.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string DefaultTempDir() {
  const char* t = getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return t && *t ? t : "/tmp";
}

} // namespace

UsbBridge::UsbBridge(Options options) : options_(std::move(options)) {
  if (!options_.ticks)
    options_.ticks = MonotonicNanos;
  if (options_.tempDir.empty())
    options_.tempDir = DefaultTempDir();
  // "/run/x//" becomes "/run/x", while a lone "/" stays, so the path is never emptied here.
  while (options_.tempDir.size() > 1 && options_.tempDir.back() == '/')
    options_.tempDir.pop_back();
}

UsbBridge::~UsbBridge() {
  Stop();
  std::list<Worker> threads;
  {
    Platform::MutexLock lock(mutex_);
    // The list is moved out so the joins happen without mutex_, which the threads still need in
    // order to finish. A callback running on one of these threads must not destroy the bridge,
    // since that thread would then join itself.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    t.thread.join();
  // Closed only after the joins, because the accept thread polls this descriptor until it ends.
  if (wakeFd_ >= 0)
    close(wakeFd_);
}

void UsbBridge::Log(std::string_view line, std::optional<CSLevel> level) const {
  options_.log(line, level);
}

void UsbBridge::Spawn(const char* name, std::function<void()> body) {
  // Called with mutex_ held; the thread names stay within the kernel's 15 characters. Threads
  // that have ended are joined here, so a long session with many serves keeps none around.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      // Joining with mutex_ held cannot deadlock: done is set after the body has returned, and
      // nothing after that takes the lock.
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread keeps the bare name pointer, so callers must pass a string that outlives it, such
  // as a literal.
  threads_.push_back({std::thread([name, done, body = std::move(body)] {
                        pthread_setname_np(pthread_self(), name);
                        body();
                        done->store(true);
                      }),
                      done});
}

void UsbBridge::Start() {
  Platform::MutexLock lock(mutex_);
  if (running_ || stopped_)
    return;
  running_ = true;
  Spawn("qv-usb-write", [this] { WriterLoop(); });
}

bool UsbBridge::Listen() {
  {
    Platform::MutexLock lock(mutex_);
    if (listenFd_ >= 0)
      return true;
    if (!running_)
      return false;
  }
  std::string tmpl = options_.tempDir + "/qusb.XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    Log("[USB] bridge: mkdtemp failed errno=" + std::to_string(errno), CSLevel::error);
    return false;
  }
  std::string dir = buffer.data();
  std::string file = dir + "/b.sock";
  sockaddr_un addr{};
  // sun_path holds 108 bytes on Linux, one of them for the terminator. The two suffixes take 12
  // and 7 characters, so a tempDir of up to 88 characters fits.
  if (file.size() > sizeof(addr.sun_path) - 1) {
    Log("[USB] bridge: socket path too long (" + std::to_string(file.size()) + ")", CSLevel::error);
    rmdir(dir.c_str());
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log("[USB] bridge: socket failed errno=" + std::to_string(errno), CSLevel::error);
    rmdir(dir.c_str());
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
  // mkdtemp() made the directory with mode 0700, so other users cannot reach the socket file in
  // the moment between bind() and chmod().
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(file.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) {
    Log("[USB] bridge: bind/listen failed errno=" + std::to_string(errno), CSLevel::error);
    close(fd);
    unlink(file.c_str());
    rmdir(dir.c_str());
    return false;
  }
  {
    Platform::MutexLock lock(mutex_);
    // The lock was free during the file system work, so Stop() may have run; with no accept thread
    // to clean up, it is done here.
    if (!running_) { // stopped meanwhile
      close(fd);
      unlink(file.c_str());
      rmdir(dir.c_str());
      return false;
    }
    if (wakeFd_ < 0)
      wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd_ = fd;
    path_ = file;
    dirPath_ = dir;
    int wake = wakeFd_;
    // From here the accept thread owns the listening descriptor and removes the socket file and
    // directory when it ends.
    Spawn("qv-usb-accept", [this, fd, wake] { AcceptLoop(fd, wake); });
  }
  Log("[USB] bridge listening at " + file);
  return true;
}

void UsbBridge::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    {
      Platform::MutexLock lock(mutex_);
      if (!running_)
        break;
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Nothing reads the eventfd, so once Stop() has written to it poll() returns at once and the
    // loop goes back to the running_ check. The 250 ms limit repeats that check even without a
    // wake-up.
    if (poll(fds, 2, 250) <= 0 || !(fds[0].revents & POLLIN))
      continue;
    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      Log("[USB] bridge: refused a peer running as another user", CSLevel::warning);
      close(c);
      continue;
    }
    bool take = false;
    uint64_t attachment = 0;
    {
      Platform::MutexLock lock(mutex_);
      // A helper may connect before its launcher has stored its pid.
      cond_.WaitFor(lock, kPeerPidWait, [&] { return expectedPid_ == int(cred.pid) || !running_; });
      // Zero means no helper is expected, so it is ruled out separately: a peer pid can also read
      // as 0 when it lies outside our pid namespace.
      take = running_ && expectedPid_ != 0 && expectedPid_ == int(cred.pid);
      if (take) {
        // Numbered under the same lock as the pid check, so a DetachHelper() on another thread
        // either clears the pid first or covers this number with cutThrough_.
        attachment = ++attachments_;
        live_.push_back(attachment);
      }
    }
    if (!take) {
      Log("[USB] bridge: refused pid " + std::to_string(cred.pid) + ", not the launched helper",
          CSLevel::warning);
      close(c);
      continue;
    }
    // Runs on this thread, so the next helper is not accepted until this connection has ended.
    ServeConnection(c, attachment);
  }
  close(listenFd);
  std::string file, dir;
  {
    Platform::MutexLock lock(mutex_);
    listenFd_ = -1;
    file = path_;
    dir = dirPath_;
  }
  // The file goes first, since rmdir() only removes an empty directory.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// Takes ownership of fd in every case, closing it at once when the bridge is not running.
void UsbBridge::Attach(int fd) {
  Platform::MutexLock lock(mutex_);
  if (!running_) {
    close(fd);
    return;
  }
  const uint64_t attachment = ++attachments_;
  // Entered before the read thread exists, so a WhenEnded() call right after Attach() waits for
  // the end instead of running at once.
  live_.push_back(attachment);
  Spawn("qv-usb-read", [this, fd, attachment] { ServeConnection(fd, attachment); });
}

void UsbBridge::ServeConnection(int fd, uint64_t attachment) {
  {
    Platform::MutexLock lock(mutex_);
    // Read threads start in any order: one that finds a newer attachment already in, or was cut
    // before it got here, serves nothing.
    for (;;) {
      // Checked again after each wait. If threads for attachments 1, 2 and 3 start in the order 3,
      // 1, 2, then 3 sets connAttachment_ to 3 and the other two close their descriptors here.
      if (!running_ || attachment <= cutThrough_ || attachment < connAttachment_) {
        lock.Unlock();
        close(fd);
        EndAttachment(attachment);
        return;
      }
      if (connFd_ < 0)
        break;
      // Ends the older connection's blocked read; its own thread then closes the descriptor, sets
      // connFd_ to -1 and wakes this wait.
      shutdown(connFd_, SHUT_RDWR);
      cond_.Wait(lock);
    }
    connFd_ = fd;
    connAttachment_ = attachment;
    ClearQueueLocked();
    cond_.NotifyAll();
  }
  Log("[USB] bridge: helper attached");
  ReadLoop(fd);
  Counters noted;
  {
    Platform::MutexLock lock(mutex_);
    // Also makes a send() blocked on a full socket fail, so the wait for the writer below can
    // finish.
    shutdown(fd, SHUT_RDWR);
    // The writer may be writing to this descriptor outside the lock: the number must not be
    // reused under it.
    cond_.Wait(lock, [&] { return !writerBusy_; });
    close(fd);
    if (connFd_ == fd)
      connFd_ = -1;
    ClearQueueLocked();
    // The counters are never reset, so the logged totals cover all attachments so far.
    noted = counters_;
    cond_.NotifyAll();
  }
  Log("[USB] bridge: helper detached, frames to host=" + std::to_string(noted.framesIn) +
      " from host=" + std::to_string(noted.framesOut));
  EndAttachment(attachment);
}

void UsbBridge::EndAttachment(uint64_t attachment) {
  std::vector<std::function<void()>> due;
  {
    Platform::MutexLock lock(mutex_);
    std::erase(live_, attachment);
    for (auto it = endWaiters_.begin(); it != endWaiters_.end();) {
      if (it->first == attachment) {
        due.push_back(std::move(it->second));
        it = endWaiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run without the lock, so a callback may call back into the bridge.
  for (auto& then : due)
    then();
}

void UsbBridge::WhenEnded(uint64_t attachment, std::function<void()> then) {
  {
    Platform::MutexLock lock(mutex_);
    // The lookup and the registration share one lock with EndAttachment(), so an end cannot slip
    // between them and leave the callback waiting forever.
    if (std::find(live_.begin(), live_.end(), attachment) != live_.end()) {
      endWaiters_.emplace_back(attachment, std::move(then));
      return;
    }
  }
  then();
}

void UsbBridge::ReadLoop(int fd) {
  for (;;) {
    uint8_t head[kFrameHeadSize];
    if (!ReadExactly(fd, head, sizeof head))
      return;
    // The packet inside is the machine's business: only the frame around it is checked here.
    const uint32_t magic = LoadLe32(head), length = LoadLe32(head + 4);
    if (magic != kFrameMagic || length < 1 || length > kMaxPacket) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", magic);
      Log(std::string("[USB] bridge: bad frame from helper magic=0x") + hex +
              " len=" + std::to_string(length) + ", detaching",
          CSLevel::error);
      return;
    }
    // Room for the envelope is left in front so the packet is read straight into place: a length
    // of 3 gives 20 + 3 = 23 bytes.
    std::vector<uint8_t> message(WireFormat::kEnvelopeSize + size_t(length));
    if (!ReadExactly(fd, message.data() + WireFormat::kEnvelopeSize, length))
      return;
    WireFormat::WriteEnvelopeHead(
        message.data(),
        {static_cast<uint32_t>(Stream::StreamMessageType::usb), length, options_.ticks()});
    std::function<void(std::vector<uint8_t>)> toHost;
    {
      Platform::MutexLock lock(mutex_);
      ++counters_.framesIn;
      // Copied so the call runs unlocked. SetToHost() and Stop() therefore do not wait for a call
      // already under way.
      toHost = toHost_;
    }
    if (toHost)
      toHost(std::move(message));
  }
}

void UsbBridge::SendToHelper(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) {
    // Only a faulty or hostile machine sends these; one line says so, the counter says how often.
    bool first = false;
    {
      Platform::MutexLock lock(mutex_);
      first = counters_.droppedMalformed++ == 0;
    }
    if (first)
      Log("[USB] bridge: machine packet of " + std::to_string(packet.size()) +
              " bytes cannot be framed, dropped",
          CSLevel::warning);
    return;
  }
  std::vector<uint8_t> frame(kFrameHeadSize + packet.size());
  WriteFrameHead(frame.data(), uint32_t(packet.size()));
  std::memcpy(frame.data() + kFrameHeadSize, packet.data(), packet.size());
  bool firstDrop = false, overflow = false;
  {
    Platform::MutexLock lock(mutex_);
    if (!running_)
      return;
    if (connFd_ < 0) {
      firstDrop = counters_.droppedNoHelper++ == 0;
    } else if (outBytes_ + frame.size() <= kMaxBacklog) {
      outBytes_ += frame.size();
      outQueue_.push_back(std::move(frame));
      cond_.NotifyAll();
    } else {
      overflow = true;
      shutdown(connFd_, SHUT_RDWR);
      ClearQueueLocked();
    }
  }
  if (firstDrop)
    Log("[USB] bridge: frame from host with no helper attached, dropped", CSLevel::warning);
  if (overflow)
    Log("[USB] bridge: helper backlog past 8 MiB, detaching it", CSLevel::error);
}

void UsbBridge::WriterLoop() {
  Platform::MutexLock lock(mutex_);
  while (running_) {
    if (outQueue_.empty() || connFd_ < 0) {
      cond_.Wait(lock);
      continue;
    }
    std::vector<uint8_t> frame = std::move(outQueue_.front());
    outQueue_.pop_front();
    outBytes_ -= frame.size();
    int fd = connFd_;
    // Set before unlocking, so ServeConnection() keeps the descriptor open until the write is
    // over.
    writerBusy_ = true;
    lock.Unlock();
    bool ok = WriteAll(fd, frame.data(), frame.size());
    lock.Lock();
    writerBusy_ = false;
    if (ok)
      ++counters_.framesOut;
    else if (connFd_ == fd)
      shutdown(fd, SHUT_RDWR);
    cond_.NotifyAll();
  }
}

void UsbBridge::ClearQueueLocked() {
  outQueue_.clear();
  outBytes_ = 0;
}

void UsbBridge::SetToHost(std::function<void(std::vector<uint8_t>)> toHost) {
  Platform::MutexLock lock(mutex_);
  toHost_ = std::move(toHost);
}

void UsbBridge::SetExpectedPid(int pid) {
  Platform::MutexLock lock(mutex_);
  expectedPid_ = pid;
  cond_.NotifyAll();
}

void UsbBridge::DetachHelper() {
  Platform::MutexLock lock(mutex_);
  expectedPid_ = 0;
  // With attachments_ at 3, number 3 is refused even if its read thread has not begun, while
  // number 4 will be served.
  cutThrough_ = attachments_;
  if (connFd_ >= 0)
    shutdown(connFd_, SHUT_RDWR);
  cond_.NotifyAll();
}

// Zero before the first attachment. A helper accepted in the meantime also raises it.
uint64_t UsbBridge::Attachment() const {
  Platform::MutexLock lock(mutex_);
  return attachments_;
}

void UsbBridge::DetachHelper(uint64_t onlyAttachment) {
  Platform::MutexLock lock(mutex_);
  if (attachments_ != onlyAttachment)
    return;
  cutThrough_ = attachments_;
  // The pid a newer helper was launched with stays: that helper may not have connected yet.
  if (connFd_ >= 0)
    shutdown(connFd_, SHUT_RDWR);
  cond_.NotifyAll();
}

// Only signals the threads and returns; sockets and files are released as those threads end.
void UsbBridge::Stop() {
  Platform::MutexLock lock(mutex_);
  running_ = false;
  stopped_ = true;
  toHost_ = nullptr;
  if (connFd_ >= 0)
    shutdown(connFd_, SHUT_RDWR);
  ClearQueueLocked();
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  cond_.NotifyAll();
}

std::string UsbBridge::Path() const {
  Platform::MutexLock lock(mutex_);
  return path_;
}
std::string UsbBridge::DirPath() const {
  Platform::MutexLock lock(mutex_);
  return dirPath_;
}
// Stays true after a cut until the serving thread has closed the descriptor, so callers must wait
// for the change.
bool UsbBridge::Attached() const {
  Platform::MutexLock lock(mutex_);
  return connFd_ >= 0;
}
UsbBridge::Counters UsbBridge::GetCounters() const {
  Platform::MutexLock lock(mutex_);
  return counters_;
}

} // namespace Quorvane::Usb
