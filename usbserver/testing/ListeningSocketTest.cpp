/*
 * Tests the listening check twice: against a real socket taken through bind and listen, and
 * against a fixed table that needs no socket.
 */
#include "usbserver/testing/ListeningSocket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvane::Usb::Testing {
namespace {

// A socket counts from its listen(), not from its bind (which already makes the path).
TEST(ListeningSocket, CountsFromListenNotFromTheBoundPath) {
  char dir[] = "/tmp/qlisten.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The space in the name checks that the path is read to the end of its line.
  const std::string path = std::string(dir) + "/a socket";
  EXPECT_FALSE(WaitUntilListening(path, 0.05)) << "nothing there yet";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  // The path now exists and is in the table, so only the missing listen flag can make this false.
  EXPECT_FALSE(WaitUntilListening(path, 0.05)) << "bound, not listening";
  EXPECT_FALSE(WaitUntilListening(path + "x", 0.05));
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_TRUE(WaitUntilListening(path, 5));
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(ListeningSocket, ReadsTheKernelsTable) {
  const std::string table =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 1234 /run/a.sock\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 1235 /run/b.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 1236\n";
  EXPECT_TRUE(ListensIn(table, "/run/a.sock"));
  EXPECT_FALSE(ListensIn(table, "/run/b.sock")) << "bound only";
  // A mere prefix of a listening path must not match.
  EXPECT_FALSE(ListensIn(table, "/run/a.so"));
  // The last row has no path and so equals the empty one; its zero flags keep the answer false.
  EXPECT_FALSE(ListensIn(table, ""));
}

} // namespace
} // namespace Quorvane::Usb::Testing
