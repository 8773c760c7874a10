/*
 * Runs the stun command with arguments that make it return before serving, and takes a server
 * through its start and stop rules.
 */
#include "lab/stun/StunServer.h"

#include <gtest/gtest.h>

#include <vector>

namespace Quorvane::Lab {
namespace {

int RunStun(std::vector<const char*> args) {
  // Option parsing begins at index 1, so the name must fill index 0.
  args.insert(args.begin(), "stun");
  return RunStunCommand(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

TEST(StunCommand, ListensOnLoopbackOnly) {
  EXPECT_EQ(RunStun({"--help"}), 0);
  EXPECT_EQ(RunStun({"--host", "0.0.0.0"}), 2);
  EXPECT_EQ(RunStun({"--host", "192.0.2.1"}), 2);
  EXPECT_EQ(RunStun({"--port", "70000"}), 2);
  EXPECT_EQ(RunStun({"--verbose"}), 2);
}

TEST(StunServer, StartsOnceAndStopsTwice) {
  StunServer server;
  ASSERT_TRUE(server.Start("::1").IsOk());
  EXPECT_NE(server.Port(), 0);
  EXPECT_FALSE(server.Start("::1").IsOk());
  server.Stop();
  server.Stop();
  // After Stop the running check passes, so here the address is refused.
  EXPECT_FALSE(server.Start("not an address").IsOk());
}

} // namespace
} // namespace Quorvane::Lab
