#include "platform/testing/XvfbDisplay.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

void Start(Server& server) {
  int fds[2];
  if (pipe(fds) != 0) {
    server.error = "pipe failed";
    return;
  }
  std::string fdText = std::to_string(fds[1]);
  const char* argv[] = {
      "Xvfb",      "-displayfd", fdText.c_str(), "-screen", "0", ScreenGeometry().c_str(),
      "-nolisten", "tcp",        "-noreset",     nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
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
