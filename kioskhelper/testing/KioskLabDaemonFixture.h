#pragma once
// Test support: the lab build of the kiosk daemon started as systemd would (a listening socket as
// fd 3, LISTEN_FDS and LISTEN_PID of the daemon itself, NOTIFY_SOCKET for its readiness, the same
// socket again when it is started anew) from a root-owned directory under /run, on
// a temporary root whose account files are copies of this machine's, enrolled against the lab
// portal. Root only: the test is skipped otherwise.

#include "kioskhelper/testing/KioskTestSupport.h"
#include "lab/pki/LabPki.h"
#include "lab/portal/LabPortal.h"
#include "platform/ipc/IpcFrame.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace Quorvane::Kiosk::Testing {

class KioskLabDaemonFixture : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "runs the daemon as root from a root-owned directory under /run";
    char runTemplate[] = "/run/qv-kiosk-lab-XXXXXX";
    ASSERT_TRUE(mkdtemp(runTemplate));
    run_ = runTemplate;
    chmod(run_.c_str(), 0755);
    helper_ = run_ / "QuorvaneKioskHelperLab";
    std::filesystem::copy_file(QV_KIOSK_LAB_HELPER, helper_);
    chmod(helper_.c_str(), 0755);
    unit_ = run_ / "quorvane-kioskd.socket";
    WriteText(unit_, "[Socket]\n");
    record_ = run_ / "commands.jsonl";
    std::string rootTemplate =
        (std::filesystem::temp_directory_path() / "qv-kiosk-root-XXXXXX").string();
    root_ = mkdtemp(rootTemplate.data());
    chmod(root_.c_str(), 0755);
    for (const char* file : {"passwd", "group", "shadow", "gshadow", "login.defs"}) {
      std::filesystem::create_directories(root_ / "etc");
      std::filesystem::copy_file(std::filesystem::path("/etc") / file, root_ / "etc" / file);
    }
    std::filesystem::create_directories(root_ / "home");
    InstallLightDm(root_);
    WriteText(root_ / "sys/class/rtc/rtc0/wakealarm", "");
    files_ = Lab::MakeLoopbackPki().WriteFiles(root_ / "pki");
    portal_ = std::make_unique<Lab::LabPortal>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(portal_->Start(&error)) << error;
    std::filesystem::create_directories(root_ / "var/lib/quorvane/kiosk");
    auto state = root_ / "var/lib/quorvane/kiosk/state.json";
    WriteText(state, nlohmann::json{{"authBaseUrl", portal_->BaseUrl()}}.dump());
    chmod(state.c_str(), 0600);
    StartHelper();
  }

  void TearDown() override {
    StopHelper();
    for (int fd : {listenFd_, notifyFd_})
      if (fd >= 0)
        close(fd);
    if (portal_)
      portal_->Stop();
    if (!run_.empty())
      std::filesystem::remove_all(run_);
    if (!root_.empty())
      std::filesystem::remove_all(root_);
  }

  nlohmann::json Call(const nlohmann::json& request) {
    auto result = Platform::Ipc::Call(socket_, request, std::chrono::seconds(60));
    EXPECT_EQ(result.io, Platform::Ipc::IoResult::kOk) << request << HelperLog();
    return result.reply;
  }

  std::string HelperLog() const { return ReadText(run_ / "helper.log"); }
  // Waits for READY=1 from the running helper on the notification socket, as systemd does for
  // Type=notify (by the sender's credentials: an earlier run's message does not count).
  bool HelperReady() {
    pollfd p{notifyFd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 1000) <= 0)
        continue;
      char text[256] = {};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
      iovec io{text, sizeof text - 1};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(notifyFd_, &message, 0);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      if (n <= 0 || !header || header->cmsg_type != SCM_CREDENTIALS)
        continue;
      ucred sender{};
      std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
      if (sender.pid == pid_ && std::string(text, size_t(n)).find("READY=1") != std::string::npos)
        return true;
    }
    return false;
  }
  // As at shutdown: SIGTERM and wait for the helper to end.
  void StopHelper() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Stopped and started anew on a fresh listening socket at the same path, as after the socket
  // unit itself was restarted.
  void RestartHelperOnNewSocket() {
    StopHelper();
    for (int* fd : {&listenFd_, &notifyFd_}) {
      if (*fd >= 0)
        close(*fd);
      *fd = -1;
    }
    unlink(socket_.c_str());
    unlink((run_ / "notify.sock").c_str());
    StartHelper();
  }
  bool HelperStarted() const {
    return WaitFor([&] { return std::filesystem::exists(run_ / "helper.log"); },
                   std::chrono::seconds(10));
  }

  uint32_t KioskUid() const {
    std::istringstream in(ReadText(root_ / "etc/passwd"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("QuorvaneKiosk:", 0) == 0)
        return uint32_t(std::stoul(line.substr(line.find(':', 14) + 1)));
    return 0;
  }

  // Whether the daemon ran `tool` with `firstArg` as its first argument.
  bool Recorded(const std::string& tool, const std::string& firstArg) const {
    std::istringstream in(ReadText(record_));
    std::string line;
    while (std::getline(in, line)) {
      auto call = nlohmann::json::parse(line, nullptr, false);
      if (call.value("tool", "") == tool && !call["args"].empty() && call["args"][0] == firstArg)
        return true;
    }
    return false;
  }

  std::filesystem::path run_, root_, helper_, unit_, record_;
  std::string socket_;
  std::string adminGroup_; // passed as --admin-group when set before SetUp
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabPortal> portal_;
  pid_t pid_ = -1;

  // Starts the helper on the one listening socket, as the service manager does at boot and on
  // every start after that.
  void StartHelper() {
    if (listenFd_ < 0) {
      ASSERT_NO_FATAL_FAILURE(MakeSockets());
    }
    std::string script = "LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --root \"$1\" --app \"$2\" "
                         "--ca \"$3\" --record \"$4\" --admin-group \"$6\" 2>>\"$5\"";
    std::vector<std::string> args = {"/bin/sh",
                                     "-c",
                                     script,
                                     helper_.string(),
                                     root_.string(),
                                     SelfExe(),
                                     files_.caPem.string(),
                                     record_.string(),
                                     (run_ / "helper.log").string(),
                                     adminGroup_};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listenFd_, 3);
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    std::string notify = "NOTIFY_SOCKET=" + (run_ / "notify.sock").string();
    char* env[] = {asan.data(), notify.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

private:
  void MakeSockets() {
    socket_ = (run_ / "kioskd.sock").string();
    listenFd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(socket_.c_str(), 0666);
    ASSERT_EQ(listen(listenFd_, 16), 0);
    notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string notify = (run_ / "notify.sock").string();
    std::strcpy(address.sun_path, notify.c_str());
    ASSERT_EQ(bind(notifyFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int on = 1;
    ASSERT_EQ(setsockopt(notifyFd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  }

  int listenFd_ = -1, notifyFd_ = -1;
};

} // namespace Quorvane::Kiosk::Testing
