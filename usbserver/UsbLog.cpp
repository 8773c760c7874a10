#include "usbserver/UsbLog.h"
#include "platform/core/Mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace Quorvane::Usb {
namespace {

std::atomic<int> g_threshold{-1};
Platform::Mutex g_sinkMutex; // leaf lock
Base::LogSink g_sink;

int ReadThreshold() {
  const char* v = std::getenv("QUORVANE_USB_LOG_LEVEL");
  if (!v)
    return 2;
  long n = std::strtol(v, nullptr, 10);
  return (n >= 0 && n <= 3) ? int(n) : 2;
}

std::atomic<bool> g_stop{false};
std::atomic<int> g_wakeFd{-1};

int WakeFd() {
  int fd = g_wakeFd.load();
  if (fd >= 0)
    return fd;
  int created = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (created < 0)
    return -1;
  int expected = -1;
  if (!g_wakeFd.compare_exchange_strong(expected, created)) {
    close(created);
    return expected;
  }
  return created;
}

// Async-signal-safe: an atomic store and write(2) on an eventfd made before the handler ran.
void RaiseStop() {
  g_stop.store(true);
  int fd = g_wakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
}

void OnSignal(int) {
  int saved = errno;
  RaiseStop();
  errno = saved;
}

} // namespace

namespace {
std::atomic<bool> g_journal{false};
}

void SetUsbLogJournalPriorities(bool on) {
  g_journal.store(on);
}

namespace {

// A peer or caller decides how often most lines are written (a machine sending packets the
// server does not handle, a caller reconnecting): each line's format may write a burst per
// window; what it would have written beyond that is counted and said in one line when the window
// has passed.
constexpr auto kLogWindow = std::chrono::seconds(5);
constexpr unsigned kLogBurst = 20;

struct LogSite {
  std::chrono::steady_clock::time_point windowStart;
  unsigned written = 0;
  uint64_t suppressed = 0;
  int level = 0;
  const char* tag = "";
  // The first line held back in this window, formatted: what the summary shows of its kind.
  std::string firstHeld;
};

Platform::Mutex g_sitesMutex; // leaf lock
std::map<const char*, LogSite> g_sites;
std::atomic<bool> g_limited{true};
std::atomic<UsbLogClock> g_clock{nullptr};

std::chrono::steady_clock::time_point LimiterNow() {
  UsbLogClock clock = g_clock.load();
  return clock ? clock() : std::chrono::steady_clock::now();
}

struct Summary {
  int level;
  const char* tag;
  std::string like;
  uint64_t count;
};

enum class Verdict { kWrite, kHoldFirst, kHold };

// Whether this line is written now, or held back (the window's first held line is formatted once
// for its summary); summaries of windows that have passed are added to `due`.
Verdict Admit(int level, const char* tag, const char* format, std::vector<Summary>& due) {
  if (!g_limited.load())
    return Verdict::kWrite;
  const auto now = LimiterNow();
  Platform::MutexLock lock(g_sitesMutex);
  for (auto& [f, site] : g_sites) {
    if (now - site.windowStart < kLogWindow)
      continue;
    if (site.suppressed)
      due.push_back({site.level, site.tag, std::move(site.firstHeld), site.suppressed});
    site.windowStart = now;
    site.written = 0;
    site.suppressed = 0;
    site.firstHeld.clear();
  }
  auto [it, added] = g_sites.try_emplace(format);
  LogSite& site = it->second;
  if (added)
    site.windowStart = now;
  site.level = level;
  site.tag = tag;
  if (site.written < kLogBurst) {
    ++site.written;
    return Verdict::kWrite;
  }
  return site.suppressed++ == 0 ? Verdict::kHoldFirst : Verdict::kHold;
}

// Keeps the text of a window's first held line, unless that window has passed meanwhile.
void KeepFirstHeld(const char* format, std::string text) {
  Platform::MutexLock lock(g_sitesMutex);
  auto it = g_sites.find(format);
  if (it != g_sites.end() && it->second.suppressed > 0 && it->second.firstHeld.empty())
    it->second.firstHeld = std::move(text);
}

void Emit(int level, const char* tag, const char* body) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  unsigned ms = unsigned(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

  // One buffer, one write: lines from different threads never interleave.
  char line[4096];
  static const char* const kPriorities[] = {"<3>", "<4>", "<6>", "<7>"};
  const char* priority = g_journal.load() ? kPriorities[std::clamp(level, 0, 3)] : "";
  int head = std::snprintf(line, sizeof line, "%s[QuorvaneUSBServer] %s.%03u [%s] %s", priority,
                           clock, ms, tag, body);
  size_t used = std::min<size_t>(size_t(std::max(head, 0)), sizeof line - 2);
  line[used++] = '\n';
  std::string text(line, used);
  {
    Platform::MutexLock lock(g_sinkMutex);
    if (g_sink) {
      g_sink(text);
      return;
    }
  }
  size_t off = 0;
  while (off < used) {
    ssize_t n = write(STDERR_FILENO, line + off, used - off);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    off += size_t(n);
  }
}

} // namespace

void QuorvaneUsbLog(int level, const char* tag, const char* format, ...) {
  int threshold = g_threshold.load();
  if (threshold < 0) {
    threshold = ReadThreshold();
    g_threshold.store(threshold);
  }
  if (level > threshold)
    return;
  std::vector<Summary> due;
  const Verdict verdict = Admit(level, tag, format, due);
  for (const auto& s : due) {
    // The text is missing only when the window passed while its first held line was formatted.
    char summary[600];
    std::snprintf(summary, sizeof summary, "%llu more like this in %llds%s%.500s",
                  (unsigned long long)s.count,
                  (long long)std::chrono::duration_cast<std::chrono::seconds>(kLogWindow).count(),
                  s.like.empty() ? "" : ": ", s.like.c_str());
    Emit(s.level, s.tag, summary);
  }
  if (verdict == Verdict::kHold)
    return;
  char body[3900];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  if (verdict == Verdict::kHoldFirst)
    KeepFirstHeld(format, body);
  else
    Emit(level, tag, body);
}

void SetUsbLogSinkForTesting(Base::LogSink sink) {
  {
    Platform::MutexLock lock(g_sitesMutex); // each test starts with every burst unspent
    g_sites.clear();
  }
  Platform::MutexLock lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void SetUsbLogRateLimitForTesting(bool on) {
  g_limited.store(on);
}

void SetUsbLogClockForTesting(UsbLogClock now) {
  g_clock.store(now);
}

void ResetUsbLogThresholdForTesting() {
  g_threshold.store(-1);
}

uint32_t UsbEnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v)
    return fallback;
  std::string cut(v, strnlen(v, 15));
  long long n = std::strtoll(cut.c_str(), nullptr, 10);
  // Fifteen digits can exceed 32 bits; such a value is out of range, not taken modulo 2^32
  // (which could turn a long time-out into 0).
  if (n < 1 || n > 0xFFFFFFFFLL)
    return fallback;
  return uint32_t(n);
}

void Shutdown::Install() {
  WakeFd();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void Shutdown::Request() {
  WakeFd();
  RaiseStop();
}

bool Shutdown::Requested() {
  return g_stop.load();
}

bool Shutdown::Wait(unsigned ms) {
  int fd = WakeFd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      break;
    if (fd < 0) {
      // No eventfd: fall back to short naps so that a stop is still seen.
      usleep(useconds_t(std::min<long long>(left, 10) * 1000));
      continue;
    }
    // The eventfd is never read back: once a stop wrote it, every waiter sees it readable.
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, int(std::min<long long>(left, 1000)));
  }
  return g_stop.load();
}

void Shutdown::ResetForTesting() {
  g_stop.store(false);
  int fd = g_wakeFd.load();
  uint64_t value = 0;
  if (fd >= 0)
    while (read(fd, &value, sizeof value) > 0) {
    }
}

} // namespace Quorvane::Usb
