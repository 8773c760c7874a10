// The daemon's poll loop on a socket of its own, asked by processes this test starts: one whose
// connection outlives its admission checks, and one account refused over and over.
#include "usbserver/UsbDaemon.h"

#include "platform/ipc/IpcFrame.h"

#include <gtest/gtest.h>

#include <linux/sched.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <thread>

namespace Quorvane::Usb {
namespace UsbDaemonLoopTestLocal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoDevices final : public Usbd::ServeHost {
public:
  bool Enumerate(std::vector<UsbDeviceEntry>&) override { return true; }
  bool Serve(uint64_t, const std::vector<std::string>&, void*, std::vector<std::string>&,
             std::vector<Usbd::Refusal>&, std::string& error) override {
    error = "nothing to serve";
    return false;
  }
  void Stop() override {}
  bool Serving() override { return false; }
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The loop as the daemon's main runs it, on a listening socket that holds connections made
// before it starts; stopped as by a signal (a whole signalfd record on its signal descriptor).
class DaemonLoop {
public:
  DaemonLoop() {
    char folder[] = "/tmp/qv-usbd-loop-XXXXXX";
    EXPECT_TRUE(mkdtemp(folder));
    folder_ = folder;
    chmod(folder, 0755);
    path_ = folder_ + "/usbd.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address();
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(path_.c_str(), 0666);
    EXPECT_EQ(listen(listen_, 64), 0);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
  }
  ~DaemonLoop() {
    if (loop_.joinable()) {
      signalfd_siginfo info{};
      info.ssi_signo = SIGTERM;
      EXPECT_EQ(write(stop_[1], &info, sizeof info), ssize_t(sizeof info));
      loop_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      close(fd);
    std::filesystem::remove_all(folder_);
  }

  void Start(DaemonOptions options) {
    options_ = std::move(options);
    loop_ = std::thread([this] { RunUsbDaemonLoop(listen_, stop_[0], core_, options_); });
  }

  // A socket connected by a child running as `uid` (root when 0), which then runs `program`
  // (nothing: it exits at once, and the connection stays with this process).
  int ConnectFromChild(uid_t uid, const char* program, pid_t* child) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address();
    const char* argv[] = {program, "60", nullptr};
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                       setresuid(uid, uid, uid) != 0))
        _exit(2);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        _exit(3);
      if (program) {
        fcntl(fd, F_SETFD, 0); // kept open across the exec: the program holds it too
        execv(program, const_cast<char* const*>(argv));
      }
      _exit(0);
    }
    *child = pid;
    return fd;
  }

  const std::string& Folder() const { return folder_; }

private:
  sockaddr_un Address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    return address;
  }

  std::string folder_, path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  NoDevices host_;
  Usbd::Core core_{host_, "test"};
  DaemonOptions options_;
  std::thread loop_;
};

// What the daemon answers a "version" asked on fd: its reply, or nothing when it closed.
std::optional<nlohmann::json> AskVersion(int fd) {
  if (Platform::Ipc::WriteFrame(fd, {{"op", "version"}}, 2000ms) != Platform::Ipc::IoResult::kOk)
    return std::nullopt;
  Platform::Ipc::FrameDecoder decoder;
  nlohmann::json reply;
  if (Platform::Ipc::ReadFrame(fd, decoder, &reply, 20000ms) != Platform::Ipc::IoResult::kOk)
    return std::nullopt;
  return reply;
}

// Whether the daemon closed fd without a word.
bool ClosedByTheDaemon(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1)
    return false;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A new process with the given pid (the pid of one that has gone), running program; nothing when
// the kernel will not give that pid (taken again meanwhile, or no right to choose it).
std::optional<pid_t> StartWithPid(pid_t pid, const char* program) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&pid);
  args.set_tid_size = 1;
  const char* argv[] = {program, "60", nullptr};
  long got = syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    execv(program, const_cast<char* const*>(argv));
    _exit(127);
  }
  if (got < 0)
    return std::nullopt;
  return pid_t(got);
}

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The credentials of a connection name the pid of the process that connected. Should that
// process end and its pid pass to a process running the installed program before the daemon
// reads /proc for it, every check made there is about the wrong process: the daemon asks the
// kernel whether the process that connected still lives, and turns the caller away. A process
// that still runs the program and holds its connection is served.
TEST(UsbDaemonLoop, ACallerWhosePidPassedToTheProgramIsTurnedAway) {
  if (geteuid() != 0)
    GTEST_SKIP() << "choosing a process's pid needs root";
  const std::string program = std::filesystem::canonical("/bin/sleep").string();
  DaemonLoop daemon;

  pid_t live = 0;
  int served = daemon.ConnectFromChild(0, program.c_str(), &live);
  std::optional<pid_t> reused;
  int gone = -1;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    if (gone >= 0)
      close(gone);
    pid_t first = 0;
    gone = daemon.ConnectFromChild(0, nullptr, &first);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    reused = StartWithPid(first, program.c_str());
    if (!reused && errno != EEXIST)
      GTEST_SKIP() << "the kernel will not start a process with a chosen pid: "
                   << std::strerror(errno);
  }
  ASSERT_TRUE(reused) << "no pid could be taken again";
  ASSERT_TRUE(WaitFor([&] { return ExeOf(live) == program && ExeOf(*reused) == program; }));

  DaemonOptions options;
  options.apps = {{program}, 0};
  daemon.Start(options);
  auto answer = AskVersion(served);
  ASSERT_TRUE(answer.has_value()) << "the caller that still runs the program was not served";
  EXPECT_EQ((*answer)["ok"], true) << *answer;
  EXPECT_FALSE(AskVersion(gone).has_value())
      << "served a caller whose pid now belongs to another process";

  close(served);
  close(gone);
  EndChild(live);
  EndChild(*reused);
}

// An account refused over and over (no group, no seat) reconnecting as fast as it can: once it
// holds as many connections as one user may, the next ones are closed before logind is asked, so
// the account cannot make the daemon query the bus on each of its reconnects.
TEST(UsbDaemonLoop, ACallerOverItsLimitCostsNoLogindQuery) {
  if (geteuid() != 0)
    GTEST_SKIP() << "connects as another account";
  const uid_t stranger = 65534;
  std::atomic<int> asked{0};
  DaemonLoop daemon;
  DaemonOptions options;
  options.callers.activeOnSeat = [&](uid_t) {
    ++asked;
    return false;
  };
  daemon.Start(options);

  auto connect = [&] {
    pid_t child = 0;
    int fd = daemon.ConnectFromChild(stranger, nullptr, &child);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(WaitFor([&] { return asked.load() == i + 1; })) << asked.load();
  }
  for (int i = 0; i < 8; ++i) {
    int fd = connect();
    EXPECT_TRUE(ClosedByTheDaemon(fd)) << "connection " << i << " over the limit was kept";
    close(fd);
  }
  EXPECT_EQ(asked.load(), 4) << "logind was asked for connections over the limit";
  // The ones held are still refused as they were, in words.
  auto refused = AskVersion(held.front());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ((*refused)["error"], "not permitted") << *refused;
  for (int fd : held)
    close(fd);
}

} // namespace
} // namespace UsbDaemonLoopTestLocal
} // namespace Quorvane::Usb
