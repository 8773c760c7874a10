// The server's start as a test program sees it when Xvfb misbehaves, with a stand-in "Xvfb" first
// on PATH, and when another server holds the display number it draws, with the real one. Each
// case runs in a child process: the server is started once per process.

#include "platform/testing/XvfbDisplay.h"

#include "platform/testing/XDisplayNumbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Quorvane::Platform::Testing::XDisplayNumbers;
using Quorvane::Platform::Testing::XvfbDisplay;

namespace {

class XvfbDisplayStart : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char pattern[] = "/tmp/xvfb-display-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A stand-in Xvfb: `body` runs with $fd set to the -displayfd argument.
  void FakeXvfb(const std::string& body) const {
    auto path = dir_ / "Xvfb";
    std::ofstream(path) << "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = -displayfd ] && fd=$2; shift; done\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Starts the server with only the stand-in on PATH, says what Ensure answered on standard
  // error and exits 0 when it succeeded.
  [[noreturn]] void EnsureAndReport() const {
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    std::string error;
    bool ok = XvfbDisplay::Ensure(&error);
    fprintf(stderr, "ensure: %s\n", error.c_str());
    _exit(ok ? 0 : 1);
  }

  std::filesystem::path dir_;
};

TEST_F(XvfbDisplayStart, AServerThatEndsEarlySaysHowAndWhatItWrote) {
  FakeXvfb("echo 'Fatal server error:' >&2\necho '(EE) no screens found' >&2\nexit 3");
  EXPECT_EXIT(EnsureAndReport(), ::testing::ExitedWithCode(1),
              "ensure: Xvfb exited with status 3 before it reported a display; it said "
              "\"Fatal server error:\n\\(EE\\) no screens found\" \\(5 display numbers "
              "tried\\)");
}

// A server that gives up its display pipe without a number but goes on running is no number
// taken: it is not tried again, and is made to end when SIGTERM does not end it.
TEST_F(XvfbDisplayStart, AServerThatHangsAfterClosingItsPipeIsKilledAndNotRetried) {
  // The child running the case makes a folder of its own: the starts are counted in this one's.
  const std::string starts = (dir_ / "starts").string();
  setenv("QV_FAKE_XVFB_STARTS", starts.c_str(), 0);
  FakeXvfb("echo started >>\"$QV_FAKE_XVFB_STARTS\"\ntrap '' TERM\neval \"exec $fd>&-\"\n"
           "while :; do sleep 1; done");
  EXPECT_EXIT(EnsureAndReport(), ::testing::ExitedWithCode(1),
              "ensure: Xvfb closed its display pipe without a display number; it said nothing\n");
  unsetenv("QV_FAKE_XVFB_STARTS");
  std::ifstream in(starts);
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    ++count;
  EXPECT_EQ(count, 1);
}

// A real Xvfb on `number`, which it reports through -displayfd once it listens; -1 when it ends
// first (another server holds the number). It ends with this process.
pid_t HoldDisplay(int number) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
      _exit(127);
    close(fds[0]);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    const std::string display = ":" + std::to_string(number), fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // Read to the line's end: the server fails on writing it to a closed pipe.
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  close(fds[0]);
  if (pid > 0 && c != '\n') {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Holds the first of a few random numbers with a real server, starts the display with them in
// order, says what it took and exits 0 when that is one of the later ones.
[[noreturn]] void StartPastAHeldNumber() {
  std::vector<int> numbers = XDisplayNumbers::Random(6);
  pid_t holder = -1;
  while (holder < 0 && numbers.size() > 3) {
    holder = HoldDisplay(numbers.front());
    if (holder < 0)
      numbers.erase(numbers.begin());
  }
  if (holder < 0)
    _exit(2);
  XvfbDisplay::SetDisplayNumbers(numbers);
  std::string error;
  bool ok = XvfbDisplay::Ensure(&error);
  const std::string name = XvfbDisplay::Name();
  fprintf(stderr, "held :%d, started %s: %s\n", numbers.front(), name.c_str(), error.c_str());
  bool later = std::any_of(numbers.begin() + 1, numbers.end(),
                           [&](int n) { return name == ":" + std::to_string(n); });
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
  _exit(ok && later ? 0 : 1);
}

// The server takes the next number when another server holds the one drawn first, not the lowest
// free one (which Xvfb would choose itself).
TEST_F(XvfbDisplayStart, ANumberAnotherServerHoldsIsPassedOver) {
  EXPECT_EXIT(StartPastAHeldNumber(), ::testing::ExitedWithCode(0),
              "held :[0-9]+, started :[0-9]+: \n");
}

void Ignore(int) {}

// Another child ending while the server starts interrupts the wait for its display number; that
// is no answer from the server, whose number comes a moment later.
TEST_F(XvfbDisplayStart, AnotherChildEndingDuringTheWaitIsNotAFailure) {
  FakeXvfb("sleep 1\necho 59999 >&$fd\nexec sleep 60");
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = Ignore;
        sigaction(SIGCHLD, &action, nullptr);
        if (fork() == 0) {
          usleep(200 * 1000); // ends inside the server's one-second wait: shapes the race
          _exit(0);
        }
        EnsureAndReport();
      },
      ::testing::ExitedWithCode(1), "ensure: gtk_init_check failed on :59999");
}

} // namespace
