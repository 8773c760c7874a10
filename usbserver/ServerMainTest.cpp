// The command line, run as a separate process: the fixture build of the server reads its devices
// from a file, so exit statuses, standard error and signals are those of the real program.
#include "usbserver/ServerMain.h"
#include "usbserver/BridgeSocketLink.h"
#include "usbserver/testing/ListeningSocket.h"
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Quorvane::Usb {
namespace ServerMainTestLocal {
namespace {

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/qusb.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
  std::string path;
};

// One run of the fixture server with its output collected.
class ServerProcess {
public:
  // launcher: a program (and its arguments) that runs the server, such as the socket activator.
  // server: the server executable, the fixture build where it was built unless given.
  ServerProcess(const std::string& fixture, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv = {},
                const std::vector<std::string>& launcher = {},
                const std::string& server = QV_FIXTURE_SERVER) {
    fixturePath_ = dir_.path + "/devices.txt";
    std::ofstream(fixturePath_) << fixture;
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> env;
    auto overridden = [&](const char* e) {
      for (auto& x : extraEnv)
        if (std::strncmp(e, x.c_str(), x.find('=') + 1) == 0)
          return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "QUORVANE_USB_", 13) != 0 && !overridden(*e))
        env.push_back(*e);
    env.push_back("QV_USB_FIXTURE=" + fixturePath_);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : launcher)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(server.c_str()));
    for (auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* program = launcher.empty() ? server.c_str() : launcher[0].c_str();
    EXPECT_EQ(posix_spawnp(&pid_, program, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Reads standard error until it holds text (or the process ends, or a generous limit passes
  // for a loaded machine); true when found.
  bool WaitForError(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stderr_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count())))
        return false;
    }
    return true;
  }
  int Wait() {
    while (Pump(-1)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return stdout_; }
  const std::string& Err() const { return stderr_; }
  std::string SocketPath() const { return dir_.path + "/b.sock"; }
  std::string FixturePath() const { return fixturePath_; }
  std::string Dir() const { return dir_.path; }

private:
  // One read from whichever pipe is ready; false when both are closed or nothing came.
  bool Pump(int timeoutMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0)
      return false;
    if (poll(p, 2, timeoutMs) <= 0)
      return false;
    char buf[4096];
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
        continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? stdout_ : stderr_).append(buf, size_t(n));
      any = true;
    }
    return any || out_ >= 0 || err_ >= 0;
  }

  TempDir dir_;
  std::string fixturePath_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
};

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(ServerCommandLine, UsageErrors) {
  ServerEnvironment env;
  const std::string usage = UsageText(env);
  // Every option's description starts at character 58 of its line.
  EXPECT_EQ(usage,
            "QuorvaneUSBServer 2026.10.15\n"
            "  --enumerate [--json]                                   list USB devices (JSON "
            "array on stdout)\n"
            "  --serve --bridge-socket <path> --device <id> [...]     capture and relay over the "
            "stream's socket\n"
            "  --daemon                                               system daemon: systemd unit "
            "quorvane-usbd.service\n"
            "Device ids come from --enumerate. --device may be repeated (up to 16).\n"
            "Exit: 0 normal end, 2 every device refused for exclusive access, 1 any other "
            "error.\n");
  for (const char* option : {"  --enumerate", "  --serve", "  --daemon"}) {
    size_t line = usage.find(option);
    ASSERT_NE(line, std::string::npos) << option;
    EXPECT_EQ(usage.find_first_not_of(' ', usage.find("  ", line + 2)) - line, 57u) << option;
  }
  struct Row {
    std::vector<std::string> args;
    bool banner;
  };
  const Row rows[] = {
      {{}, false},
      {{"--json"}, false},
      {{"--bogus"}, false},
      {{"--enumerate", "--device"}, false},
      {{"--daemon", "--serve"}, false},
      {{"--enumerate", "--serve"}, false},
      {{"--serve", "--device", "0x01100000"}, true},
      {{"--serve", "--bridge-socket", "/tmp/x"}, true},
  };
  for (const auto& row : rows) {
    ServerProcess p("0x01100000 plain\n", row.args);
    EXPECT_EQ(p.Wait(), 1) << testing::PrintToString(row.args);
    EXPECT_NE(p.Err().find(usage), std::string::npos) << testing::PrintToString(row.args);
    EXPECT_EQ(CountOf(p.Err(), "serving 1 device(s) over ") +
                  CountOf(p.Err(), "serving 0 device(s) over "),
              row.banner ? 1 : 0)
        << testing::PrintToString(row.args);
  }
}

TEST(ServerCommandLine, EnumerateWritesTheListAndLogLevelsFilter) {
  ServerProcess list("0x01100000 plain\n0x01200000 keyboard\n", {"--enumerate", "--json"});
  EXPECT_EQ(list.Wait(), 0);
  // A JSON array, one device a line, in the order enumerated.
  const nlohmann::json listed = nlohmann::json::parse(list.Out(), nullptr, false);
  ASSERT_TRUE(listed.is_array()) << list.Out();
  ASSERT_EQ(listed.size(), 2u) << list.Out();
  EXPECT_EQ(listed[0]["id"], "0x01100000");
  EXPECT_EQ(listed[1]["id"], "0x01200000");
  EXPECT_EQ(listed[1]["reason"], "keyboard or mouse");
  EXPECT_EQ(list.Out().substr(0, 28), "[\n {\"id\":\"0x01100000\",\"descr");
  EXPECT_EQ(CountOf(list.Out(), "\n {"), 2) << list.Out();
  EXPECT_EQ(CountOf(list.Err(), "[INFO] enumerated 2 device(s)"), 1);

  struct Row {
    const char* level;
    bool info;
  };
  for (const Row& row :
       {Row{"QUORVANE_USB_LOG_LEVEL=0", false}, Row{"QUORVANE_USB_LOG_LEVEL=", false},
        Row{"QUORVANE_USB_LOG_LEVEL=x", false}, Row{"QUORVANE_USB_LOG_LEVEL=9", true},
        Row{"QUORVANE_USB_LOG_LEVEL=-1", true}, Row{"QUORVANE_USB_LOG_LEVEL=2", true}}) {
    ServerProcess p("", {"--enumerate"}, {row.level});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Out(), "[]\n");
    EXPECT_EQ(CountOf(p.Err(), "[INFO] enumerated 0 device(s)"), row.info ? 1 : 0) << row.level;
  }
  ServerProcess failing("!enumerate-fails\n", {"--enumerate"});
  EXPECT_EQ(failing.Wait(), 1);
  EXPECT_EQ(CountOf(failing.Err(), "[ERR] USB enumeration failed"), 1);
}

TEST(ServerCommandLine, CaptureRefusalsDecideTheExitStatus) {
  const std::string fixture = "0x01100000 plain held=held by driver usbhid (interface 0)\n"
                              "0x01200000 plain held=\n"
                              "0x01300000 keyboard\n"
                              "0x01400000 plain fails\n";
  ServerProcess held(fixture, {"--serve", "--bridge-socket", "/tmp/none", "--device", "0x01100000",
                               "--device", "0x01200000"});
  EXPECT_EQ(held.Wait(), 2);
  EXPECT_EQ(CountOf(held.Err(), "every requested device is held exclusively (0x01100000: held by "
                                "driver usbhid (interface 0); 0x01200000: held exclusively); "
                                "nothing to serve"),
            1);
  ServerProcess mixed(fixture, {"--serve", "--bridge-socket", "/tmp/none", "--device", "0x01100000",
                                "--device", "0x01300000"});
  EXPECT_EQ(mixed.Wait(), 1);
  EXPECT_EQ(CountOf(mixed.Err(), "0x01300000 is not shared: keyboard or mouse"), 1);
  EXPECT_EQ(CountOf(mixed.Err(), "no requested device could be captured"), 1);
  ServerProcess failed(fixture,
                       {"--serve", "--bridge-socket", "/tmp/none", "--device", "0x01400000"});
  EXPECT_EQ(failed.Wait(), 1);
  // Without a list the device's own descriptors still keep a never-tier device local.
  ServerProcess unlisted("!enumerate-fails\n" + fixture,
                         {"--serve", "--bridge-socket", "/tmp/none", "--device", "0x01300000"});
  EXPECT_EQ(unlisted.Wait(), 1);
  EXPECT_EQ(CountOf(unlisted.Err(), "0x01300000 is not shared: keyboard or mouse"), 1);
}

TEST(ServerCommandLine, SigtermWhileConnectingReleasesAndExitsZero) {
  ServerProcess p(
      "0x01100000 plain\n",
      {"--serve", "--bridge-socket", "/tmp/qusb-nobody-listens/b.sock", "--device", "0x01100000"});
  ASSERT_TRUE(p.WaitForError("device 1 is 0x01100000"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(CountOf(p.Err(), "did not accept a connection within 10000ms"), 1);
  EXPECT_EQ(CountOf(p.Err(), "device 1 (0x01100000) released"), 1);
}

TEST(ServerCommandLine, SeventeenIdsServeSixteen) {
  std::string fixture;
  std::vector<std::string> args = {"--serve", "--device", "0x01100000"}; // duplicate below
  for (int i = 1; i <= 17; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "0x01%02x0000", i);
    fixture += std::string(id) + " plain\n";
    args.push_back("--device");
    args.push_back(id);
  }
  TempDir dir;
  std::string path = dir.path + "/b.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  args.push_back("--bridge-socket");
  args.push_back(path);
  ServerProcess p(fixture, args, {"QUORVANE_USB_RECV_TIMEOUT_MS=20"});
  int fd = accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  BridgeSocketLink app;
  ASSERT_TRUE(app.Adopt(fd));
  int arrivals = 0;
  uint32_t highest = 0;
  while (arrivals < 16) {
    QUORVANE_USB_PACKET_HEADER h;
    std::vector<uint8_t> payload;
    int r = app.RecvPacket(h, payload);
    ASSERT_NE(r, 2);
    if (r == 0 && h.type == kPacketDeviceArrival) {
      ++arrivals;
      highest = std::max(highest, LoadLe32(payload.data()));
    }
  }
  EXPECT_EQ(highest, 16u);
  app.Close();
  EXPECT_EQ(p.Wait(), 0);
  close(listener);
  EXPECT_EQ(CountOf(p.Err(), "at most 16 devices at once; 0x01110000 not captured"), 1);
  EXPECT_EQ(CountOf(p.Err(), "device 1 is 0x01100000"), 1);
  EXPECT_EQ(CountOf(p.Err(), " is 0x01100000"), 1);
  EXPECT_EQ(CountOf(p.Err(), "session ended: bridge socket closed"), 1);
  EXPECT_EQ(CountOf(p.Err(), ") released"), 16);
}

size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// The far side of a served device, collecting the answers on a thread of its own so that the
// server is never held up by a full socket.
class FarSide {
public:
  explicit FarSide(int fd) {
    EXPECT_TRUE(link.Adopt(fd));
    QUORVANE_USB_PACKET_HEADER h;
    std::vector<uint8_t> payload;
    for (int i = 0; i < 500 && !arrived_; ++i)
      arrived_ = link.RecvPacket(h, payload) == 0 && h.type == kPacketDeviceArrival;
    reader_ = std::thread([this] { Read(); });
  }
  ~FarSide() {
    link.Shutdown();
    reader_.join();
    link.Close();
  }
  bool Arrived() const { return arrived_; }
  void Send(uint64_t urbId, uint8_t endpoint, uint8_t type, uint8_t direction, uint32_t length,
            const uint8_t setup[8], const std::vector<uint8_t>& out = {}) {
    auto p = UrbRequestPayload(urbId, 1, endpoint, type, direction, length, 0, setup, out.data(),
                               out.size());
    EXPECT_TRUE(link.SendPacket(kPacketUrbRequest, p.data(), uint32_t(p.size())));
  }
  // Waits up to 60 s until pred holds over the answers so far (urbId to ntStatus).
  bool WaitUntil(const std::function<bool(const std::map<uint64_t, uint32_t>&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(answers_); });
  }
  BridgeSocketLink link;

private:
  void Read() {
    QUORVANE_USB_PACKET_HEADER h;
    std::vector<uint8_t> payload;
    int r;
    while ((r = link.RecvPacket(h, payload)) != 2) {
      UsbUrbResponse response;
      if (r != 0 || h.type != kPacketUrbResponse ||
          !ParseUrbResponse(payload.data(), payload.size(), response))
        continue;
      std::lock_guard<std::mutex> lock(mutex_);
      answers_[response.urbId] = response.ntStatus;
      changed_.notify_all();
    }
  }
  bool arrived_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, uint32_t> answers_;
  std::thread reader_;
};

// A machine that fills the device's workers with reads the device never ends, then sends 64 MiB
// of OUT requests: the server stays within a fixed memory bound above idle and still answers a
// GET_DESCRIPTOR.
TEST(HostileMachine, AFloodNeitherGrowsTheServerNorStarvesTheDevice) {
  TempDir dir;
  std::string path = dir.path + "/b.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The sanitizer's quarantine keeps freed blocks resident on purpose; it would be measured
  // as growth.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asanOptions =
      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0";
  ServerProcess p("0x01100000 plain\n",
                  {"--serve", "--bridge-socket", path, "--device", "0x01100000"}, {asanOptions});
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  auto far = std::make_unique<FarSide>(fd);
  ASSERT_TRUE(far->Arrived());
  size_t idle = ResidentBytes(p.Pid());
  ASSERT_GT(idle, 0u);

  const uint8_t none[8] = {};
  for (uint64_t i = 1; i <= 64; ++i) // bulk reads without a time-out; the device never answers
    far->Send(i, 0x81, 2, 1, 512, none);
  const std::vector<uint8_t> block(65536, 0xA5);
  for (uint64_t i = 1000; i < 2000; ++i)
    far->Send(i, 0x01, 2, 0, 65536, none, block);
  const uint8_t getDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  far->Send(5000, 0x00, 0, 1, 18, getDescriptor);
  ASSERT_TRUE(far->WaitUntil([](auto& a) { return a.count(5000) > 0; }));
  size_t grown = ResidentBytes(p.Pid()) - idle;
  EXPECT_LT(grown, size_t(48) << 20) << "grew by " << (grown >> 20) << " MiB";
  ASSERT_TRUE(far->WaitUntil([](auto& a) {
    size_t refused = 0;
    for (auto& [id, status] : a)
      refused += status == kStatusInsufficientResources;
    return refused >= 700;
  }));
  far.reset();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(CountOf(p.Err(), "dev=1 request queue full"), 1) << p.Err();
  EXPECT_EQ(CountOf(p.Err(), "device 1 (0x01100000) released"), 1);
}

// A machine that sends packets the server does not handle (type 15, which no side uses), 500,000
// of them: the server writes a burst of lines and a count of the rest, its whole log staying under
// 64 KiB (it was some 70 bytes a packet, 35 MB in all), and still answers the device's requests.
// The server's limit is a rate (a burst of 20 lines per 5 s window), so what the log may hold is
// counted from the windows the run spanned: a starved machine takes a minute over it, not seconds.
TEST(HostileMachine, UnhandledPacketsWithoutEndKeepTheLogSmall) {
  const auto started = std::chrono::steady_clock::now();
  TempDir dir;
  std::string path = dir.path + "/b.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ServerProcess p("0x01100000 plain\n",
                  {"--serve", "--bridge-socket", path, "--device", "0x01100000"});
  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  auto far = std::make_unique<FarSide>(fd);
  ASSERT_TRUE(far->Arrived());
  const uint8_t junk[16] = {};
  int sent = 0;
  while (sent < 500000 && far->link.SendPacket(kPacketUnused, junk, sizeof junk))
    ++sent;
  if (sent < 500000) {
    far.reset();
    p.Wait();
    FAIL() << "sent " << sent << ": " << p.Err().substr(0, 4000);
  }
  const uint8_t getDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  far->Send(5000, 0x00, 0, 1, 18, getDescriptor);
  ASSERT_TRUE(far->WaitUntil([](auto& a) { return a.count(5000) > 0; }));
  far.reset();
  EXPECT_EQ(p.Wait(), 0);
  std::printf("server log after %d unhandled packets: %zu bytes, %d lines\n", sent, p.Err().size(),
              CountOf(p.Err(), "\n"));
  const auto windows = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
              .count() /
          5 +
      2);
  EXPECT_LT(p.Err().size(), std::max(size_t(64) << 10, size_t(windows) * 4096));
  EXPECT_GE(CountOf(p.Err(), "unhandled packet type 15"), 1);
  EXPECT_LE(CountOf(p.Err(), "unhandled packet type 15"), 20 * windows);
}

// The installed units as systemd reads them, with ExecStart pointed at the built server.
TEST(ServerCommandLine, DaemonUnitsVerify) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  std::ifstream in(QV_USBD_SERVICE);
  std::stringstream text;
  text << in.rdbuf();
  std::string service = text.str();
  ASSERT_NE(service.find(" --daemon"), std::string::npos);
  size_t start = service.find("ExecStart=") + 10;
  service.replace(start, service.find(' ', start) - start, QV_FIXTURE_SERVER);
  std::ofstream(dir.path + "/quorvane-usbd.service") << service;
  std::ifstream socketIn(QV_USBD_SOCKET);
  std::stringstream socketText;
  socketText << socketIn.rdbuf();
  EXPECT_NE(socketText.str().find("ListenStream=/run/quorvane/usbd.sock"), std::string::npos);
  EXPECT_NE(socketText.str().find("SocketMode=0666"), std::string::npos);
  std::ofstream(dir.path + "/quorvane-usbd.socket") << socketText.str();
  std::string cmd = "cd " + dir.path +
                    " && systemd-analyze verify --man=no ./quorvane-usbd.socket "
                    "./quorvane-usbd.service > verify.txt 2>&1";
  int rc = system(cmd.c_str());
  std::ifstream out(dir.path + "/verify.txt");
  std::stringstream outText;
  outText << out.rdbuf();
  EXPECT_EQ(rc, 0) << outText.str();
  EXPECT_EQ(outText.str().find("quorvane-usbd"), std::string::npos) << outText.str();
}

// A client of the daemon's socket: frames of platform/ipc, a descriptor riding on a frame.
class DaemonClient {
public:
  // Once the socket listens (the activator makes it after it starts).
  bool Connect(const std::string& path) {
    if (!Testing::WaitUntilListening(path))
      return false;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DaemonClient() {
    if (fd_ >= 0)
      close(fd_);
  }
  void SendRaw(const std::string& bytes, int passFd = -1) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(h), &passFd, sizeof passFd);
    }
    ASSERT_EQ(sendmsg(fd_, &msg, MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The reply as text; empty when the daemon closed the connection instead.
  std::string Call(const std::string& json, int passFd = -1) {
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
      frame[i] = char(json.size() >> (8 * i));
    SendRaw(frame + json, passFd);
    return ReadReply();
  }
  std::string ReadReply() {
    unsigned char head[4];
    if (!ReadAll(head, 4))
      return {};
    uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    std::string body(n, '\0');
    return ReadAll(reinterpret_cast<unsigned char*>(body.data()), n) ? body : std::string();
  }

private:
  bool ReadAll(unsigned char* p, size_t n) {
    while (n) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 10000) <= 0)
        return false;
      ssize_t r = read(fd_, p, n);
      if (r <= 0)
        return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  int fd_ = -1;
};

std::vector<std::string> Activator(const ServerProcess& p, const std::string& socket,
                                   const std::string& app) {
  std::vector<std::string> l{"systemd-socket-activate", "-l", socket};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name))
      l.push_back(std::string("-E") + name + "=" + v);
  l.push_back("-EQV_USB_FIXTURE=" + p.FixturePath());
  if (!app.empty())
    l.push_back("-EQV_USBD_APP=" + app);
  l.push_back("-EQUORVANE_USB_RECV_TIMEOUT_MS=20");
  return l;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

const char* const kTwoDevices = "0x01100000 plain\n0x01200000 hid\n";

TEST(UsbDaemon, SocketActivatedRequests) {
  if (system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  TempDir sockets;
  const std::string path = sockets.path + "/usbd.sock";
  // Only its fixture file is used: run outside systemd it ends at once.
  ServerProcess p(kTwoDevices, {"--daemon"});
  ServerProcess daemon(kTwoDevices, {"--daemon"}, {}, Activator(p, path, SelfExe()));
  DaemonClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(c.Call(R"({"op":"version"})"), R"({"ok":true,"protocol":1,"version":"2026.10.15"})");
  std::string listing = c.Call(R"({"op":"enumerate"})");
  EXPECT_NE(listing.find("\"devices\":["), std::string::npos) << listing;
  EXPECT_EQ(c.Call(R"({"op":"Version"})"), R"({"code":1,"error":"unknown op","ok":false})");
  EXPECT_EQ(c.Call("[1]"), R"({"code":1,"error":"bad request","ok":false})");
  // A pipe is no socket; the request is still answered.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::string r = c.Call(R"({"op":"serve","devices":["0x01100000"]})", pipeFds[0]);
  EXPECT_NE(r.find("socket unusable"), std::string::npos) << r;
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_NE(c.Call(R"({"op":"serve","devices":["0x01100000"]})").find("fd missing"),
            std::string::npos);
  // A real bridge: the arrival comes out on the app's end.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  r = c.Call(R"({"op":"serve","devices":["0x01100000", 5]})", pair[1]);
  close(pair[1]);
  EXPECT_NE(r.find(R"("served":["0x01100000"])"), std::string::npos) << r;
  BridgeSocketLink app;
  ASSERT_TRUE(app.Adopt(pair[0]));
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  bool arrived = false;
  for (int i = 0; i < 500 && !arrived; ++i)
    arrived = app.RecvPacket(h, payload) == 0 && h.type == kPacketDeviceArrival;
  EXPECT_TRUE(arrived);
  // Another connection is another peer: busy.
  DaemonClient other;
  ASSERT_TRUE(other.Connect(path));
  EXPECT_NE(other.Call(R"({"op":"stop"})").find("busy"), std::string::npos);
  // An oversized length ends that connection without a reply.
  other.SendRaw(std::string("\xff\xff\xff\x7f", 4));
  EXPECT_EQ(other.ReadReply(), "");
  // SIGTERM releases the device and ends with status 0.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
  EXPECT_EQ(CountOf(daemon.Err(), "device 1 (0x01100000) released"), 1) << daemon.Err();
  EXPECT_EQ(CountOf(daemon.Err(), "<6>[QuorvaneUSBServer]"),
            CountOf(daemon.Err(), "[INFO]")); // journal priorities on every line
}

// The daemon as the install script lays it out admits the program installed beside it, by its
// real name, whichever path started it, and nothing else. The built programs are stood in for:
// the fixture server, and for the app a copy of Python making one request. Removal leaves
// nothing behind.
TEST(UsbDaemon, AdmitsTheProgramTheInstallLayoutPutsBesideIt) {
  if (geteuid() != 0 || system("command -v systemd-socket-activate >/dev/null 2>&1") != 0 ||
      access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "needs root, systemd-socket-activate and /usr/bin/python3";
  TempDir dir;
  const std::string built = dir.path + "/build/bin", root = dir.path + "/root";
  ASSERT_EQ(system(("mkdir -p " + built + " && cp " + QV_FIXTURE_SERVER + " " + built +
                    "/QuorvaneUSBServer && cp -L /usr/bin/python3 " + built +
                    "/quorvane && cp /bin/true " + built + "/QuorvaneKioskHelper && " +
                    QV_INSTALL_SCRIPT + " install --build " + dir.path + "/build --root " + root +
                    " >/dev/null")
                       .c_str()),
            0);
  const std::string bin = root + "/usr/lib/quorvane/bin";
  std::ifstream unit(root + "/usr/lib/systemd/system/quorvane-usbd.service");
  std::stringstream unitText;
  unitText << unit.rdbuf();
  EXPECT_NE(unitText.str().find("ExecStart=/usr/lib/quorvane/bin/QuorvaneUSBServer --daemon"),
            std::string::npos);
  for (const char* f : {"/usr/lib/systemd/system/quorvane-usbd.socket",
                        "/usr/lib/systemd/system/quorvane-kioskd.service",
                        "/usr/lib/udev/rules.d/70-quorvane-usb.rules"})
    EXPECT_EQ(access((root + f).c_str(), R_OK), 0) << f;

  const std::string path = dir.path + "/usbd.sock";
  ServerProcess p(kTwoDevices, {"--daemon"});
  ServerProcess daemon(kTwoDevices, {"--daemon"}, {}, Activator(p, path, ""),
                       bin + "/QuorvaneUSBServer");
  std::ofstream(dir.path + "/ask.py")
      << "import socket,struct,sys\n"
         "s=socket.socket(socket.AF_UNIX)\n"
         "s.connect(sys.argv[1])\n"
         "b=b'{\"op\":\"version\"}'\n"
         "s.sendall(struct.pack('<I',len(b))+b)\n"
         "d=b''\n"
         "while True:\n"
         "  c=s.recv(4096)\n"
         "  if not c: break\n"
         "  d+=c\n"
         "  if len(d)>=4 and len(d)>=4+struct.unpack('<I',d[:4])[0]: break\n"
         "print(d[4:].decode())\n";
  auto ask = [&](const std::string& program) {
    std::string reply;
    FILE* out = popen((program + " " + dir.path + "/ask.py " + path).c_str(), "r");
    if (!out)
      return reply;
    char buf[512];
    while (fgets(buf, sizeof buf, out))
      reply += buf;
    pclose(out);
    return reply;
  };
  const std::string version = "{\"ok\":true,\"protocol\":1,\"version\":\"2026.10.15\"}\n";
  ASSERT_TRUE(Testing::WaitUntilListening(path));
  EXPECT_EQ(ask(bin + "/quorvane"), version);
  EXPECT_EQ(ask(root + "/usr/bin/quorvane"), version) << "started through the link in bin";
  DaemonClient other; // this test program is not the app: closed at once, no reply
  ASSERT_TRUE(other.Connect(path));
  EXPECT_EQ(other.ReadReply(), "");
  daemon.Signal(SIGTERM);
  daemon.Wait();
  EXPECT_EQ(CountOf(daemon.Err(), "is not the installed app"), 1) << daemon.Err();

  ASSERT_EQ(
      system((std::string(QV_INSTALL_SCRIPT) + " remove --root " + root + " >/dev/null").c_str()),
      0);
  std::string left;
  FILE* find = popen(("find " + root + " -type f -o -type l").c_str(), "r");
  ASSERT_NE(find, nullptr);
  char line[512];
  while (fgets(line, sizeof line, find))
    left += line;
  pclose(find);
  EXPECT_EQ(left, "");
}

TEST(UsbDaemon, RefusesOtherExecutablesAndRunsOnlyActivated) {
  if (system("command -v systemd-socket-activate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-socket-activate is not installed";
  {
    ServerProcess plain(kTwoDevices, {"--daemon"});
    EXPECT_EQ(plain.Wait(), 1);
    EXPECT_NE(plain.Err().find("no listening socket from systemd"), std::string::npos);
  }
  TempDir sockets;
  const std::string path = sockets.path + "/usbd.sock";
  ServerProcess p(kTwoDevices, {"--daemon"});
  ServerProcess daemon(kTwoDevices, {"--daemon"}, {}, Activator(p, path, "/usr/bin/true"));
  DaemonClient c;
  ASSERT_TRUE(c.Connect(path));
  EXPECT_EQ(c.Call(R"({"op":"version"})"), ""); // closed without a reply
  EXPECT_TRUE(daemon.WaitForError("is not the installed app"));
  EXPECT_NE(daemon.Err().find("<3>[QuorvaneUSBServer]"), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

} // namespace
} // namespace ServerMainTestLocal
} // namespace Quorvane::Usb
