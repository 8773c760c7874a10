// The server's start as a test program sees it when Xvfb misbehaves, with a stand-in "Xvfb" first
// on PATH. Each case runs in a child process: the server is started once per process.

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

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
              "\"Fatal server error:\n\\(EE\\) no screens found\"");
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
          usleep(200 * 1000);
          _exit(0);
        }
        EnsureAndReport();
      },
      ::testing::ExitedWithCode(1), "ensure: gtk_init_check failed on :59999");
}

} // namespace
