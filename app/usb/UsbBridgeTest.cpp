#include "app/usb/UsbBridge.h"
#include "app/usb/testing/UsbTestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

using Testing::Eventually;
using Testing::LogRecorder;

std::vector<uint8_t> Frame(uint32_t magic, uint32_t length, uint8_t fill = 0xAB) {
  std::vector<uint8_t> f(8 + length, fill);
  for (int i = 0; i < 4; ++i) {
    f[i] = uint8_t(magic >> (8 * i));
    f[4 + i] = uint8_t(length >> (8 * i));
  }
  return f;
}

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Reads n bytes within the limit.
std::vector<uint8_t> ReadN(int fd, size_t n, int ms = 5000) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
      break;
    uint8_t buf[65536];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0)
      break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

struct Rig {
  LogRecorder log;
  std::mutex m;
  std::vector<std::vector<uint8_t>> toHost;
  std::unique_ptr<UsbBridge> bridge;
  int server = -1; // the server's end of the attached pair

  explicit Rig(std::string tempDir = {}) {
    UsbBridge::Options o{.tempDir = std::move(tempDir), .log = log.Fn(), .ticks = [] {
                           return uint64_t(0x1122334455667788);
                         }};
    bridge = std::make_unique<UsbBridge>(o);
    bridge->Start();
    bridge->SetToHost([this](std::vector<uint8_t> m2) {
      std::lock_guard<std::mutex> lock(m);
      toHost.push_back(std::move(m2));
    });
  }
  ~Rig() {
    bridge.reset();
    if (server >= 0)
      close(server);
  }
  void Attach() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bridge->Attach(fds[0]);
    server = fds[1];
    ASSERT_TRUE(Eventually([&] { return bridge->Attached(); }));
  }
  size_t HostCount() {
    std::lock_guard<std::mutex> lock(m);
    return toHost.size();
  }
};

TEST(UsbBridge, ServerFramesBecomeStreamMessages) {
  Rig rig;
  rig.Attach();
  auto frame = Frame(Usb::kFrameMagic, 3, 0x5A);
  ASSERT_TRUE(WriteAll(rig.server, frame));
  ASSERT_TRUE(Eventually([&] { return rig.HostCount() == 1; }));
  const std::vector<uint8_t> expected = {
      0x79, 0x79, 0xDA, 0x07, 19,   0,    0,    0,    3,    0,    0,   0, // magic, type, length
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x5A, 0x5A, 0x5A};  // clock, packet
  EXPECT_EQ(rig.toHost[0], expected);
}

TEST(UsbBridge, BadServerFramesDetach) {
  struct Case {
    uint32_t magic, length;
  } cases[] = {{0x12345678, 4}, {Usb::kFrameMagic, 0}, {Usb::kFrameMagic, 131073}};
  for (const auto& c : cases) {
    Rig rig;
    rig.Attach();
    auto head = Frame(c.magic, 0);
    head[4] = uint8_t(c.length), head[5] = uint8_t(c.length >> 8),
    head[6] = uint8_t(c.length >> 16);
    ASSERT_TRUE(WriteAll(rig.server, head));
    EXPECT_TRUE(Eventually([&] { return !rig.bridge->Attached(); }));
    EXPECT_EQ(rig.log.Count("[USB] bridge: bad frame from helper magic=0x"), 1u);
    EXPECT_EQ(rig.log.LevelOf("bad frame"), CSLevel::error);
    EXPECT_EQ(rig.HostCount(), 0u);
  }
}

TEST(UsbBridge, MachinePacketsBecomeFrames) {
  Rig rig;
  // Nobody attached: counted, warned once.
  std::vector<uint8_t> packet(12, 1);
  rig.bridge->SendToHelper(packet);
  rig.bridge->SendToHelper(packet);
  EXPECT_EQ(rig.bridge->GetCounters().droppedNoHelper, 2u);
  EXPECT_EQ(rig.log.Count("frame from host with no helper attached, dropped"), 1u);
  rig.Attach();
  // Limits: empty and oversized are dropped, counted, with one line; the largest goes through.
  rig.bridge->SendToHelper({});
  std::vector<uint8_t> big(131073, 7);
  rig.bridge->SendToHelper(big);
  EXPECT_EQ(rig.bridge->GetCounters().droppedMalformed, 2u);
  EXPECT_EQ(rig.log.Count("bytes cannot be framed, dropped"), 1u);
  big.resize(131072);
  rig.bridge->SendToHelper(big);
  auto got = ReadN(rig.server, 8 + 131072);
  ASSERT_EQ(got.size(), 8u + 131072u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 8),
            (std::vector<uint8_t>{'B', 'S', 'U', 'Q', 0, 0, 2, 0}));
  EXPECT_TRUE(Eventually([&] { return rig.bridge->GetCounters().framesOut == 1; }));
  EXPECT_EQ(rig.log.Lines().size(), 3u); // two warnings and "helper attached"
}

TEST(UsbBridge, BacklogPastLimitDetaches) {
  Rig rig;
  rig.Attach(); // the server never reads: the writer blocks and the queue grows
  std::vector<uint8_t> packet(131072, 9);
  for (int i = 0; i < 200 && !rig.log.Count("backlog"); ++i)
    rig.bridge->SendToHelper(packet);
  EXPECT_EQ(rig.log.Count("[USB] bridge: helper backlog past 8 MiB, detaching it"), 1u);
  EXPECT_TRUE(Eventually([&] { return !rig.bridge->Attached(); }));
}

TEST(UsbBridge, NewerAttachmentReplacesOlder) {
  Rig rig;
  rig.Attach();
  int first = rig.server;
  rig.server = -1;
  rig.Attach();
  // The first connection was shut down: its end sees end of file.
  EXPECT_TRUE(ReadN(first, 1).empty());
  close(first);
  EXPECT_TRUE(WriteAll(rig.server, Frame(Usb::kFrameMagic, 12)));
  EXPECT_TRUE(Eventually([&] { return rig.HostCount() == 1; }));
  // The old connection's thread notes its end after handing over, so the line may come later
  // than the new connection's first frame.
  EXPECT_TRUE(Eventually([&] { return rig.log.Count("helper detached") == 1u; }));
  EXPECT_EQ(rig.log.Count("helper detached"), 1u);
}

// A detach meant for one attachment leaves a newer one alone.
TEST(UsbBridge, DetachOfAnOlderAttachmentLeavesTheNewerOne) {
  Rig rig;
  rig.Attach();
  const uint64_t first = rig.bridge->Attachment();
  int firstEnd = rig.server;
  rig.server = -1;
  rig.Attach();
  EXPECT_TRUE(ReadN(firstEnd, 1).empty());
  close(firstEnd);
  rig.bridge->DetachHelper(first);
  EXPECT_TRUE(WriteAll(rig.server, Frame(Usb::kFrameMagic, 12)));
  EXPECT_TRUE(Eventually([&] { return rig.HostCount() == 1; }));
  EXPECT_TRUE(rig.bridge->Attached());
  rig.bridge->DetachHelper(rig.bridge->Attachment());
  EXPECT_TRUE(ReadN(rig.server, 1).empty()) << "the current attachment is cut";
}

// The end of an attachment is reported once every frame read from it has gone to the host: a
// server's last words (its departures) come before whatever follows it. An attachment that has
// already ended, or never was, is reported at once.
TEST(UsbBridge, AnAttachmentsEndComesAfterItsLastFrames) {
  Rig rig;
  rig.Attach();
  const uint64_t attachment = rig.bridge->Attachment();
  std::atomic<int> ended{0};
  std::atomic<size_t> framesAtEnd{0};
  rig.bridge->WhenEnded(attachment, [&] {
    framesAtEnd = rig.HostCount();
    ++ended;
  });
  EXPECT_EQ(ended, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WriteAll(rig.server, Frame(Usb::kFrameMagic, 262)));
  close(rig.server);
  rig.server = -1;
  ASSERT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_EQ(framesAtEnd, 3u);
  bool atOnce = false;
  rig.bridge->WhenEnded(attachment, [&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
  atOnce = false;
  rig.bridge->WhenEnded(attachment + 7, [&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
}

// Attachments made back to back, or cut straight after, before their read threads have run:
// the threads start in any order, and still only the newest uncut one is served.
TEST(UsbBridge, BackToBackAttachmentsLeaveOnlyTheNewestUncut) {
  for (bool cutLast : {false, true}) {
    SCOPED_TRACE(cutLast ? "the last one is cut at once" : "the last one stays");
    std::atomic<int> ended{0}; // outlives the bridge, whose end reports the last attachment's
    Rig rig;
    int ends[3];
    for (int& end : ends) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      rig.bridge->Attach(fds[0]);
      rig.bridge->WhenEnded(rig.bridge->Attachment(), [&] { ++ended; });
      end = fds[1];
    }
    if (cutLast)
      rig.bridge->DetachHelper(rig.bridge->Attachment());
    EXPECT_TRUE(ReadN(ends[0], 1).empty());
    EXPECT_TRUE(ReadN(ends[1], 1).empty());
    if (cutLast) {
      EXPECT_TRUE(ReadN(ends[2], 1).empty()) << "a cut made before its thread ran was lost";
      EXPECT_TRUE(Eventually([&] { return ended == 3; }));
    } else {
      EXPECT_TRUE(WriteAll(ends[2], Frame(Usb::kFrameMagic, 12)));
      EXPECT_TRUE(Eventually([&] { return rig.HostCount() == 1; }));
      EXPECT_TRUE(Eventually([&] { return ended == 2; }));
      EXPECT_TRUE(rig.bridge->Attached());
    }
    for (int end : ends)
      close(end);
  }
}

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(UsbBridge, HelperPathAdmitsOnlyTheLaunchedPid) {
  Rig rig;
  ASSERT_TRUE(rig.bridge->Listen());
  EXPECT_TRUE(rig.bridge->Listen()); // already listening
  std::string path = rig.bridge->Path(), dir = rig.bridge->DirPath();
  EXPECT_EQ(std::filesystem::path(path).filename(), "b.sock");
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Another pid is refused.
  rig.bridge->SetExpectedPid(getpid() + 100000);
  int c = ConnectTo(path);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(rig.log.WaitFor("[USB] bridge: refused pid " + std::to_string(getpid()) +
                              ", not the launched helper"));
  close(c);
  // The right pid stored just after it connected is accepted.
  rig.bridge->SetExpectedPid(0);
  c = ConnectTo(path);
  rig.bridge->SetExpectedPid(getpid());
  EXPECT_TRUE(Eventually([&] { return rig.bridge->Attached(); }));
  // After detachHelper the same process is refused again.
  rig.bridge->DetachHelper();
  EXPECT_TRUE(ReadN(c, 1).empty());
  close(c);
  EXPECT_TRUE(Eventually([&] { return !rig.bridge->Attached(); }));
  c = ConnectTo(path);
  EXPECT_TRUE(Eventually([&] { return rig.log.Count("refused pid") == 2; }));
  close(c);
  // Stop removes the socket and the directory.
  rig.bridge->Stop();
  rig.bridge.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The cut of a stopped server's connection may come after the next helper was launched: that
// helper is still admitted.
TEST(UsbBridge, ALateCutOfARetiredConnectionStillAdmitsTheNextHelper) {
  Rig rig;
  ASSERT_TRUE(rig.bridge->Listen());
  rig.bridge->SetExpectedPid(getpid());
  int first = ConnectTo(rig.bridge->Path());
  ASSERT_TRUE(Eventually([&] { return rig.bridge->Attached(); }));
  const uint64_t retired = rig.bridge->Attachment();
  rig.bridge->SetExpectedPid(0);
  close(first); // the stopped server exits
  ASSERT_TRUE(Eventually([&] { return !rig.bridge->Attached(); }));
  rig.bridge->SetExpectedPid(getpid()); // the next helper is launched
  rig.bridge->DetachHelper(retired);
  int next = ConnectTo(rig.bridge->Path());
  EXPECT_TRUE(Eventually([&] { return rig.bridge->Attached(); }));
  EXPECT_EQ(rig.log.Count("refused pid"), 0u);
  close(next);
}

TEST(UsbBridge, SocketPathTooLongLeavesNothing) {
  char t[] = "/tmp/qv-bridge.XXXXXX";
  std::string base = mkdtemp(t);
  std::string deep = base + "/" + std::string(90, 'd');
  std::filesystem::create_directories(deep);
  {
    Rig rig(deep); // deep + "/qusb.XXXXXX/b.sock" is longer than a socket address holds
    EXPECT_FALSE(rig.bridge->Listen());
    EXPECT_EQ(rig.log.Count("[USB] bridge: socket path too long ("), 1u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(deep));
  std::filesystem::remove_all(base);
  // A stopped bridge neither listens nor keeps an attached descriptor.
  Rig stopped;
  stopped.bridge->Stop();
  EXPECT_FALSE(stopped.bridge->Listen());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  stopped.bridge->Attach(fds[0]); // closed at once
  EXPECT_TRUE(ReadN(fds[1], 1, 100).empty());
  close(fds[1]);
}

} // namespace
} // namespace Quorvane::Usb
