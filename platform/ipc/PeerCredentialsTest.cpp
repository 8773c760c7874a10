/*
 * Runs the peer checks against the test process itself, whose pid, ids, groups and executable can
 * be read independently for comparison. Pipes stand for descriptors without peer credentials, and
 * a forked child covers the long group list, which needs root.
 */
#include "platform/ipc/PeerCredentials.h"
#include "platform/ipc/TrustedCode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Quorvane::Platform::Ipc;

// The groups a peer had at connect, past the first guess of room for them: a process with more
// supplementary groups than that (a child, so this process keeps its own) makes the pair.
TEST(PeerCredentials, PeerGroupsAreEveryGroupThePeerHadWithItsPrimaryLast) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Called with 0, getgroups only returns the number of groups, which sizes the list for the
  // second call.
  std::vector<gid_t> own(static_cast<size_t>(getgroups(0, nullptr)));
  own.resize(static_cast<size_t>(getgroups(static_cast<int>(own.size()), own.data())));
  std::vector<gid_t> expected = own;
  // 4242 is just a recognisable value: ReadPeerGroups appends the primary group it is given
  // without comparing it with the socket's.
  expected.push_back(4242);
  EXPECT_EQ(ReadPeerGroups(fds[0], 4242), expected);
  close(fds[0]);
  close(fds[1]);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(ReadPeerGroups(pipeFds[0], 7), std::vector<gid_t>{7}); // not a socket
  close(pipeFds[0]);
  close(pipeFds[1]);

  if (geteuid() != 0)
    GTEST_SKIP() << "more groups than the first guess need root to set";
  std::vector<gid_t> many;
  // 100 groups exceed the 64 tried first, so the child goes through the ERANGE retry.
  for (gid_t g = 50000; g < 50100; ++g)
    many.push_back(g);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pair[2];
    // setgroups has to come before socketpair, because the kernel records the groups when the pair
    // is made.
    if (setgroups(many.size(), many.data()) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
      _exit(2);
    std::vector<gid_t> want = many;
    want.push_back(4242);
    // _exit ends the child without running the exit handlers inherited from the test process; the
    // exit status carries the result back to the parent.
    _exit(ReadPeerGroups(pair[0], 4242) == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: groups differ, 2: could not set up";
}

TEST(PeerCredentials, SocketPairNamesThisProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PeerIdentity identity;
  // This process made both ends, so it is its own peer and the expected values come from its own
  // ids.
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
  // There is no /proc/0, so no start time can be read.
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
  // The expected answer depends on where the test was built, for instance in a folder that its
  // group may write in, so it is worked out first instead of taken to be true.
  EXPECT_EQ(PeerRunsTrustedExecutable(getpid(), policy, &why), trusted) << why;
  EXPECT_FALSE(PeerRunsTrustedExecutable(getpid(), {{"/usr/bin/true"}, 0}, &why));
  EXPECT_NE(why.find("not a trusted executable"), std::string::npos);
  // The path and inode still match, so the wrong owner is what gets it refused.
  EXPECT_FALSE(PeerRunsTrustedExecutable(getpid(), {{self}, st.st_uid + 1}, &why));
  EXPECT_NE(why.find("owned by uid"), std::string::npos);
  // This pid is above the largest that Linux hands out, so the check ends at the first reading of
  // the start time.
  EXPECT_FALSE(PeerRunsTrustedExecutable(999999999, policy, &why));
}
