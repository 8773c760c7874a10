#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/TrustedCode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Quorvane::Platform::Ipc;

TEST(PeerCredentials, SocketPairNamesThisProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PeerIdentity identity;
  ASSERT_TRUE(ReadPeerIdentity(fds[0], &identity));
  EXPECT_EQ(identity.pid, getpid());
  EXPECT_EQ(identity.uid, getuid());
  EXPECT_EQ(identity.gid, getgid());
  EXPECT_EQ(identity.session, SessionOfProcess(getpid()));
  close(fds[0]);
  close(fds[1]);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(ReadPeerIdentity(pipeFds[0], &identity)); // not a socket
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(PeerCredentials, StartTimeIsStableForOneProcess) {
  auto first = ProcessStartTime(getpid());
  ASSERT_TRUE(first);
  EXPECT_EQ(ProcessStartTime(getpid()), first);
  EXPECT_FALSE(ProcessStartTime(0));
}

TEST(PeerCredentials, ExecutablePolicy) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  struct stat st {};
  ASSERT_EQ(stat(self, &st), 0);
  std::string why;
  ExecutablePolicy policy{{self}, st.st_uid};
  // A tree others may write in (the file, a folder, a library it loads) is refused.
  const bool trusted = !(st.st_mode & (S_IWGRP | S_IWOTH)) && !UntrustedCodeIn(getpid(), st.st_uid);
  EXPECT_EQ(PeerRunsTrustedExecutable(getpid(), policy, &why), trusted) << why;
  EXPECT_FALSE(PeerRunsTrustedExecutable(getpid(), {{"/usr/bin/true"}, 0}, &why));
  EXPECT_NE(why.find("not a trusted executable"), std::string::npos);
  EXPECT_FALSE(PeerRunsTrustedExecutable(getpid(), {{self}, st.st_uid + 1}, &why));
  EXPECT_NE(why.find("owned by uid"), std::string::npos);
  EXPECT_FALSE(PeerRunsTrustedExecutable(999999999, policy, &why));
}
