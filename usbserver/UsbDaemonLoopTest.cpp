// The daemon's poll loop on a socket of its own, asked by processes this test starts: one whose
// connection outlives its admission checks, accounts refused over and over, a caller running its
// own per-user install, and callers that never read their replies.
#include "usbserver/UsbDaemon.h"

#include "platform/ipc/IpcFrame.h"
#include "usbserver/UsbLog.h"

#include <gtest/gtest.h>

#include <linux/sched.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <mutex>
#include <sys/stat.h>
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
  // (nothing: it exits at once, and the connection stays with this process). With `ask`, the
  // program is a shell (a copy of bash) that writes on the connection, as itself, each line
  // this process gives it through *ask (printf escapes: see Asked).
  int ConnectFromChild(uid_t uid, const char* program, pid_t* child, int* ask = nullptr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address();
    const char* argv[] = {program, "60", nullptr};
    const char* shell[] = {program, "-c", "while read -r line; do printf \"$line\" >&3; done",
                           nullptr};
    int lines[2] = {-1, -1};
    if (ask)
      EXPECT_EQ(pipe2(lines, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                       setresuid(uid, uid, uid) != 0))
        _exit(2);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        _exit(3);
      if (program) {
        fcntl(fd, F_SETFD, 0); // kept open across the exec: the program holds it too
        if (ask && (dup2(fd, 3) != 3 || dup2(lines[0], 0) != 0))
          _exit(4);
        execv(program, const_cast<char* const*>(ask ? shell : argv));
      }
      _exit(0);
    }
    if (ask) {
      close(lines[0]);
      *ask = lines[1];
    }
    *child = pid;
    return fd;
  }

  // A socket connected by this process itself.
  int ConnectHere() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address();
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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

// A line that has the shell of ConnectFromChild write `frame`.
std::string Asked(const std::string& frame) {
  std::string line;
  char escape[8];
  for (unsigned char byte : frame) {
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
    line += escape;
  }
  return line + "\n";
}

// What the daemon answers a "version" that the program at the other end of `ask` writes on fd
// itself: its reply, or nothing when it closed.
std::optional<nlohmann::json> ProgramAsksVersion(int ask, int fd) {
  const std::string line = Asked(*Platform::Ipc::EncodeFrame({{"op", "version"}}));
  if (write(ask, line.data(), line.size()) != ssize_t(line.size()))
    return std::nullopt;
  Platform::Ipc::FrameDecoder decoder;
  nlohmann::json reply;
  if (Platform::Ipc::ReadFrame(fd, decoder, &reply, 20000ms) != Platform::Ipc::IoResult::kOk)
    return std::nullopt;
  return reply;
}

// Replies read from fd until `count` came, the daemon closed it, or nothing came for a while.
size_t RepliesRead(int fd, size_t count) {
  Platform::Ipc::FrameDecoder decoder;
  size_t read = 0;
  nlohmann::json reply;
  while (read < count &&
         Platform::Ipc::ReadFrame(fd, decoder, &reply, 20000ms) == Platform::Ipc::IoResult::kOk)
    ++read;
  return read;
}

// Writes all of bytes unless the daemon closes the connection first; false then.
bool WriteAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    sent += size_t(n);
  }
  return true;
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
  // The shell stays the process's program for a minute: a command after the sleep keeps it from
  // handing its process to the sleep, and a bare "60" would have it end at once (no such script).
  const char* argv[] = {program, "-c", "sleep 60; :", nullptr};
  long got = syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    // A group of its own, so that its end takes the shell's sleep too: left behind, the sleep
    // would hold this program's output open for its minute, and whoever reads that output
    // (CTest) would wait it out.
    setpgid(0, 0);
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

// Ends a process StartWithPid started, with what it started.
void EndGroup(pid_t pid) {
  kill(-pid, SIGKILL);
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
  const std::string program = std::filesystem::canonical("/bin/bash").string();
  DaemonLoop daemon;

  pid_t live = 0;
  int ask = -1;
  int served = daemon.ConnectFromChild(0, program.c_str(), &live, &ask);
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
  auto answer = ProgramAsksVersion(ask, served);
  ASSERT_TRUE(answer.has_value()) << "the caller that still runs the program was not served";
  EXPECT_EQ((*answer)["ok"], true) << *answer;
  EXPECT_FALSE(AskVersion(gone).has_value())
      << "served a caller whose pid now belongs to another process";

  close(ask);
  close(served);
  close(gone);
  EndChild(live);
  EndGroup(*reused);
}

// The checks at a connection are of the process that made it. Another process holding the same
// connection (one the maker forked before it went on to run the program, or passed the
// connection to) is no part of what was checked: what it writes ends the connection unanswered,
// while the program itself, on a connection of its own, is served.
TEST(UsbDaemonLoop, OnlyTheProcessThatWasCheckedIsHeard) {
  const std::string program = std::filesystem::canonical("/bin/bash").string();
  DaemonLoop daemon;
  DaemonOptions options;
  options.callers.activeOnSeat = [](uid_t) { return true; };
  struct stat info {};
  ASSERT_EQ(stat(program.c_str(), &info), 0);
  options.apps = {{program}, info.st_uid};
  pid_t shared = 0, own = 0;
  int sharedAsk = -1, ownAsk = -1;
  int sharedFd = daemon.ConnectFromChild(0, program.c_str(), &shared, &sharedAsk);
  int ownFd = daemon.ConnectFromChild(0, program.c_str(), &own, &ownAsk);
  ASSERT_TRUE(WaitFor([&] { return ExeOf(shared) == program && ExeOf(own) == program; }));
  daemon.Start(options);

  auto answer = ProgramAsksVersion(ownAsk, ownFd);
  ASSERT_TRUE(answer.has_value()) << "the program asking on its own connection was not served";
  EXPECT_EQ((*answer)["ok"], true) << *answer;
  EXPECT_FALSE(AskVersion(sharedFd).has_value())
      << "answered a process other than the one that connected and was checked";
  EXPECT_TRUE(ClosedByTheDaemon(sharedFd))
      << "the connection stayed open after another process wrote on it";

  for (int fd : {sharedAsk, sharedFd, ownAsk, ownFd})
    close(fd);
  EndChild(shared);
  EndChild(own);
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
  options.refusalMemory = std::chrono::milliseconds(0); // each connection within the limit asks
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

// An account refused by the seat rule that asks, is refused and comes back, over and over, one
// connection at a time (never over its limit): logind is asked once, and every later connection
// is refused from the daemon's memory of the answer, in the same words.
TEST(UsbDaemonLoop, AnAccountRefusedAgainAndAgainCostsOneLogindQuery) {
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
  options.refusalMemory = std::chrono::hours(1); // longer than any run of this test
  daemon.Start(options);
  std::string firstReason;
  for (int i = 0; i < 6; ++i) {
    pid_t child = 0;
    int fd = daemon.ConnectFromChild(stranger, nullptr, &child);
    waitpid(child, nullptr, 0);
    auto refused = AskVersion(fd);
    ASSERT_TRUE(refused.has_value()) << "connection " << i;
    EXPECT_EQ((*refused)["error"], "not permitted") << *refused;
    if (i == 0)
      firstReason = (*refused)["reason"].get<std::string>();
    EXPECT_EQ((*refused)["reason"], firstReason) << i;
    EXPECT_TRUE(ClosedByTheDaemon(fd)) << "connection " << i << " stayed open after its refusal";
    close(fd);
  }
  EXPECT_NE(firstReason.find("uid 65534"), std::string::npos) << firstReason;
  EXPECT_EQ(asked.load(), 1) << "logind was asked again for an account refused a moment ago";
}

// A per-user install (the layout scripts/install-user makes and the program updates itself in)
// under a data folder other than ~/.local/share, here below /tmp, run from a shell that does not
// carry the XDG_DATA_HOME it was installed under: the daemon knows it by its place, and by
// whom every folder on its way belongs to. A copy outside that layout is not the program, nor is
// the install once another account may write in a folder on its way.
TEST(UsbDaemonLoop, APerUserInstallIsKnownWhereverItsDataFolderIs) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs the install as another account";
  const uid_t member = 65534;
  namespace fs = std::filesystem;
  char folder[] = "/tmp/qv-usbd-install-XXXXXX";
  ASSERT_TRUE(mkdtemp(folder));
  ASSERT_EQ(chmod(folder, 0755), 0);
  const fs::path data = fs::canonical(folder) / "data";
  const fs::path own = data / "quorvane-stream/versions/2026-10-15-0001/bin/quorvane";
  const fs::path copy = data / "quorvane";
  fs::create_directories(own.parent_path());
  for (const fs::path& program : {own, copy})
    fs::copy_file(fs::canonical("/bin/bash"), program);
  for (const auto& entry : fs::recursive_directory_iterator(data))
    ASSERT_EQ(lchown(entry.path().c_str(), member, member), 0);
  ASSERT_EQ(chown(data.c_str(), member, member), 0);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  DaemonOptions options;
  options.callers.activeOnSeat = [](uid_t) { return true; };
  options.apps = {{"/nonexistent/quorvane"}, 0};

  // The caller runs the program by the time the daemon first looks at it.
  auto answered = [&](const fs::path& program) {
    DaemonLoop daemon;
    pid_t child = 0;
    int ask = -1;
    int fd = daemon.ConnectFromChild(member, program.c_str(), &child, &ask);
    EXPECT_TRUE(WaitFor([&] { return ExeOf(child) == program.string(); })) << ExeOf(child);
    daemon.Start(options);
    auto reply = ProgramAsksVersion(ask, fd);
    close(ask);
    close(fd);
    EndChild(child);
    return reply && (*reply)["ok"] == true;
  };
  EXPECT_TRUE(answered(own)) << "the member's install below " << data << " was refused";
  EXPECT_FALSE(answered(copy)) << "a copy of the program outside the install was answered";
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  EXPECT_FALSE(answered(own)) << "answered with " << data << " open to every account";
  fs::remove_all(folder);
}

// Callers admitted whoever runs the test: any account counts as at a seat, and the program is this
// test's own executable, as its owner left it.
DaemonOptions AdmittingThisProgram() {
  DaemonOptions options;
  options.callers.activeOnSeat = [](uid_t) { return true; };
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  struct stat info {};
  EXPECT_EQ(stat(self.c_str(), &info), 0);
  options.apps = {{self}, info.st_uid};
  return options;
}

// The bytes of `count` "version" requests, back to back.
std::string VersionRequests(size_t count) {
  const std::string one = *Platform::Ipc::EncodeFrame({{"op", "version"}});
  std::string all;
  all.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i)
    all += one;
  return all;
}

// Asks `questions` times without ever reading an answer, a lot at a time, each once the daemon
// has taken the one before (it holds no more than a request's worth of bytes ahead of what it
// has handled). False when the daemon closed the connection first.
bool AskWithoutReading(int fd, size_t questions) {
  const size_t perLot = 8192 / VersionRequests(1).size();
  for (size_t asked = 0; asked < questions; asked += perLot) {
    if (!WriteAll(fd, VersionRequests(std::min(perLot, questions - asked))))
      return false;
    int queued = 0;
    if (!WaitFor([&] { return ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0; }))
      return false;
  }
  return true;
}

// How many replies to "version", each written on its own, a fresh socket takes before a writer
// would have to wait: what a caller that never reads lets the daemon write before its socket is
// full.
size_t RepliesASocketHolds() {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string reply = *Platform::Ipc::EncodeFrame(
      {{"ok", true}, {"version", kDaemonVersion}, {"protocol", Usbd::kProtocol}});
  size_t held = 0;
  while (send(pair[0], reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
         ssize_t(reply.size()))
    ++held;
  close(pair[0]);
  close(pair[1]);
  return held;
}

// A caller asks many questions and reads none of the answers, more than its socket can hold: the
// daemon keeps what does not fit for it and goes on answering others at once (before, its one
// loop waited up to two seconds on the full socket and then dropped the caller). When the caller
// reads at last, every answer is there.
TEST(UsbDaemonLoop, ACallerThatDoesNotReadHoldsNoOneUp) {
  const size_t questions = std::max<size_t>(3 * RepliesASocketHolds(), 64);
  DaemonLoop daemon;
  DaemonOptions options = AdmittingThisProgram();
  options.outboxLimit = 2 * questions * 64 + kUsbdOutboxLimit; // never full in this test
  daemon.Start(options);

  int silent = daemon.ConnectHere();
  ASSERT_TRUE(AskWithoutReading(silent, questions)) << "the daemon dropped the silent caller";
  int asker = daemon.ConnectHere();
  auto answer = AskVersion(asker);
  ASSERT_TRUE(answer.has_value()) << "the other caller was not answered";
  EXPECT_EQ((*answer)["ok"], true) << *answer;
  EXPECT_EQ(RepliesRead(silent, questions), questions)
      << "the caller that read late lost answers (or was dropped)";
  close(asker);
  close(silent);
}

// A caller that never reads and never stops asking fills its own outbox: the daemon drops it
// then, says why in its log, and whoever else asks is answered.
TEST(UsbDaemonLoop, ACallerThatNeverReadsIsDroppedWhenItsOutboxIsFull) {
  std::vector<std::string> lines;
  std::mutex linesLock;
  SetUsbLogSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(linesLock);
    lines.emplace_back(line);
  });
  {
    DaemonLoop daemon;
    daemon.Start(AdmittingThisProgram());
    int silent = daemon.ConnectHere();
    // Far more answers than the socket and the outbox hold together: the daemon closes the
    // connection before they are all asked.
    size_t asked = 0;
    while (asked < 1000000 && AskWithoutReading(silent, 1000))
      asked += 1000;
    EXPECT_LT(asked, 1000000u) << "the daemon kept a caller that never reads";
    EXPECT_LT(RepliesRead(silent, asked), asked);
    int asker = daemon.ConnectHere();
    auto answer = AskVersion(asker);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["ok"], true) << *answer;
    close(asker);
    close(silent);
  }
  SetUsbLogSinkForTesting(nullptr);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("does not read its replies") != std::string::npos;
  }));
}

} // namespace
} // namespace UsbDaemonLoopTestLocal
} // namespace Quorvane::Usb
