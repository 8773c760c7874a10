/*
 * Gives kiosk tests a daemon that runs inside the test process, and a way to reach a socket as
 * some other account. KioskFixture builds the directory tree and scripts the account tools, Start
 * creates the daemon over the fixture's members, and Send and RunDue then drive it by hand, so
 * time passes when the test moves the fake clock. RunChild and AsUser run the test binary again as
 * a separate process and bring its answer back as JSON. The daemon keeps pointers to the fixture's
 * members, so it has to go before they do.
 */
#pragma once
// Test support: a daemon on a temporary root with a recording command runner whose account tools
// edit that root's passwd file, a fake clock whose sleeps move it, and a manual queue.

#include "kioskhelper/CommandRunner.h"
#include "kioskhelper/KioskDaemon.h"
#include "kioskhelper/KioskLog.h"
#include "kioskhelper/SystemRoot.h"
#include "kioskhelper/testing/FakeCommandRunner.h"
#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Quorvane::Kiosk::Testing {

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream is a temporary, so the text is flushed and the file
// closed before this returns.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// LightDM installed in a temporary root and enabled as its display manager, as the kiosk needs.
inline void InstallLightDm(const std::filesystem::path& root) {
  WriteText(root / "usr/sbin/lightdm", "#!/bin/sh\n");
  // A newly created file has no execute bits, so they are added once it exists.
  std::filesystem::permissions(root / "usr/sbin/lightdm", std::filesystem::perms(0755));
  std::filesystem::create_directories(root / "etc/systemd/system");
  // The target is an absolute path outside the temporary root and need not exist. Creating the
  // link throws if it is already there, so call this once per root.
  std::filesystem::create_symlink("/lib/systemd/system/lightdm.service",
                                  root / "etc/systemd/system/display-manager.service");
}

// Polls `done` until it holds or `limit` passes (for state another process changes).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested before the deadline, so `done` runs at least once even with a zero
    // limit, and once more after the last sleep.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string SelfExe() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. Failure
  // gives an empty string.
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Runs this program with only the test `filter` and `variable`=`spec` in its environment (the
// test reads who to become and what to do from it) and parses what it printed after "REPLY ".
inline nlohmann::json RunChild(const std::string& variable, const std::string& spec,
                               const std::string& filter,
                               const std::vector<std::string>& extraEnv = {}) {
  int out[2];
  if (pipe(out) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string assignment = variable + "=" + spec;
  // A preloaded library comes before the sanitizer's runtime; that order is what is tested.
  std::string asan = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
  // The environment takes mutable pointers, hence this copy. These strings must stay unchanged
  // until the spawn, since `env` points into them.
  std::vector<std::string> extra = extraEnv;
  std::vector<char*> env = {assignment.data(), asan.data()};
  for (auto& entry : extra)
    env.push_back(entry.data());
  env.push_back(nullptr);
  std::string exe = SelfExe();
  std::string only = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), only.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or the loop below would never see end of
  // file.
  close(out[1]);
  std::string text;
  char chunk[4096];
  ssize_t n;
  // Reads to the end before waiting: a child that filled the pipe would otherwise block while the
  // parent waited for it to exit.
  while (rc == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, size_t(n));
  close(out[0]);
  int status = 0;
  if (rc == 0)
    waitpid(pid, &status, 0);
  auto marker = text.find("REPLY ");
  // Without a reply the whole output is returned under "child", so that a failing test can show
  // what happened.
  if (marker == std::string::npos)
    return {{"child", text}};
  // For "x\nREPLY {\"ok\":true}\n" the marker is at 2 and the newline at 19, so 19 - 2 - 6 = 11
  // characters are parsed from position 8. Malformed JSON gives a discarded value, not an
  // exception.
  return nlohmann::json::parse(text.substr(marker + 6, text.find('\n', marker) - marker - 6),
                               nullptr, false);
}

// Runs this program's KioskChild.Request as `uid` (with `group` as its one supplementary group
// when given, none otherwise), which sends `request` and prints the reply.
inline nlohmann::json AsUser(uint32_t uid, const std::string& socket, const nlohmann::json& request,
                             std::optional<uint32_t> group = std::nullopt,
                             const std::vector<std::string>& extraEnv = {}) {
  // Uid 1001 with group 27 becomes "1001/27". The spec is three lines, and dump() without
  // indentation keeps the request on the last one.
  std::string who = std::to_string(uid) + (group ? "/" + std::to_string(*group) : "");
  return RunChild("QV_KIOSK_CHILD", who + "\n" + socket + "\n" + request.dump(),
                  "KioskChild.Request", extraEnv);
}

// Diverts the log sink for as long as it lives and then puts the former one back, so nested
// captures must end in reverse order. The sink holds `this`, so the object must stay where it is.
class LogCapture {
public:
  LogCapture() {
    previous_ = SetLogSink([this](LogLevel, const std::string& line) {
      Platform::MutexLock lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetLogSink(previous_); }
  // Returns a copy made under the lock, which lets Count and All walk the lines without holding
  // it.
  std::vector<std::string> Lines() const {
    Platform::MutexLock lock(mutex_);
    return lines_;
  }
  // Counts matching lines, not matches: a line that has the needle twice adds one.
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& line : Lines())
      n += line.find(needle) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::string all;
    for (const auto& line : Lines())
      all += line + "\n";
    return all;
  }

private:
  KioskLogSink previous_;
  mutable Platform::Mutex mutex_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mutex_);
};

// Settings such as http_ and planted state belong before Start. The fail flags are read at each
// tool call, so a test can flip them between requests.
class KioskFixture : public ::testing::Test {
protected:
  static constexpr char kBase[] = "https://portal.test";

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-kiosk-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    root_ = std::make_unique<SystemRoot>(SystemRoot::Config{dir_.string(), getuid(), getgid()});
    WriteText(dir_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    WriteText(dir_ / "etc/group", "root:x:0:\nsudo:x:27:\n");
    InstallLightDm(dir_);
    // Only root may give files to another uid. Otherwise the kiosk account shares the test's own
    // uid, so the chown in the useradd script doesn't ask for a foreign owner.
    kioskUid_ = geteuid() == 0 ? 1001 : getuid();
    ScriptAccountTools();
    runner_.On("/usr/bin/loginctl", [](const Command&) { return FakeCommandRunner::Exit(1); });
  }
  void TearDown() override {
    // The daemon goes first, while its files and the members it points to still exist.
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  // useradd and userdel act on the temporary root's passwd file, as they would with -P.
  void ScriptAccountTools() {
    // Takes the last argument as the account name and the value after -c as the comment field.
    // With uid 1001, `-c Kiosk kiosk` appends "kiosk:x:1001:1001:Kiosk:/home/kiosk:/bin/bash".
    runner_.On("/usr/sbin/useradd", [this](const Command& c) {
      if (failUseradd_)
        return FakeCommandRunner::Exit(1, "useradd: failure");
      std::string gecos;
      for (size_t i = 0; i + 1 < c.args.size(); ++i)
        if (c.args[i] == "-c")
          gecos = c.args[i + 1];
      std::string home = "/home/" + c.args.back();
      std::ofstream(dir_ / "etc/passwd", std::ios::app)
          << c.args.back() << ":x:" << kioskUid_ << ":" << kioskUid_ << ":" << gecos << ":" << home
          << ":/bin/bash\n";
      // The leading slash must go: joining an absolute path would discard dir_ and reach the
      // machine's real /home.
      std::filesystem::create_directories(dir_ / home.substr(1));
      if (chown((dir_ / home.substr(1)).c_str(), kioskUid_, kioskUid_) != 0)
        return FakeCommandRunner::Exit(1);
      return FakeCommandRunner::Exit(0);
    });
    runner_.On("/usr/sbin/userdel", [this](const Command& c) {
      if (failUserdel_)
        return FakeCommandRunner::Exit(1, "userdel: busy");
      std::istringstream in(ReadText(dir_ / "etc/passwd"));
      std::string line, kept;
      // The colon is part of the match, so deleting "kiosk" keeps "kiosk2". An unknown name
      // changes nothing and still succeeds.
      while (std::getline(in, line))
        if (line.rfind(c.args.back() + ":", 0) != 0)
          kept += line + "\n";
      WriteText(dir_ / "etc/passwd", kept);
      std::filesystem::remove_all(dir_ / "home" / c.args.back());
      return FakeCommandRunner::Exit(0);
    });
  }

  KioskEnvironment Environment() {
    KioskEnvironment env;
    env.root = root_.get();
    env.runner = &runner_;
    env.http = http_ ? http_ : &fakeHttp_;
    env.clock = &clock_;
    env.queue = &queue_;
    env.sleep = [this](std::chrono::milliseconds d) { clock_.Advance(d); };
    env.appExecutable = "/usr/lib/quorvane/QuorvaneStream";
    env.allowLoopbackHttp = true;
    return env;
  }

  // Writes a state file as the daemon would find it (owner the root owner, mode 0600).
  void PlantState(const nlohmann::json& state) {
    std::filesystem::create_directories(dir_ / "var/lib/quorvane/kiosk");
    auto path = dir_ / "var/lib/quorvane/kiosk/state.json";
    WriteText(path, state.dump());
    chmod(path.c_str(), 0600);
  }
  // A missing or malformed state file gives a discarded value, not an exception.
  nlohmann::json StateOnDisk() const {
    return nlohmann::json::parse(ReadText(dir_ / "var/lib/quorvane/kiosk/state.json"), nullptr,
                                 false);
  }

  KioskDaemon& Start() {
    // The queue is told the time by hand, so it must be current before the daemon starts. Calling
    // Start again destroys the former daemon before the new one's Start runs, on the same tree.
    queue_.SetNow(clock_.MonotonicNow());
    daemon_ = std::make_unique<KioskDaemon>(Environment());
    daemon_->Start();
    return *daemon_;
  }
  // Needs Start first. The default peer's uid, 4242, differs from the 1001 used for the kiosk
  // account under root; pass KioskUser() to send as that account.
  nlohmann::json Send(nlohmann::json request, KioskPeer peer = {4242, "audit:7"}) {
    queue_.SetNow(clock_.MonotonicNow());
    return daemon_->Handle(request, peer);
  }
  KioskPeer KioskUser() const { return {kioskUid_, "audit:3"}; }
  // Runs deferred work whose time has come on the fake clock.
  void RunDue() { queue_.RunDue(clock_.MonotonicNow()); }
  // lstat doesn't follow links, so a dangling symlink counts as existing.
  bool Exists(const std::string& absolute) const {
    struct stat st {};
    return lstat(root_->Path(absolute).c_str(), &st) == 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<SystemRoot> root_;
  FakeCommandRunner runner_;
  Platform::FakeHttpClient fakeHttp_;
  // Not owned. Null selects fakeHttp_, and the choice is made when Start builds the environment.
  Platform::HttpClient* http_ = nullptr;
  Platform::FakeClock clock_;
  Platform::ManualSerialQueue queue_;
  LogCapture logs_;
  std::unique_ptr<KioskDaemon> daemon_;
  uint32_t kioskUid_ = 1001;
  bool failUseradd_ = false, failUserdel_ = false;
};

} // namespace Quorvane::Kiosk::Testing
