#include "platform/testing/XvfbDisplay.h"

#include "platform/testing/XDisplayNumbers.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Quorvane::Platform::Testing {
namespace {

struct Server {
  pid_t pid = -1;
  std::string name;
  std::string error;
  bool ok = false;
};

Server& TheServer() {
  static Server server;
  return server;
}

// How long a server asked to end may take before it is killed. One that gave no display may be
// stuck in its start (waiting on a hung xkbcomp) where SIGTERM only sets a flag it never reads.
constexpr int kEndLimitSeconds = 5;

void StopServer() {
  auto& server = TheServer();
  if (server.pid <= 0)
    return;
  kill(server.pid, SIGTERM);
  int status = 0;
  for (int waited = 0; waited < kEndLimitSeconds * 50; ++waited) {
    pid_t done = waitpid(server.pid, &status, WNOHANG);
    if (done == server.pid || (done < 0 && errno != EINTR)) {
      server.pid = -1;
      return;
    }
    usleep(20 * 1000);
  }
  kill(server.pid, SIGKILL);
  while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  server.pid = -1;
}

// Xvfb's start (fonts, the keymap compiled by a child xkbcomp) takes seconds on a loaded machine
// and has been seen past 20 s with test programs side by side on every core.
constexpr int kStartLimitSeconds = 90;

enum class Wait { reported, closed, timedOut, failed };

// Reads the display number Xvfb writes to -displayfd once it accepts connections. A signal
// (another child's SIGCHLD) interrupting the wait is no answer from Xvfb.
Wait ReadDisplayNumber(int fd, std::string* number) {
  char buffer[32];
  size_t used = 0;
  const int64_t deadline = g_get_monotonic_time() + int64_t(kStartLimitSeconds) * G_USEC_PER_SEC;
  for (;;) {
    int64_t left = (deadline - g_get_monotonic_time()) / 1000;
    if (left <= 0)
      return Wait::timedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return Wait::failed;
    if (ready == 0)
      return Wait::timedOut;
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Wait::failed;
    if (n == 0)
      return Wait::closed;
    used += static_cast<size_t>(n);
    buffer[used] = 0;
    std::string text(buffer, used);
    auto end = text.find('\n');
    if (end != std::string::npos) {
      *number = text.substr(0, end);
      return number->empty() ? Wait::failed : Wait::reported;
    }
    if (used >= sizeof(buffer) - 1)
      return Wait::failed;
  }
}

// The end of what Xvfb wrote to its standard error (its last lines say why it stopped).
std::string Chatter(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0)
    return "nothing";
  constexpr off_t kTail = 1500;
  off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "nothing" : "\"" + text + "\"";
}

// How the server ended, waiting a little for it after it closed the display pipe; empty while it
// still runs.
std::string ExitStatus(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      TheServer().pid = -1;
      if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status));
      return "ended";
    }
    if (done < 0 && errno != EINTR)
      return "";
    usleep(100 * 1000);
  }
  return "";
}

std::string& ScreenGeometry() {
  static std::string geometry = "1920x1080x24";
  return geometry;
}

// Empty: random ones.
std::vector<int>& DisplayNumbers() {
  static std::vector<int> numbers;
  return numbers;
}

// Forks and execs Xvfb so that it dies with the test program. atexit alone is not enough: a
// sanitizer abort or a failed CHECK skips it, and an orphaned Xvfb would keep the test's output
// pipe open, leaving the test runner waiting on it until its timeout. PR_SET_PDEATHSIG fires when
// the forking thread ends, so the caller must be the main thread (see Start).
pid_t SpawnXvfb(int number, int displayFd, int readEnd, int chatterFd) {
  std::string display = ":" + std::to_string(number), fdText = std::to_string(displayFd);
  const char* argv[] = {"Xvfb", display.c_str(),          "-displayfd", fdText.c_str(), "-screen",
                        "0",    ScreenGeometry().c_str(), "-nolisten",  "tcp",          "-noreset",
                        nullptr};
  // Its chatter goes to a file, read only when the start fails: inheriting the test's stdout
  // would tie the runner's pipe to the server's lifetime.
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0)
    return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) // the parent died before the line above took effect
      _exit(127);
    close(readEnd);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(chatterFd >= 0 ? chatterFd : devNull, STDERR_FILENO);
    // Nothing else the program holds goes with it: a copy of the runner's output pipe (a death
    // test's child has one) would again tie the runner to the server's lifetime.
    if (displayFd > 3)
      close_range(3, static_cast<unsigned>(displayFd) - 1, 0);
    close_range(static_cast<unsigned>(displayFd) + 1, ~0U, 0);
    execvp(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  close(devNull);
  return pid;
}

// A try on one display number: `ended` is a server that exited without reporting the number
// (another server holds it), worth a try on another.
enum class Outcome { started, ended, failed };

// Stops the server that gave no display and says why in `server.error`.
Outcome GaveNoDisplay(Server& server, Wait wait, int chatter) {
  std::string how = wait == Wait::timedOut ? "" : ExitStatus(server.pid);
  const bool ended = !how.empty();
  if (ended)
    how += " before it reported a display";
  else if (wait == Wait::timedOut)
    how = "reported no display within " + std::to_string(kStartLimitSeconds) + " s";
  else
    how = "closed its display pipe without a display number";
  StopServer();
  server.error = "Xvfb " + how + "; it said " + Chatter(chatter);
  return ended ? Outcome::ended : Outcome::failed;
}

Outcome TryDisplay(Server& server, int number) {
  int fds[2];
  if (pipe(fds) != 0) {
    server.error = "pipe failed";
    return Outcome::failed;
  }
  int chatter = memfd_create("xvfb-stderr", MFD_CLOEXEC);
  pid_t pid = SpawnXvfb(number, fds[1], fds[0], chatter);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    if (chatter >= 0)
      close(chatter);
    server.error = "cannot start Xvfb";
    return Outcome::failed;
  }
  server.pid = pid;
  std::string reported;
  Wait wait = ReadDisplayNumber(fds[0], &reported);
  close(fds[0]);
  Outcome outcome = Outcome::started;
  if (wait == Wait::reported)
    server.name = ":" + reported;
  else
    outcome = GaveNoDisplay(server, wait, chatter);
  if (chatter >= 0)
    close(chatter);
  return outcome;
}

// Tries the display numbers in turn while each one's server ends without reporting it.
bool StartXvfb(Server& server) {
  std::vector<int> numbers = DisplayNumbers();
  if (numbers.empty())
    numbers = XDisplayNumbers::Random();
  Outcome outcome = Outcome::ended;
  size_t tried = 0;
  while (outcome == Outcome::ended && tried < numbers.size())
    outcome = TryDisplay(server, numbers[tried++]);
  if (outcome == Outcome::started)
    server.error.clear(); // what the tries before said
  else if (outcome == Outcome::ended)
    server.error += " (" + std::to_string(tried) + " display numbers tried)";
  return outcome == Outcome::started;
}

void Start(Server& server) {
  // GTK has to be initialised on the main thread anyway; holding to that here also keeps the
  // forking thread alive as long as the process, which PR_SET_PDEATHSIG relies on.
  if (syscall(SYS_gettid) != getpid()) {
    server.error = "XvfbDisplay::Ensure must be called on the main thread";
    return;
  }
  std::atexit(StopServer);
  if (!StartXvfb(server))
    return;
  setenv("DISPLAY", server.name.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // No GPU in the test machine; WebKit's compositor and GL go through software rendering.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 0);
  setenv("NO_AT_BRIDGE", "1", 1); // no accessibility bus in tests
  if (!gtk_init_check(nullptr, nullptr)) {
    server.error = "gtk_init_check failed on " + server.name;
    return;
  }
  server.ok = true;
}

} // namespace

bool XvfbDisplay::Ensure(std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] { Start(TheServer()); });
  if (error)
    *error = TheServer().error;
  return TheServer().ok;
}

void XvfbDisplay::SetScreenGeometry(const std::string& geometry) {
  ScreenGeometry() = geometry;
}

void XvfbDisplay::SetDisplayNumbers(std::vector<int> numbers) {
  DisplayNumbers() = std::move(numbers);
}

std::string XvfbDisplay::Name() {
  return TheServer().ok ? TheServer().name : std::string();
}

} // namespace Quorvane::Platform::Testing
