// The two system seams with real processes and files: the command runner (merged output, input,
// time-out killing the group, clean environment and descriptors) and the root file writer (links
// never followed); real useradd on a temporary root; real ntpdig against the lab's SNTP
// responder.
#include "kioskhelper/KioskPolicies.h"
#include "kioskhelper/testing/KioskTestSupport.h"
#include "lab/portal/LabPortal.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <fcntl.h>
#include <signal.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(CommandRunner, RunsWithoutShellWithCleanEnvironmentAndDescriptors) {
  PosixCommandRunner runner;
  // An inheritable descriptor on a marked file must still not reach the tool.
  std::string marker = "/tmp/qv-kiosk-leak-marker-" + std::to_string(getpid());
  int leaked = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaked, 3);
  auto result = runner.Run({"/bin/sh", {"-c", "echo out; echo err >&2; env; ls -l /proc/$$/fd"}});
  close(leaked);
  std::filesystem::remove(marker);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.output.find("out\nerr\n"), std::string::npos);
  EXPECT_NE(result.output.find("LC_ALL=C"), std::string::npos);
  EXPECT_EQ(result.output.find("HOME="), std::string::npos);
  EXPECT_EQ(result.output.find(marker), std::string::npos) << result.output;
  // Standard input carries given bytes; otherwise it is /dev/null.
  Command cat("/bin/cat");
  cat.input = "secret\n";
  EXPECT_EQ(runner.Run(cat).output, "secret\n");
  EXPECT_EQ(runner.Run({"/bin/cat"}).output, "");
  EXPECT_EQ(runner.Run({"/bin/sh", {"-c", "exit 3"}}).status, 3);
  LogCapture logs;
  EXPECT_FALSE(runner.Run({"/no/such/tool"}).started);
  EXPECT_FALSE(runner.Run({"relative-tool"}).started);
  EXPECT_EQ(logs.Count("did not start"), 2u);
}

TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
  PosixCommandRunner runner;
  LogCapture logs;
  std::string pidFile = "/tmp/qv-kiosk-grandchild-" + std::to_string(getpid());
  auto start = std::chrono::steady_clock::now();
  auto result = runner.Run(
      {"/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, std::nullopt, 300ms});
  // Not a speed check: ended well before the 30 s sleep, however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, -1);
  pid_t grandchild = std::stoi(ReadText(pidFile));
  std::filesystem::remove(pidFile);
  // The background sleep was in the tool's group and is gone too (reaped by init shortly).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone =
        kill(grandchild, 0) != 0 ||
        ReadText("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos;
    if (!gone)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(logs.Count("timed out"), 1u);
}

TEST(CommandRunner, TimeOutHoldsAfterTheToolClosedItsOutput) {
  PosixCommandRunner runner;
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto result =
      runner.Run({"/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 5"}, std::nullopt, 300ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(logs.Count("timed out"), 1u);
}

class SystemRootTest : public KioskFixture {};

TEST_F(SystemRootTest, WritesNeverFollowLinks) {
  std::filesystem::create_directories(dir_ / "etc/real");
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "etc/linked");
  EXPECT_FALSE(root_->WriteFile("/etc/linked/file", "x", 0644, getuid(), getgid()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
  // A link in the file's own place is replaced, its target left alone.
  WriteText(dir_ / "outside/target", "keep");
  std::filesystem::create_symlink(dir_ / "outside/target", dir_ / "etc/real/file");
  EXPECT_TRUE(root_->WriteFile("/etc/real/file", "new", 0600, getuid(), getgid()));
  EXPECT_EQ(ReadText(dir_ / "outside/target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "etc/real/file"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "etc/real/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A leftover temporary file of this process does not stop the next write.
  WriteText(dir_ / ("etc/real/.file.tmp." + std::to_string(getpid())), "old");
  EXPECT_TRUE(root_->WriteFile("/etc/real/file", "newer", 0600, getuid(), getgid()));
  EXPECT_EQ(ReadText(dir_ / "etc/real/file"), "newer");
  // Reads refuse links, other owners' modes and oversized files.
  EXPECT_FALSE(root_->ReadFile("/etc/linked/target", 100));
  EXPECT_FALSE(root_->ReadFile("/etc/real/file", 3));
  EXPECT_FALSE(root_->ReadFile("/etc/real/file", 100, getuid(), mode_t(0644)));
  EXPECT_EQ(root_->ReadFile("/etc/real/file", 100, getuid(), mode_t(0600)), "newer");
  EXPECT_FALSE(root_->ReadFile("/etc/real/../real/file", 100));
  EXPECT_TRUE(root_->RemoveFile("/etc/real/missing"));
}

TEST_F(SystemRootTest, RealUseraddOnATemporaryRoot) {
  if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
    GTEST_SKIP() << "needs root and useradd";
  for (const char* file : {"passwd", "group", "shadow", "gshadow", "login.defs"})
    std::filesystem::copy_file(std::filesystem::path("/etc") / file, dir_ / "etc" / file,
                               std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(dir_ / "home");
  // Real account tools with -P on the temporary root; chpasswd has no -P, so it is faked.
  PosixCommandRunner real;
  runner_.On("/usr/sbin/useradd", [&](const Command& c) { return real.Run(c); });
  runner_.On("/usr/sbin/userdel", [&](const Command& c) { return real.Run(c); });
  PlantState({{"token", "t"}});
  fakeHttp_.Route("POST", std::string(kKioskDefaultAuthBaseUrl) + "/api/kiosk/check-in",
                  [](const Platform::HttpRequest&) {
                    return Platform::FakeHttpClient::Reply(200, R"({"status":"enrolled"})");
                  });
  Start();
  RunDue();
  ASSERT_TRUE(daemon_->State().value("provisioned", false)) << logs_.All();
  std::string passwd = ReadText(dir_ / "etc/passwd");
  auto line = passwd.substr(passwd.find("QuorvaneKiosk:"));
  EXPECT_NE(line.find(daemon_->State()["generatedUID"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "home/QuorvaneKiosk"));
  EXPECT_EQ(ReadText("/etc/passwd").find("QuorvaneKiosk:"), std::string::npos); // host untouched
  // A second provisioning keeps the same account.
  std::string uid = daemon_->State()["generatedUID"];
  Start();
  EXPECT_EQ(daemon_->State()["generatedUID"], uid);
}

TEST(KioskTime, RealNtpdigAgainstTheLabSntpResponder) {
  if (access("/usr/bin/ntpdig", X_OK) != 0 || geteuid() != 0)
    GTEST_SKIP() << "needs ntpdig and root (the responder takes port 123)";
  Lab::SntpResponder sntp(2.5);
  std::string error;
  if (!sntp.Start(123, &error))
    GTEST_SKIP() << error;
  PosixCommandRunner runner;
  auto result = runner.Run({"/usr/bin/ntpdig", {"-j", "-t", "2", "127.0.0.1"}, std::nullopt, 20s});
  ASSERT_EQ(result.status, 0) << result.output;
  auto ms = NtpdigOffsetMs(result.Text());
  ASSERT_TRUE(ms) << result.output;
  EXPECT_NEAR(*ms, 2500, 200);
}
