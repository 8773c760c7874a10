#pragma once
// Test support: a private systemd booted on a set of unit folders (testing/boot-private-systemd),
// so that a test sees its units started as at boot, by the real service manager, with nothing
// connecting to their sockets. Ending it kills everything it started and removes its control
// groups. Root only.
//
// Threads: the test's thread.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quorvane::Kiosk::Testing {

class PrivateBoot {
public:
  // `unitPath` as SYSTEMD_UNIT_PATH; `keep` is a folder under /run the units may use.
  PrivateBoot(std::string unitPath, const std::filesystem::path& keep)
      : name_("qv-kiosk-boot-" + std::to_string(getpid())), log_(keep / "systemd.log") {
    std::vector<std::string> args = {QV_KIOSK_BOOT_SCRIPT, "start",       name_,
                                     std::move(unitPath),  log_.string(), keep.string()};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (keep / "boot.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    out_ = out;
  }
  ~PrivateBoot() { Stop(); }
  PrivateBoot(const PrivateBoot&) = delete;
  PrivateBoot& operator=(const PrivateBoot&) = delete;

  // Until the manager runs as the first process of its namespaces; false when it never does
  // (then Skipped() tells whether this machine cannot boot one at all).
  bool Started(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      // The script's own children (its command substitutions) come before it becomes unshare.
      std::string proc = "/proc/" + std::to_string(pid_), comm;
      std::ifstream(proc + "/comm") >> comm;
      std::ifstream children(proc + "/task/" + std::to_string(pid_) + "/children");
      if (comm == "unshare" && children >> manager_)
        return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool Skipped() const { return exit_ == 77; }

  // `systemctl ARGS` against the private manager; its output, trimmed.
  std::string Systemctl(const std::string& args) const {
    std::string command = "nsenter --target " + std::to_string(manager_) +
                          " --mount --pid systemctl " + args + " 2>&1";
    std::string text;
    if (FILE* out = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, out))
        text += buffer;
      pclose(out);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return text;
  }

  // What the manager and the boot script said, for failure messages.
  std::string Log() const {
    std::string text;
    for (const auto& path : {log_, out_}) {
      std::ifstream in(path);
      text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // Kills the manager, and with it every process of its namespace, then removes its groups.
  void Stop() {
    if (pid_ <= 0)
      return;
    if (manager_ > 0)
      kill(manager_, SIGKILL);
    else
      kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string clean = std::string(QV_KIOSK_BOOT_SCRIPT) + " clean " + name_;
    for (int i = 0; i < 50 && std::system(clean.c_str()) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

private:
  std::string name_;
  std::filesystem::path log_, out_;
  pid_t pid_ = -1, manager_ = -1;
  int exit_ = 0;
};

} // namespace Quorvane::Kiosk::Testing
