#include "usbserver/BridgeSocketLink.h"
#include "usbserver/MassStorage.h"

#include "usbserver/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

// Thread `tid` of this process is asleep inside poll(): the link's send found the socket full, or
// its receive found nothing, and now waits for the socket or the wake pipe. The kernel names the
// system call a blocked thread sits in (/proc/<tid>/syscall), so this holds on any machine
// however loaded, where a pause before the Shutdown only made it likely.
bool AsleepInPoll(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');
  if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] != 'S')
    return false;
  std::ifstream syscall(dir + "/syscall");
  long number = -1;
  return bool(syscall >> number) && (number == SYS_poll || number == SYS_ppoll);
}

::testing::AssertionResult WaitAsleepInPoll(const std::atomic<pid_t>& tid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    const pid_t t = tid.load();
    if (t != 0 && AsleepInPoll(t))
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionFailure() << "thread " << tid.load() << " never sat in poll() in 30 s";
}

class BridgeSocketLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ASSERT_TRUE(link_.Adopt(fds_[0]));
    setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "20", 1);
  }
  void TearDown() override {
    link_.Close();
    if (fds_[1] >= 0)
      close(fds_[1]);
    unsetenv("QUORVANE_USB_RECV_TIMEOUT_MS");
    unsetenv("QUORVANE_USB_MIDPACKET_STALLS");
    unsetenv("QUORVANE_USB_SEND_TIMEOUT_MS");
  }
  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  std::vector<uint8_t> ReadExactly(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fds_[1], out.data() + got, n - got);
      if (r <= 0)
        break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }

  int fds_[2] = {-1, -1};
  BridgeSocketLink link_;
  Testing::LogCapture log_;
};

TEST_F(BridgeSocketLinkTest, AssemblesAFrameArrivingByteByByte) {
  auto frame = EncodeFrame(kPacketControl, ControlPayload(0, 0, 0));
  std::thread writer([&] {
    for (uint8_t b : frame)
      ASSERT_EQ(write(fds_[1], &b, 1), 1);
  });
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  int r = 1;
  while (r == 1)
    r = link_.RecvPacket(h, payload);
  writer.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(h.type, kPacketControl);
  EXPECT_EQ(payload, ControlPayload(0, 0, 0));
}

TEST_F(BridgeSocketLinkTest, TwoFramesInOneReadComeOutOneByOne) {
  auto a = EncodeFrame(kPacketHeartbeat, HeartbeatPayload(1, 2));
  auto b = EncodeFrame(kPacketUnused, nullptr, 0);
  a.insert(a.end(), b.begin(), b.end());
  Write(a);
  close(fds_[1]); // the second frame must come from the buffer, not the socket
  fds_[1] = -1;
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  ASSERT_EQ(link_.RecvPacket(h, payload), 0);
  EXPECT_EQ(h.type, kPacketHeartbeat);
  ASSERT_EQ(link_.RecvPacket(h, payload), 0);
  EXPECT_EQ(h.type, kPacketUnused);
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
}

TEST_F(BridgeSocketLinkTest, IdleThenStallLimitDropsTheLink) {
  setenv("QUORVANE_USB_MIDPACKET_STALLS", "3", 1);
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  EXPECT_EQ(link_.RecvPacket(h, payload), 1);
  auto frame = EncodeFrame(kPacketControl, ControlPayload(0, 0, 0));
  frame.resize(frame.size() - 1);
  Write(frame);
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
  EXPECT_EQ(log_.Count("peer stalled mid-packet on the bridge socket; dropping link"), 1);
  EXPECT_FALSE(link_.IsOpen());
}

TEST_F(BridgeSocketLinkTest, FramingErrorsDropTheLink) {
  std::vector<uint8_t> bad = {'B', 'S', 'U', 'X', 12, 0, 0, 0};
  Write(bad);
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
  EXPECT_EQ(log_.Count("bridge frame magic 0x58555342 is not QUSB; dropping the link"), 1);
  EXPECT_FALSE(link_.SendPacket(kPacketHeartbeat, nullptr, 0));
}

TEST_F(BridgeSocketLinkTest, ShutdownFromAnotherThreadWakesTheReceiver) {
  setenv("QUORVANE_USB_RECV_TIMEOUT_MS", "60000", 1);
  std::atomic<pid_t> receiver{gettid()};
  std::thread stopper([&] {
    // Once the receiver waits in poll: a Shutdown before it got there proves nothing of the wake.
    EXPECT_TRUE(WaitAsleepInPoll(receiver));
    link_.Shutdown();
  });
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
  stopper.join();
  EXPECT_FALSE(link_.SendPacket(kPacketHeartbeat, nullptr, 0));
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
}

TEST_F(BridgeSocketLinkTest, ShutdownFailsASendBlockedOnAFullSocket) {
  std::vector<uint8_t> big(60000, 1);
  std::atomic<bool> failed{false};
  std::atomic<pid_t> sender{0};
  std::thread sending([&] {
    sender = gettid();
    // Nobody reads: once the socket buffers are full the send waits for writability.
    while (link_.SendPacket(kPacketUrbResponse, big.data(), uint32_t(big.size()))) {
    }
    failed = true;
  });
  const ::testing::AssertionResult blocked = WaitAsleepInPoll(sender);
  pollfd writable{fds_[0], POLLOUT, 0};
  const int ready = poll(&writable, 1, 0);
  link_.Shutdown();
  sending.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(ready, 0) << "the send waited while the socket had room";
  EXPECT_TRUE(failed);
  // Woken by the Shutdown, not ended by the send's own time-out a minute later.
  EXPECT_EQ(log_.Count("bridge socket write failed for type 12 (60000 bytes): Broken pipe"), 1)
      << (log_.Lines().empty() ? "" : log_.Lines().back());
}

TEST_F(BridgeSocketLinkTest, LargestPayloadIsSentAndOneMoreRefused) {
  std::vector<uint8_t> payload(65665, 0x5A);
  std::thread reader([&] {
    auto frame = ReadExactly(65684);
    ASSERT_EQ(frame.size(), 65684u);
    EXPECT_EQ(LoadLe32(frame.data() + 4), 65676u);
    EXPECT_EQ(LoadLe32(frame.data() + 16), 65664u);
  });
  EXPECT_TRUE(link_.SendPacket(kPacketUrbResponse, payload.data(), 65664));
  reader.join();
  EXPECT_FALSE(link_.SendPacket(kPacketUrbResponse, payload.data(), 65665));
  EXPECT_EQ(log_.Count("refusing to send an oversized 65665 byte payload for type 12"), 1);
  EXPECT_TRUE(link_.IsOpen());
}

// The read-ahead loop sends while it holds the drive: its whole window (16 read-aheads of
// 64 KiB with their heads) goes into the socket while the app's reader is away, instead of the
// fourth send waiting for it.
TEST_F(BridgeSocketLinkTest, TheReadAheadWindowFitsWhileTheReaderIsAway) {
  long ceiling = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
    if (std::fscanf(f, "%ld", &ceiling) != 1)
      ceiling = 0;
    std::fclose(f);
  }
  if (ceiling < long(BridgeSocketLink::kSendBufferBytes) && geteuid() != 0)
    GTEST_SKIP() << "net.core.wmem_max (" << ceiling << ") caps a user's send buffer";
  setenv("QUORVANE_USB_SEND_TIMEOUT_MS", "300", 1); // a send that waits fails, not hangs
  std::vector<uint8_t> readAhead(kBotResponseHeadSize + kBotPrefetchTailSize + 65536, 0x5A);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(link_.SendPacket(kPacketBotResponse, readAhead.data(), uint32_t(readAhead.size())))
        << "read-ahead " << i;
}

// A small send buffer and a reader taking 7 bytes at a time make the larger packets go out in
// several partial sends (the kernel cuts them inside the payload): what arrives is still each
// head followed by its payload, in order. The link is closed once the sends return, so a send
// that lost bytes ends the reader instead of leaving it waiting.
TEST_F(BridgeSocketLinkTest, PacketsCutByASmallSendBufferArriveWhole) {
  int small = 4096;
  ASSERT_EQ(setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::vector<uint32_t> sizes{0, 1, 19, 20, 4095, 65664, 3};
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> payload(sizes[i]);
    for (size_t b = 0; b < payload.size(); ++b)
      payload[b] = uint8_t(i * 31 + b);
    auto frame = EncodeFrame(kPacketUrbResponse, payload);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t chunk[7];
    while (got.size() < expected.size()) {
      ssize_t r = read(fds_[1], chunk, sizeof chunk);
      if (r <= 0)
        break;
      got.insert(got.end(), chunk, chunk + r);
    }
  });
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> payload(sizes[i]);
    for (size_t b = 0; b < payload.size(); ++b)
      payload[b] = uint8_t(i * 31 + b);
    EXPECT_TRUE(link_.SendPacket(kPacketUrbResponse, payload.data(), sizes[i])) << sizes[i];
  }
  link_.Close();
  reader.join();
  EXPECT_EQ(got, expected);
}

// Senders on several threads (the pump's workers and the session loop) share the socket while
// the kernel takes each packet in pieces: every frame on the wire is one sender's whole packet,
// and each sender's packets keep their order.
TEST_F(BridgeSocketLinkTest, PacketsFromSeveralThreadsNeverInterleave) {
  int small = 4096;
  ASSERT_EQ(setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr int kSenders = 3, kPackets = 40;
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t chunk[4096];
    for (;;) {
      ssize_t r = read(fds_[1], chunk, sizeof chunk);
      if (r <= 0)
        break;
      got.insert(got.end(), chunk, chunk + r);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        // Sizes that are not multiples of what the kernel takes at once; byte 0 names the sender
        // and byte 1 the packet, the rest repeats the sender.
        std::vector<uint8_t> payload(size_t(9000 + 1237 * ((i + t) % 7)), uint8_t(0xA0 + t));
        payload[1] = uint8_t(i);
        EXPECT_TRUE(link_.SendPacket(kPacketUrbResponse, payload.data(), uint32_t(payload.size())));
      }
    });
  for (auto& s : senders)
    s.join();
  link_.Close();
  reader.join();
  int next[kSenders] = {};
  size_t at = 0;
  while (at < got.size()) {
    QUORVANE_USB_PACKET_HEADER h;
    std::vector<uint8_t> payload;
    size_t used = 0;
    ASSERT_EQ(CutFrame(got.data() + at, got.size() - at, h, payload, used), FrameCut::kFrame)
        << "at byte " << at;
    at += used;
    ASSERT_GE(payload.size(), 9000u);
    const int t = payload[0] - 0xA0;
    ASSERT_TRUE(t >= 0 && t < kSenders) << "at byte " << at;
    EXPECT_EQ(payload[1], uint8_t(next[t]++)) << "sender " << t;
    for (size_t b = 2; b < payload.size(); ++b)
      ASSERT_EQ(payload[b], payload[0]) << "a packet of sender " << t << " holds another's bytes";
  }
  for (int t = 0; t < kSenders; ++t)
    EXPECT_EQ(next[t], kPackets) << "sender " << t;
}

TEST_F(BridgeSocketLinkTest, AWriteToAVanishedPeerFailsOnceAndTheLinkStaysDown) {
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_FALSE(link_.SendPacket(kPacketHeartbeat, nullptr, 0));
  EXPECT_EQ(log_.Count("bridge socket write failed for type 14 (0 bytes)"), 1);
  EXPECT_FALSE(link_.SendPacket(kPacketHeartbeat, nullptr, 0));
  EXPECT_EQ(log_.Count("bridge socket write failed"), 1);
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  EXPECT_EQ(link_.RecvPacket(h, payload), 2);
}

class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/qusb.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf " + path;
    (void)!system(cmd.c_str());
  }
  std::string path;
};

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(BridgeSocketConnect, PathLimitsAndRetries) {
  Testing::LogCapture log;
  BridgeSocketLink link;
  EXPECT_FALSE(link.Connect("", 1000, nullptr));
  EXPECT_FALSE(link.Connect(std::string(104, 'a'), 1000, nullptr));
  EXPECT_EQ(log.Count("bridge socket path is empty or longer than 103 bytes"), 2);

  TempDir dir;
  std::string path = dir.path + "/b.sock";
  int pauses = 0;
  EXPECT_FALSE(link.Connect(path, 0, nullptr, [&](unsigned ms) {
    EXPECT_EQ(ms, 250u);
    ++pauses;
  }));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(log.Count(" did not accept a connection within 0ms: No such file or directory"), 1);

  // A listener that appears during the retries is reached.
  int listener = -1;
  EXPECT_TRUE(link.Connect(path, 10000, nullptr, [&](unsigned) {
    if (++pauses == 2)
      listener = Listen(path);
  }));
  EXPECT_EQ(log.Count("attached to bridge socket " + path), 1);
  EXPECT_EQ(log.Count("bridge socket peer is pid "), 1);
  link.Close();
  close(listener);

  // A stop gives up at the next retry.
  unlink(path.c_str());
  bool stop = false;
  EXPECT_FALSE(link.Connect(
      path, 10000, [&] { return stop; }, [&](unsigned) { stop = true; }));

  // 103 bytes is accepted as a path (it simply is not there).
  std::string longPath = dir.path + "/" + std::string(103 - dir.path.size() - 1, 's');
  ASSERT_EQ(longPath.size(), 103u);
  EXPECT_FALSE(link.Connect(longPath, 0, nullptr));
  EXPECT_EQ(log.Count(longPath + " did not accept a connection"), 1);
}

TEST(BridgeSocketConnect, AListenerOfAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a listener as another user";
  Testing::LogCapture log;
  TempDir dir;
  chmod(dir.path.c_str(), 0777);
  std::string path = dir.path + "/b.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    int fd = Listen(path);
    char c = fd >= 0 ? 1 : 0;
    (void)!write(ready[1], &c, 1);
    int peer = accept(fd, nullptr, nullptr);
    char buf;
    (void)!read(peer, &buf, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  BridgeSocketLink link;
  EXPECT_FALSE(link.Connect(path, 1000, nullptr));
  EXPECT_FALSE(link.IsOpen());
  EXPECT_EQ(
      log.Count("bridge socket is served by uid 65534, not this user (0); refusing to attach"), 1);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
}

} // namespace
} // namespace Quorvane::Usb
