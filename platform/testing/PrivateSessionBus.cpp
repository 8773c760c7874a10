/*
 * Runs a dbus-daemon, and if asked a gnome-keyring-daemon, as child processes whose files all live
 * in one fresh temporary directory. Start builds that directory and the bus configuration, spawns
 * the daemon and learns the bus address from a pipe on its standard output. That address then
 * feeds the exported variable, the environment of later children and the short-lived connections
 * used for polling. A failure once the directory exists goes through Stop, which ends the
 * children, restores the variable and deletes the directory.
 */
#include "platform/testing/PrivateSessionBus.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace Quorvane::Platform::Testing {

namespace {
// No service directories: nothing is activated behind a test's back (a bus without a keyring
// must stay without a Secret Service).
std::string BusConfig(const std::filesystem::path& dir) {
  // The daemon picks its own socket name inside dir, so the real address is known only once it
  // prints it. The policy lets a client own any name and send to any destination, which mock
  // services need.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         dir.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Starts argv with the given environment; stdinFd/stdoutFd replace the child's (-1: keep), and
// its stderr goes to logFile. The child is ended when the thread that started it goes away (the
// test program crashed or was killed), so no bus or keyring outlives its test.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int stdinFd, int stdoutFd, const std::filesystem::path& logFile,
                   std::string* error) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args, envp;
  // The pointers borrow from argv and env, so both must stay unchanged until the child has called
  // exec.
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_APPEND lets several spawned processes share one log without overwriting each other. The
  // descriptor itself closes on exec; the copies that dup2 makes below stay open.
  int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // This pipe tells a failed exec from a successful one. A successful exec closes the write end
  // and the parent reads 0 bytes; a failed one sends its errno first.
  int report[2];
  if (log < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot prepare ") + argv[0] + ": " + std::strerror(errno);
    if (log >= 0)
      close(log);
    return -1;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl armed the signal, no signal would ever come. A changed
    // parent pid reveals that case, and the child leaves by itself.
    if (getppid() != parent)
      _exit(127);
    if (stdinFd >= 0)
      dup2(stdinFd, STDIN_FILENO);
    // Without a stdoutFd, standard output joins standard error in the log file.
    dup2(stdoutFd >= 0 ? stdoutFd : log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    execvpe(args[0], args.data(), envp.data());
    int failure = errno;
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  close(log);
  // The parent has to drop its own write end, or the read below would never see end of file after
  // a successful exec.
  close(report[1]);
  int failure = 0;
  // Blocks until the child has either become the new program or reported why it could not, so a
  // returned pid means exec succeeded.
  ssize_t n = pid > 0 ? read(report[0], &failure, sizeof failure) : 0;
  close(report[0]);
  if (pid < 0 || n == static_cast<ssize_t>(sizeof failure)) {
    *error = argv[0] + ": " + std::strerror(pid < 0 ? errno : failure);
    // The child that failed to exec is reaped here, because the caller gets -1 and has no pid to
    // wait for.
    if (pid > 0)
      waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Asks with SIGTERM and polls 500 times at 10 ms, then forces the end with SIGKILL. Either way the
// child is reaped before this returns, so the pid must belong to a child of this process.
void Terminate(pid_t pid) {
  // Covers processes that never started. It also matters because kill treats 0 and negative pids
  // as process groups or, for -1, as every process it may signal.
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) { // up to 5 s, then no more patience
    if (waitpid(pid, nullptr, WNOHANG) == pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Opens a new connection rather than GLib's shared session-bus one, which is cached for the whole
// process. Returns null on failure; otherwise the caller must unref it.
GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The keyring is ready once its default collection answers and is unlocked.
bool DefaultCollectionUnlocked(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // No owner for the name yet, or no such collection, gives an error reply. That counts as not
  // ready, so the caller can poll again.
  if (!reply)
    return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because g_variant_get_boolean accepts nothing but a boolean.
  bool unlocked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return unlocked;
}
} // namespace

PrivateSessionBus::~PrivateSessionBus() {
  Stop();
}

// Copies this process's environment without the six variables listed here, then appends private
// values for them. Call it only after address_, home_ and dir_ are set.
std::vector<std::string> PrivateSessionBus::ChildEnvironment() const {
  static const char* const kReplaced[] = {
      "DBUS_SESSION_BUS_ADDRESS=", "HOME=",           "XDG_DATA_HOME=",
      "XDG_CONFIG_HOME=",          "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // The prefixes include the equals sign, so "HOME=" drops HOME but keeps a variable such as
    // HOMEPAGE.
    for (const char* prefix : kReplaced)
      replaced = replaced || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
    if (!replaced)
      env.emplace_back(*e);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_DATA_HOME=" + (home_ / ".local/share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  return env;
}

bool PrivateSessionBus::Start(const Options& options, std::string* error) {
  std::string ignored;
  if (!error)
    error = &ignored;
  if (busPid_ > 0) {
    *error = "already started";
    return false;
  }
  // mkdtemp fills in the X characters in place, so tmpl holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bus-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    *error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  home_ = dir_ / "home";
  std::error_code ec;
  std::filesystem::create_directories(home_ / ".local/share", ec);
  std::filesystem::create_directories(dir_ / "run", ec);
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all, ec);
  {
    // The enclosing block closes the stream, which puts the whole configuration on disk before the
    // daemon reads it.
    std::ofstream config(dir_ / "bus.conf");
    config << BusConfig(dir_);
  }

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    Stop();
    return false;
  }
  // The daemon gets this process's environment as it is, since ChildEnvironment needs an address
  // that does not exist yet.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  // With --nofork the spawned pid stays the daemon's own, so Stop can signal and reap it.
  // --print-address=1 sends the address to descriptor 1, the pipe.
  busPid_ = SpawnProcess({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                          "--nofork", "--print-address=1"},
                         env, -1, out[1], dir_ / "dbus-daemon.log", error);
  // With the parent's write end closed, a daemon that dies early shows up as end of file instead
  // of a full poll timeout.
  close(out[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // A read may bring only part of the address, so pieces are joined until a newline arrives. Each
  // wait lasts at most 10 s.
  while (busPid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (busPid_ <= 0 || line.find('\n') == std::string::npos) {
    if (error->empty())
      *error = "dbus-daemon printed no address";
    Stop();
    return false;
  }
  address_ = line.substr(0, line.find('\n'));

  if (options.exportAddress) {
    // previousAddress_ stays disengaged if the variable was unset, so Stop can tell unset from
    // empty.
    if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS"))
      previousAddress_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    exported_ = true;
  }
  if (options.keyring && !StartKeyring(error)) {
    Stop();
    return false;
  }
  return true;
}

// Hands the password over on standard input, then polls the bus until the default collection is
// unlocked. On failure it leaves the cleanup to Start, which calls Stop.
bool PrivateSessionBus::StartKeyring(std::string* error) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The password only unlocks a throw-away keyring in a temporary HOME.
  keyringPid_ =
      SpawnProcess({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   ChildEnvironment(), in[0], -1, dir_ / "gnome-keyring.log", error);
  close(in[0]);
  static const char kPassword[] = "quorvane-test";
  // The size minus one leaves out the terminating zero byte, which would otherwise become part of
  // the password.
  ssize_t written = keyringPid_ > 0 ? write(in[1], kPassword, sizeof kPassword - 1) : -1;
  // Closing the write end gives the daemon the end of file that marks the password as complete.
  close(in[1]);
  if (keyringPid_ <= 0 || written != static_cast<ssize_t>(sizeof kPassword - 1)) {
    if (error->empty())
      *error = "cannot hand gnome-keyring-daemon its password";
    return false;
  }
  GDBusConnection* connection = Connect(address_);
  if (!connection) {
    *error = "cannot connect to the private bus";
    return false;
  }
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; ++i) { // up to 10 s
    ready = DefaultCollectionUnlocked(connection);
    if (!ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_object_unref(connection);
  if (!ready)
    *error = "gnome-keyring-daemon did not offer an unlocked default collection (see " +
             (dir_ / "gnome-keyring.log").string() + ")";
  return ready;
}

pid_t PrivateSessionBus::Spawn(const std::vector<std::string>& argv, std::string* error) {
  std::string ignored;
  if (!error)
    error = &ignored;
  if (busPid_ <= 0 || argv.empty()) {
    *error = busPid_ <= 0 ? "the bus is not running" : "nothing to run";
    return -1;
  }
  pid_t pid = SpawnProcess(argv, ChildEnvironment(), -1, -1, dir_ / "spawned.log", error);
  // Recorded so that Stop ends and reaps it; callers should not wait for this pid themselves.
  if (pid > 0)
    spawned_.push_back(pid);
  return pid;
}

// Returns false at once if the bus is not running or refuses the connection. Asking NameHasOwner
// does not start a service, so polling leaves the bus as it was.
bool PrivateSessionBus::WaitForName(const std::string& name,
                                    std::chrono::milliseconds limit) const {
  GDBusConnection* connection = busPid_ > 0 ? Connect(address_) : nullptr;
  if (!connection)
    return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool owned = false;
  while (!owned) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has;
    }
    // The deadline is checked after the question, so even a limit of zero asks once.
    if (owned || std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_object_unref(connection);
  return owned;
}

// Clients go first and the bus last, so none of them loses its bus while shutting down. The
// directory is removed after all of them are reaped, when they can no longer write there. Each
// field is reset on the way, which makes a second call do nothing.
void PrivateSessionBus::Stop() {
  for (pid_t pid : spawned_)
    Terminate(pid);
  spawned_.clear();
  Terminate(keyringPid_);
  keyringPid_ = -1;
  Terminate(busPid_);
  busPid_ = -1;
  if (exported_) {
    if (previousAddress_)
      setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    exported_ = false;
    previousAddress_.reset();
  }
  address_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    home_.clear();
  }
}

} // namespace Quorvane::Platform::Testing
