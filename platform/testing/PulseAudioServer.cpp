#include "platform/testing/PulseAudioServer.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quorvane::Platform::Testing {

namespace {

struct Server {
  GPid pid = 0;
  std::string dir;
  std::string address;
  std::string error;
};

Server& TheServer() {
  static Server server;
  return server;
}

void StopServer() {
  Server& server = TheServer();
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    // A server that hangs on its way out must not hang the test program with it.
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 500 && reaped == 0; ++i) {
      reaped = waitpid(server.pid, &status, WNOHANG);
      if (reaped == 0)
        g_usleep(10000);
    }
    if (reaped == 0) {
      kill(server.pid, SIGKILL);
      while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    server.pid = 0;
  }
  if (!server.dir.empty()) {
    gchar* argv[] = {const_cast<gchar*>("rm"), const_cast<gchar*>("-rf"),
                     const_cast<gchar*>(server.dir.c_str()), nullptr};
    g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  }
}

bool Accepting(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  g_strlcpy(addr.sun_path, path.c_str(), sizeof addr.sun_path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void Start(Server& server) {
  // PR_SET_PDEATHSIG fires when the thread that forked ends, not the process: the main thread
  // (where tests run) lives as long as the program, a worker might not.
  if (syscall(SYS_gettid) != getpid()) {
    server.error = "PulseAudioServer::Ensure must be called on the main thread";
    return;
  }
  gchar* dir = g_dir_make_tmp("qv-pulse-XXXXXX", nullptr);
  if (dir == nullptr) {
    server.error = "no temporary folder";
    return;
  }
  server.dir = dir;
  g_free(dir);
  std::string socket = server.dir + "/native";
  std::string script = "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket +
                       "\nload-module module-null-sink sink_name=qv_null rate=48000 channels=2\n"
                       "set-default-sink qv_null\n";
  std::string scriptPath = server.dir + "/default.pa";
  g_file_set_contents(scriptPath.c_str(), script.c_str(), -1, nullptr);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "XDG_RUNTIME_DIR", server.dir.c_str(), TRUE);
  env = g_environ_setenv(env, "HOME", server.dir.c_str(), TRUE);
  // Whatever a developer's desktop session exports stays untouched: no pid file or state in its
  // sound server's folders, no names on its session bus, no bus launched on its display.
  for (const char* name :
       {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CONFIG_PATH",
        "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "DISPLAY", "WAYLAND_DISPLAY"})
    env = g_environ_unsetenv(env, name);
  std::string noBus = "unix:path=" + server.dir + "/no-bus";
  env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", noBus.c_str(), TRUE);
  env = g_environ_setenv(env, "DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str(), TRUE);
  gchar* argv[] = {const_cast<gchar*>("pulseaudio"),
                   const_cast<gchar*>("-n"),
                   const_cast<gchar*>("-F"),
                   const_cast<gchar*>(scriptPath.c_str()),
                   const_cast<gchar*>("--daemonize=no"),
                   const_cast<gchar*>("--exit-idle-time=-1"),
                   const_cast<gchar*>("--use-pid-file=no"),
                   const_cast<gchar*>("--system=no"),
                   const_cast<gchar*>("--disable-shm=yes"),
                   const_cast<gchar*>("--log-target=stderr"),
                   const_cast<gchar*>("--log-level=error"),
                   nullptr};
  GError* error = nullptr;
  static pid_t parent = 0;
  parent = getpid();
  bool spawned = g_spawn_async(
      nullptr, argv, env,
      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
      // A test that crashes skips its exit handlers: the server goes with it all the same. A
      // parent gone before the signal was armed would leave it orphaned, hence the check.
      [](gpointer) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
          _exit(127);
      },
      nullptr, &server.pid, &error);
  g_strfreev(env);
  if (!spawned) {
    server.error = std::string("pulseaudio did not start: ") + error->message;
    g_error_free(error);
    return;
  }
  std::atexit(StopServer);
  // The server is ready once its socket accepts; give it ten seconds on a loaded machine.
  for (int i = 0; i < 1000 && !Accepting(socket); ++i) {
    int status = 0;
    if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = 0;
      server.error = "pulseaudio exited at start";
      return;
    }
    g_usleep(10000);
  }
  if (!Accepting(socket)) {
    server.error = "pulseaudio did not open its socket";
    return;
  }
  server.address = "unix:" + socket;
  g_setenv("PULSE_SERVER", server.address.c_str(), TRUE);
}

} // namespace

bool PulseAudioServer::Ensure(std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] { Start(TheServer()); });
  if (TheServer().address.empty() && error != nullptr)
    *error = TheServer().error;
  return !TheServer().address.empty();
}

std::string PulseAudioServer::Address() {
  return TheServer().address;
}

bool PulseAudioServer::Pactl(const std::vector<std::string>& args, std::string* out) {
  std::vector<gchar*> argv = {const_cast<gchar*>("pactl"), const_cast<gchar*>("-s"),
                              const_cast<gchar*>(TheServer().address.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* stdoutText = nullptr;
  gint status = -1;
  bool ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                          nullptr, &stdoutText, nullptr, &status, nullptr);
  if (out != nullptr)
    *out = stdoutText != nullptr ? stdoutText : "";
  g_free(stdoutText);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

} // namespace Quorvane::Platform::Testing
