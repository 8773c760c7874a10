#include "app/usb/UsbHelperRunner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Quorvane::Usb {
namespace {

constexpr size_t kMaxPartialLine = 4096;
constexpr size_t kMaxListing = 4 * 1024 * 1024;
// How long a helper asked to end by SIGTERM may take before it is killed.
constexpr int kTermGraceMs = 1000;

// Replaces every byte that does not start or continue a valid UTF-8 sequence with U+FFFD.
std::string RepairUtf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) { // overlong and out-of-range forms
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      ok = !(n == 2 && cp < 0x80) && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) &&
           cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int readFd = -1;
};

// stdin from /dev/null; the pipe on outFd (1 or 2), the other one to /dev/null.
std::optional<Spawned> Spawn(const std::string& exe, const std::vector<std::string>& args,
                             int outFd, std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, outFd == 1 ? 2 : 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], outFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *error = std::strerror(rc);
    return std::nullopt;
  }
  return Spawned{pid, fds[0]};
}

// True when the process has ended (not reaped) by the deadline. A signal that cuts the wait
// short leaves the deadline where it was: a stream of them must not keep the caller waiting.
bool EndedBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto left = [deadline] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::clamp<int64_t>(ms.count(), 0, INT_MAX));
  };
  int pidFd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd p{pidFd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, left())) < 0 && errno == EINTR) {
    }
    close(pidFd);
    return n > 0;
  }
  // Without pidfds (kernels before 5.3), look every few milliseconds.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    if (left() == 0)
      return false;
    usleep(5000);
  }
}

// SIGTERM, then SIGKILL when the process has not ended within the grace time (one that ignores
// SIGTERM or hangs in the kernel would otherwise keep the caller waiting for good).
void EndProcess(pid_t pid) {
  kill(pid, SIGTERM);
  if (!EndedBy(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(kTermGraceMs)))
    kill(pid, SIGKILL);
}

HelperExit Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status))
    return {WTERMSIG(status), true};
  return {WEXITSTATUS(status), false};
}

} // namespace

void HelperLineSplitter::Feed(std::string_view bytes,
                              const std::function<void(std::string)>& onLine) {
  for (char c : bytes) {
    if (c == '\n') {
      if (!partial_.empty())
        onLine(RepairUtf8(partial_));
      partial_.clear();
    } else if (partial_.size() < kMaxPartialLine) {
      partial_ += c;
    }
  }
}

void HelperLineSplitter::Finish(const std::function<void(std::string)>& onLine) {
  if (!partial_.empty())
    onLine(RepairUtf8(partial_));
  partial_.clear();
}

UsbProcessRunner::UsbProcessRunner(Platform::Required<UsbLogFn> log) : log_(std::move(log)) {}

UsbProcessRunner::~UsbProcessRunner() {
  std::list<Child> children;
  {
    Platform::MutexLock lock(mutex_);
    for (pid_t pid : live_)
      kill(pid, SIGTERM);
    children.swap(children_);
  }
  for (auto& c : children)
    c.thread.join();
}

std::optional<pid_t> UsbProcessRunner::SpawnHelper(const std::string& executable,
                                                   const std::vector<std::string>& args,
                                                   std::function<void(std::string)> onLine,
                                                   std::function<void(HelperExit)> onExit,
                                                   std::string* error) {
  auto spawned = Spawn(executable, args, 2, error);
  if (!spawned)
    return std::nullopt;
  Platform::MutexLock lock(mutex_);
  for (auto it = children_.begin(); it != children_.end();) {
    if (*it->done) {
      it->thread.join();
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  live_.insert(spawned->pid);
  auto done = std::make_shared<bool>(false);
  Spawned s = *spawned;
  children_.push_back(
      {std::thread([this, s, done, onLine = std::move(onLine), onExit = std::move(onExit)] {
         pthread_setname_np(pthread_self(), "qv-usb-helper");
         HelperLineSplitter splitter;
         char buffer[4096];
         for (;;) {
           ssize_t n = read(s.readFd, buffer, sizeof buffer);
           if (n < 0 && errno == EINTR)
             continue;
           if (n <= 0)
             break;
           splitter.Feed(std::string_view(buffer, size_t(n)), onLine);
         }
         splitter.Finish(onLine);
         close(s.readFd);
         // Wait for the end without reaping, so the pid cannot be reused while Terminate() may
         // still signal it; reap once it is out of live_.
         siginfo_t info{};
         while (waitid(P_PID, id_t(s.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
         }
         {
           Platform::MutexLock lock(mutex_);
           live_.erase(s.pid);
         }
         HelperExit exit = Reap(s.pid);
         {
           Platform::MutexLock lock(mutex_);
           *done = true;
         }
         if (onExit)
           onExit(exit);
       }),
       done});
  return spawned->pid;
}

void UsbProcessRunner::Terminate(pid_t pid) {
  Platform::MutexLock lock(mutex_);
  if (live_.count(pid))
    kill(pid, SIGTERM);
}

std::optional<std::string> UsbProcessRunner::Enumerate(const std::string& executable,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::milliseconds limit) {
  std::string error;
  auto spawned = Spawn(executable, args, 1, &error);
  if (!spawned) {
    log_("[USB] enumerate launch failed: " + error, CSLevel::error);
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool killed = false;
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{spawned->readFd, POLLIN, 0};
    int ready = left.count() <= 0 ? 0 : poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR)
      continue; // a signal is no data: the read below would block past the deadline
    if (ready <= 0) {
      EndProcess(spawned->pid); // the watchdog: a listing never hangs the app
      killed = true;
      break;
    }
    ssize_t n = read(spawned->readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (out.size() + size_t(n) > kMaxListing) {
      EndProcess(spawned->pid);
      killed = true;
      break;
    }
    out.append(buffer, size_t(n));
  }
  close(spawned->readFd);
  // The end of its output is not the end of the helper: one that hangs after closing it (in
  // its libusb teardown, say) would hold the reap below, and the listing queue, for good.
  if (!killed && !EndedBy(spawned->pid, deadline)) {
    EndProcess(spawned->pid);
    killed = true;
  }
  HelperExit exit = Reap(spawned->pid);
  if (killed || exit.bySignal || exit.status != 0) {
    log_("[USB] enumerate exited " + std::to_string(exit.status), CSLevel::error);
    return std::nullopt;
  }
  return out;
}

} // namespace Quorvane::Usb
