#pragma once
// Runs the fixture build of the USB server for the client's tests: as the daemon under
// systemd-socket-activate on a temporary socket, with its devices from a fixture file. Started
// and stopped by pid; its standard error goes to a file in the rig's directory.

#include "usbserver/testing/ListeningSocket.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quorvane::Usb::Testing {

struct TempDir {
  TempDir() {
    char t[] = "/tmp/qv-usbc.XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline std::string SelfExecutable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

inline bool HaveSocketActivator() {
  return std::system("command -v systemd-socket-activate >/dev/null 2>&1") == 0;
}

class DaemonRig {
public:
  // server: the fixture server; app: the executable its peers must run.
  DaemonRig(const std::string& server, const std::string& fixture, const std::string& app) {
    fixturePath_ = dir_.path + "/devices.txt";
    std::ofstream(fixturePath_) << fixture;
    socketPath_ = dir_.path + "/usbd.sock";
    std::vector<std::string> args{"systemd-socket-activate", "-l", socketPath_};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(name))
        args.push_back(std::string("-E") + name + "=" + v);
    args.push_back("-EQV_USB_FIXTURE=" + fixturePath_);
    args.push_back("-EQV_USBD_APP=" + app);
    args.push_back("-EQUORVANE_USB_RECV_TIMEOUT_MS=20");
    args.push_back(server);
    args.push_back("--daemon");
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string err = dir_.path + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    WaitUntilListening();
  }
  ~DaemonRig() { Kill(SIGKILL); }
  void Kill(int sig) {
    if (pid_ <= 0)
      return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Err() const {
    std::ifstream in(dir_.path + "/stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& SocketPath() const { return socketPath_; }
  bool Running() const { return pid_ > 0; }

private:
  // Until the activator's socket listens, or the activator has ended (then Running() is false).
  // The path exists from bind() on, before listen(), so a client that connects once it exists
  // can be refused; the kernel's socket table says when it listens, without a probe connection
  // (which would start the daemon and count as one more caller).
  void WaitUntilListening() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0) {
      std::ifstream in("/proc/net/unix");
      std::stringstream table;
      table << in.rdbuf();
      if (ListensIn(table.str(), socketPath_) || std::chrono::steady_clock::now() >= end)
        return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  TempDir dir_;
  std::string fixturePath_, socketPath_;
  pid_t pid_ = -1;
};

} // namespace Quorvane::Usb::Testing
