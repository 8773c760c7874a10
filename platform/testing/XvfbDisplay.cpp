#include "platform/testing/XvfbDisplay.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

void StopServer() {
  auto& server = TheServer();
  if (server.pid <= 0)
    return;
  kill(server.pid, SIGTERM);
  int status = 0;
  while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  server.pid = -1;
}

// Reads the display number Xvfb writes to -displayfd once it accepts connections.
bool ReadDisplayNumber(int fd, std::string* number) {
  char buffer[32];
  size_t used = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, 20000);
    if (ready <= 0)
      return false;
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n <= 0)
      return false;
    used += static_cast<size_t>(n);
    buffer[used] = 0;
    std::string text(buffer, used);
    auto end = text.find('\n');
    if (end != std::string::npos) {
      *number = text.substr(0, end);
      return !number->empty();
    }
    if (used >= sizeof(buffer) - 1)
      return false;
  }
}

std::string& ScreenGeometry() {
  static std::string geometry = "1920x1080x24";
  return geometry;
}

// Forks and execs Xvfb so that it dies with the test program. atexit alone is not enough: a
// sanitizer abort or a failed CHECK skips it, and an orphaned Xvfb would keep the test's output
// pipe open, leaving the test runner waiting on it until its timeout. PR_SET_PDEATHSIG fires when
// the forking thread ends, so the caller must be the main thread (see Start).
pid_t SpawnXvfb(int displayFd, int readEnd) {
  std::string fdText = std::to_string(displayFd);
  const char* argv[] = {
      "Xvfb",      "-displayfd", fdText.c_str(), "-screen", "0", ScreenGeometry().c_str(),
      "-nolisten", "tcp",        "-noreset",     nullptr};
  // Nothing reads Xvfb's chatter, and inheriting the test's stdout would tie the runner's pipe
  // to the server's lifetime.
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
    dup2(devNull, STDERR_FILENO);
    execvp(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  close(devNull);
  return pid;
}

void Start(Server& server) {
  // GTK has to be initialised on the main thread anyway; holding to that here also keeps the
  // forking thread alive as long as the process, which PR_SET_PDEATHSIG relies on.
  if (syscall(SYS_gettid) != getpid()) {
    server.error = "XvfbDisplay::Ensure must be called on the main thread";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    server.error = "pipe failed";
    return;
  }
  pid_t pid = SpawnXvfb(fds[1], fds[0]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    server.error = "cannot start Xvfb";
    return;
  }
  server.pid = pid;
  std::atexit(StopServer);
  std::string number;
  bool ready = ReadDisplayNumber(fds[0], &number);
  close(fds[0]);
  if (!ready) {
    server.error = "Xvfb did not report a display";
    StopServer();
    return;
  }
  server.name = ":" + number;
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

std::string XvfbDisplay::Name() {
  return TheServer().ok ? TheServer().name : std::string();
}

} // namespace Quorvane::Platform::Testing
